// The signalling client: reader task, control and signal queues, and the protocol steps.
#include "signal/signal.h"

#include <algorithm>

#include "core/select.h"
#include "core/utf8.h"
#include "relay/stream.h"

namespace qd::signal {

// Runs one signalling connection: a reader thread splits incoming text messages into a control
// queue and a payload queue, and most protocol steps send a request, then take control messages
// until one they expect arrives. Dial comes first, as it starts the reader and consumes the
// welcome. The steps wait through expect and Next, so a server error or the end of the session
// surfaces the same way in each. Connect passes this object to the transport as its signaler. Both
// a session_ended message and a lost connection go through markEnded, which records the reason,
// releases a blocked reader and wakes waiters.
const core::Error ErrEnded{"client: la sesión terminó"};

namespace {

core::Error endedError(std::string reason) {
  return core::Error::Make<EndedError>(std::move(reason));
}

// A support code as servers give them: 1 to 32 ASCII digits.
bool validCode(std::string_view code) {
  // The empty test is needed because all_of is true for an empty range.
  if (code.empty() || code.size() > 32) return false;
  return std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Starts no thread; Dial does that once the object is complete.
Signal::Signal(std::unique_ptr<ws::Conn> conn, std::string url, ws::DialOptions dial)
    : conn_(std::move(conn)), url_(std::move(url)), dial_(std::move(dial)) {}

Signal::~Signal() {
  // Closing first makes the reader's loop finish, so the join below cannot hang on a quiet
  // connection. The join is still needed after Close, since done_ fires shortly before the thread
  // itself returns.
  Close();
  if (reader_.joinable()) reader_.join();
}

core::Result<std::unique_ptr<Signal>> Signal::Dial(const core::Context& ctx, std::string_view url,
                                                   const Settings* settings) {
  ws::DialOptions opts;
  if (settings) {
    opts.TLSConfig = settings->TLSConfig;
    opts.Proxy = settings->Proxy;
  }
  auto conn = ws::Dial(ctx, url, &opts);
  if (!conn) return core::Fail(conn.error());
  (*conn)->ReadTimeout = kReadTimeout;
  // The options are kept with the URL because Connect reuses them to dial the relay.
  std::unique_ptr<Signal> s(new Signal(std::move(*conn), std::string(url), opts));
  // The reader holds a plain pointer, which stays valid when the unique_ptr is moved to the caller
  // because the object itself does not move. The destructor joins the thread before any member
  // goes away.
  s->reader_ = std::jthread([p = s.get()] { p->readLoop(); });
  auto first = s->Next(ctx);
  if (!first) {
    s->Close();
    return core::Fail(first.error());
  }
  // The first control message must be the welcome: any other type, even an error, is reported as
  // an incompatible server.
  if (first->Type != protocol::kWelcome || first->Version != protocol::kVersion) {
    s->Close();
    return core::Fail(
        core::Errorf("client: servidor incompatible ({} v{})", first->Type, first->Version));
  }
  return s;
}

void Signal::readLoop() {
  for (;;) {
    auto m = conn_->ReadMessage();
    if (!m) break;
    // Binary messages and text that does not parse are skipped without ending the session.
    if (m->Type != ws::TextMessage) continue;
    auto msg = protocol::ParseMessage(m->Text());
    if (!msg) continue;
    // Payloads never enter ctrl_. signalsOff_ is tested before the send, so once it is cancelled a
    // payload is dropped even if the queue has room.
    if (msg->Type == protocol::kSignal) {
      // Waits for room while the link is being set up; dropped once it is, once the session
      // ended or while the client is closing.
      if (signalsOff_.IsDone() || !signals_.Send(signalsOff_, std::move(msg->Data))) ++dropped_;
      continue;
    }
    // Marked before the message is queued, so waiters on ended_ wake even if nobody reads the
    // control queue. The message is still delivered through Next, and reading goes on until the
    // connection fails.
    if (msg->Type == protocol::kSessionEnded) markEnded(msg->Reason);
    // Never blocks: when the queue is full the oldest message gives way.
    protocol::Message keep = std::move(*msg);
    while (!ctrl_.TrySend(keep)) {
      protocol::Message dropped;
      // The result is ignored: a consumer may have emptied the queue in between, and the next
      // TrySend then succeeds anyway. With 32 messages queued, the 33rd pushes out the first.
      ctrl_.TryRecv(dropped);
    }
  }
  // Has no effect if a session_ended came earlier, so the server's reason is kept. It precedes
  // done_ so that Next, woken by done_, finds a reason to report.
  markEnded("connection_lost");
  done_.Fire();
}

void Signal::markEnded(const std::string& reason) {
  // Only the first reason counts. It is stored before ended_ fires, because RecvSignal reads it as
  // soon as it wakes.
  std::call_once(endOnce_, [&] {
    {
      std::lock_guard lock(mu_);
      endReason_ = reason;
    }
    readerStop_.Cancel();
    ended_.Fire();
  });
}

std::string Signal::EndReason() const {
  std::lock_guard lock(mu_);
  return endReason_;
}

core::Result<protocol::Message> Signal::Next(const core::Context& ctx) {
  core::Chan<protocol::Message>::RecvCase msg(ctrl_);
  core::EventCase ctxDone(ctx.Done()), readerDone(done_);
  switch (core::Select({&msg, &ctxDone, &readerDone})) {
    case 0:
      if (msg.value) return std::move(*msg.value);
      break;
    case 1:
      return core::Fail(ctx.Err());
    default:
      break;
  }
  // The reader stopped: what it queued before the connection failed is still delivered.
  protocol::Message last;
  // Takes one message per call, so with two left over the next two calls return them and the third
  // gives the EndedError.
  if (ctrl_.TryRecv(last) == core::RecvState::kValue) return last;
  return core::Fail(endedError(EndReason()));
}

core::Result<protocol::Message> Signal::expect(const core::Context& ctx,
                                               std::initializer_list<std::string_view> types) {
  for (;;) {
    auto m = Next(ctx);
    if (!m) return m;
    // The wanted types are checked before the error and session_ended cases; a message matching
    // none of these is discarded and the wait goes on under the same ctx.
    for (std::string_view t : types) {
      if (m->Type == t) return m;
    }
    if (m->Type == protocol::kError) {
      // An error message without details still becomes a ServerError, with the code "unknown" and
      // no text.
      protocol::ErrorInfo info = m->Error.value_or(protocol::ErrorInfo{"unknown", ""});
      return core::Fail(core::Error::Make<ServerError>(info.Code, info.Message));
    }
    if (m->Type == protocol::kSessionEnded) return core::Fail(endedError(m->Reason));
  }
}

core::Result<Registration> Signal::registerWith(const core::Context& ctx,
                                                const protocol::Message& m) {
  if (auto s = Send(m); !s) return core::Fail(s.error());
  auto r = expect(ctx, {protocol::kSessionCreated});
  if (!r) return core::Fail(r.error());
  // The code is shown to the person and read aloud: only digits, so that a server cannot put
  // lines of its own into the dialogue.
  if (!validCode(r->Code)) {
    // The rejected code is quoted and cut to 40 bytes: one of 33 digits appears whole, one of 50
    // loses its last 10.
    return core::Fail(core::Errorf("client: el servidor dio un código de asistencia no válido ({})",
                                   core::Quote(r->Code.substr(0, 40))));
  }
  // ExpiresAt arrives as whole seconds since the Unix epoch, so 60 means one minute after it.
  return Registration{r->SessionID, r->Code,
                      std::chrono::system_clock::time_point(std::chrono::seconds(r->ExpiresAt)),
                      r->Reclaim};
}

core::Result<Registration> Signal::RegisterClientKeep(const core::Context& ctx,
                                                      std::string_view name, std::string_view code,
                                                      std::string_view reclaim) {
  protocol::Message m;
  m.Type = protocol::kRegisterClient;
  m.Version = protocol::kVersion;
  m.Name = name;
  m.Code = code;
  m.Reclaim = reclaim;
  return registerWith(ctx, m);
}

core::Result<Registration> Signal::RegisterDevice(const core::Context& ctx, std::string_view name,
                                                  std::string_view os, std::string_view code,
                                                  std::string_view reclaim,
                                                  std::string_view techKey, std::string_view user) {
  protocol::Message m;
  m.Type = protocol::kRegisterClient;
  m.Version = protocol::kVersion;
  m.Name = name;
  m.Code = code;
  m.Reclaim = reclaim;
  // This flag, with the key, system and user, is what sets a device apart from an attended
  // registration; the message type is the same.
  m.Unattended = true;
  m.TechKey = techKey;
  m.OS = os;
  m.User = user;
  return registerWith(ctx, m);
}

core::Result<JoinRequest> Signal::WaitJoinRequest(const core::Context& ctx) {
  for (;;) {
    auto m = expect(ctx, {protocol::kJoinRequest, protocol::kJoinCancelled});
    if (!m) return core::Fail(m.error());
    if (m->Type == protocol::kJoinRequest) {
      return JoinRequest{m->PeerName, m->PeerAddr, m->Auth, m->Verified};
    }
  }
}

core::Result<std::optional<protocol::SessionInfo>> Signal::Approve(const core::Context& ctx) {
  protocol::Message m;
  m.Type = protocol::kApprove;
  if (auto s = Send(m); !s) return core::Fail(s.error());
  auto r = expect(ctx, {protocol::kSessionStarted, protocol::kJoinCancelled});
  if (!r) return core::Fail(r.error());
  if (r->Type == protocol::kJoinCancelled) return core::Fail(endedError(r->Reason));
  // The session may be empty here, unlike in Join, so the caller must check it.
  return std::move(r->Session);
}

core::Status Signal::Reject(const core::Context& ctx) {
  protocol::Message m;
  m.Type = protocol::kReject;
  if (auto s = Send(m); !s) return s;
  // Taking the confirmation off the queue matters: left there, a later Approve would read it as
  // the cancellation of its own request.
  auto r = expect(ctx, {protocol::kJoinCancelled});
  if (!r) return core::Fail(r.error());
  return {};
}

core::Result<protocol::SessionInfo> Signal::Join(const core::Context& ctx, std::string_view name,
                                                 std::string_view code, std::string_view auth,
                                                 const std::function<void()>& onPending) {
  protocol::Message m;
  m.Type = "join";
  m.Name = name;
  m.Code = code;
  m.Auth = auth;
  if (auto s = Send(m); !s) return core::Fail(s.error());
  // join_pending only reports progress, so the loop keeps waiting for the outcome. onPending runs
  // on the calling thread and delays that wait while it runs.
  for (;;) {
    auto r = expect(ctx, {"join_pending", protocol::kSessionStarted, protocol::kJoinCancelled});
    if (!r) return core::Fail(r.error());
    if (r->Type == protocol::kJoinCancelled) return core::Fail(endedError(r->Reason));
    if (r->Type == protocol::kSessionStarted) {
      if (!r->Session) return core::Fail(core::Errorf("client: session_started sin sesión"));
      return std::move(*r->Session);
    }
    if (onPending) onPending();
  }
}

core::Result<SignedIn> Signal::SignIn(const core::Context& ctx, std::string_view techKey,
                                      const SignFn& sign) {
  protocol::Message m{.Type = "sign_in", .TechKey = std::string(techKey)};
  if (auto s = Send(m); !s) return core::Fail(s.error());
  auto c = expect(ctx, {"sign_in_challenge"});
  if (!c) return core::Fail(c.error());
  auto sig = sign(c->Challenge);
  // If signing fails, the second message is never sent.
  if (!sig) return core::Fail(sig.error());
  // The same message is sent again with the signature and challenge added, so type and key match
  // the first request.
  m.Sig = *sig;
  m.Challenge = c->Challenge;
  if (auto s = Send(m); !s) return core::Fail(s.error());
  auto r = expect(ctx, {"signed_in"});
  if (!r) return core::Fail(r.error());
  return SignedIn{.Name = r->Name, .Verified = r->Verified};
}

core::Result<std::vector<protocol::DeviceInfo>> Signal::Devices(const core::Context& ctx) {
  if (auto s = Send(protocol::Message{.Type = "devices"}); !s) return core::Fail(s.error());
  // The request and its answer share the type "devices".
  auto r = expect(ctx, {"devices"});
  if (!r) return core::Fail(r.error());
  return std::move(r->Devices);
}

core::Status Signal::SendSignal(std::string_view json) {
  protocol::Message m;
  m.Type = protocol::kSignal;
  m.Data = json;
  return Send(m);
}

core::Result<std::unique_ptr<transport::Conn>> Signal::Connect(const core::Context& ctx,
                                                               const protocol::SessionInfo& session,
                                                               transport::Options opts) {
  // The relay over TLS is the instance's own named in the session, else on the signalling
  // server's address; a URL of any other scheme is not followed.
  if (!opts.DialStreamRelay &&
      (session.Relay.URL.empty() || session.Relay.URL.starts_with("wss://"))) {
    std::string url = session.Relay.URL.empty() ? relay::StreamURL(url_) : session.Relay.URL;
    // URL and dial settings are captured by value, so the dialer does not refer back to this
    // object.
    opts.DialStreamRelay = [url = std::move(url), dial = dial_](const core::Context& c,
                                                                std::string_view token,
                                                                core::Duration limit) {
      return relay::DialStream(c, url, dial, token, limit);
    };
  }
  auto link = transport::Establish(ctx, *this, session, std::move(opts));
  // Done whether or not Establish succeeded, which also frees a reader waiting for room in
  // signals_. A second Connect on this object would therefore get no new payloads.
  signalsOff_.Cancel();
  return link;
}

core::Result<std::string> Signal::RecvSignal(const core::Context& ctx) {
  core::Chan<std::string>::RecvCase payload(signals_);
  core::EventCase ended(ended_), ctxDone(ctx.Done());
  switch (core::Select({&payload, &ended, &ctxDone})) {
    // A receive that yields no value is treated as the end of the session.
    case 0:
      if (payload.value) return std::move(*payload.value);
      return core::Fail(endedError(EndReason()));
    case 1:
      return core::Fail(endedError(EndReason()));
    default:
      return core::Fail(ctx.Err());
  }
}

core::Status Signal::Send(const protocol::Message& m) {
  auto text = protocol::Marshal(m);
  // A message that cannot be encoded is reported here and nothing is written.
  if (!text) return core::Fail(text.error());
  return conn_->WriteMessage(ws::TextMessage, *text);
}

// Returns once the message is written, without waiting for the server; the session is marked ended
// only when the reader sees the reply or loses the connection.
core::Status Signal::End() {
  protocol::Message m;
  m.Type = protocol::kEnd;
  return Send(m);
}

core::Status Signal::Close() {
  // Later calls skip the closing and return the first result, so the destructor may call Close
  // again.
  std::call_once(closeOnce_, [&] {
    closeResult_ = conn_->CloseWithReason(ws::CloseNormalClosure, "");
    // Wakes a reader stuck on a full signals_ queue; without it the wait below could last until
    // someone took a payload.
    readerStop_.Cancel();
  });
  // Without a running reader nothing would fire done_, and the wait would never end.
  if (reader_.joinable()) done_.Wait();
  return closeResult_;
}

}  // namespace qd::signal
