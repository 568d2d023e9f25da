// The technician's session: join, link setup and the tasks that run the console's side.
#include "tech/session.h"

#include <fmt/format.h>

#include "core/bytes.h"
#include "core/encoding.h"
#include "core/payload_kinds.h"
#include "core/select.h"
#include "input/keys.h"
#include "pointer/draw.h"
#include "tech/identity.h"
#include "tech/link_proof.h"
#include "video/frame.h"

namespace qd::tech {

// Joins an agent's computer and runs the console's end of the link until either side stops. Join
// dials, signs in if there is a key, connects and proves itself; start then launches six threads.
// Among them dispatchLoop routes received payloads to the parts that handle them, tickLoop pumps
// outgoing ones and updates the rates, and watchLoop notices the end. Commands send from the
// caller's thread, while mu_ guards the state they share with the threads. finish records the end
// reason, fires done_ and cancels ctx_; Close also joins the threads.
const core::Error ErrUnknownKey("tech: tecla desconocida");
const core::Error ErrNoMonitor("tech: monitor desconocido");
const core::Error ErrNoPong("tech: sin respuesta al ping");
const core::Error ErrNoFiles("tech: the agent does not speak file transfer");
const core::Error ErrNoListing("tech: the agent does not list folders");

namespace {

// Optional channels the console speaks (bits of the capability exchange).
constexpr uint32_t kConsoleChannels =
    channel::kChannelFiles | channel::kChannelPointerShape | channel::kChannelListing;
// How often a command waiting for the agent's announcement looks again.
constexpr core::Duration kCapsLook = std::chrono::milliseconds(20);
// Ping and pong are recognised by these leading bytes; an eight-byte id follows, so a pong can be
// matched to its probe.
constexpr std::string_view kPing = core::kinds::Ping;
constexpr std::string_view kPong = core::kinds::Pong;

input::Event moveEv(int x, int y) {
  input::Event e;
  e.Type = input::EventMove;
  e.X = x;
  e.Y = y;
  return e;
}

input::Event buttonEv(int x, int y, input::Button b, bool down) {
  input::Event e = moveEv(x, y);
  e.Type = input::EventButton;
  e.Button = b;
  e.Down = down;
  return e;
}

input::Event keyEv(uint16_t hid, bool down) {
  input::Event e;
  e.Type = input::EventKey;
  e.HID = hid;
  e.Down = down;
  return e;
}

SessionEvent event(SessionEvent::Kind kind, std::string text = {}, bool allowed = false) {
  SessionEvent e;
  e.Type = kind;
  e.Text = std::move(text);
  e.Allowed = allowed;
  return e;
}

bool startsWith(std::span<const uint8_t> p, std::string_view s) {
  return p.size() >= s.size() && std::equal(s.begin(), s.end(), p.begin());
}

}  // namespace

// Drops spaces, tabs and hyphens only: "123-456 789" becomes "123456789", but letters stay, so the
// result need not be a code.
std::string NormalizeCode(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (c != ' ' && c != '\t' && c != '-') out += c;
  }
  return out;
}

namespace {

// With a key: signs in, finds the computer when a name was typed and makes the join token.
// The support code to join.
core::Result<std::string> signInFor(const core::Context& ctx, signal::Signal& sig,
                                    JoinOptions& opts,
                                    const std::function<void(std::string_view)>& progress) {
  // Without a key there is no sign-in and no list of computers, so the typed text is taken as a
  // code and Auth goes out as given.
  if (!opts.Key) return NormalizeCode(opts.Code);
  auto who = SignIn(ctx, sig, *opts.Key);
  if (!who) return core::Fail(who.error());
  progress(who->Verified ? fmt::format("signed in as «{}» (verified by the service)", who->Name)
                         : std::string("signed in"));
  std::string code = NormalizeCode(opts.Code);
  // A name is looked up as typed, because normalizing would turn "FRONT-DESK" into "FRONTDESK" and
  // miss the exact match.
  if (!IsCode(opts.Code)) {
    auto list = sig.Devices(ctx);
    if (!list) return core::Fail(list.error());
    auto byName = CodeByName(opts.Code, *list);
    if (!byName) return core::Fail(byName.error());
    code = *byName;
  }
  // An Auth the caller set is kept. The token is made last because it is signed for the code,
  // which a name yields only after the lookup.
  if (opts.Auth.empty()) {
    auto token = JoinToken(*opts.Key, code);
    if (!token) return core::Fail(token.error());
    opts.Auth = *token;
  }
  return code;
}

}  // namespace

// opts is taken by value because signInFor writes the token into opts.Auth, which the join request
// then carries. Until the join succeeds, a failure just closes sig; after it, End comes first, as
// the join was granted by then.
core::Result<std::unique_ptr<Session>> Session::Join(const core::Context& ctx, JoinOptions opts,
                                                     EventFn onEvent) {
  auto progress = [&](std::string_view line) {
    if (opts.Progress) opts.Progress(line);
  };
  progress(fmt::format("connecting to {}", opts.Server));
  auto sig = signal::Signal::Dial(ctx, opts.Server, &opts.Signal);
  if (!sig) return core::Fail(sig.error());
  auto code = signInFor(ctx, **sig, opts, progress);
  if (!code) {
    (*sig)->Close();
    return core::Fail(code.error());
  }
  progress(fmt::format("asking to join {}", *code));
  auto info = (*sig)->Join(ctx, opts.Name, *code, opts.Auth,
                           [&] { progress("waiting for the person's answer"); });
  if (!info) {
    (*sig)->Close();
    return core::Fail(info.error());
  }
  progress(fmt::format("approved by «{}»; setting up the encrypted link", info->PeerName));
  auto conn = (*sig)->Connect(ctx, *info, std::move(opts.Link));
  if (!conn) {
    (void)(*sig)->End();
    (*sig)->Close();
    return core::Fail(conn.error());
  }
  auto proof = ProofPayload(opts.Key, opts.Grant, (*conn)->Transcript());
  if (!proof) {
    (void)(*sig)->End();
    (*sig)->Close();
    return core::Fail(proof.error());
  }
  return StartProven(ctx, std::move(*conn), std::move(*sig), std::move(onEvent), opts.Tiles,
                     *proof);
}

// Takes over conn and sig, and on a failed proof shuts them down itself; sig may be null. An empty
// proof skips the exchange, and Start then gets no first payload.
core::Result<std::unique_ptr<Session>> Session::StartProven(const core::Context& ctx,
                                                            std::unique_ptr<transport::Conn> conn,
                                                            std::unique_ptr<signal::Signal> sig,
                                                            EventFn onEvent, video::TileSink* tiles,
                                                            std::span<const uint8_t> proof) {
  std::optional<std::vector<uint8_t>> first;
  if (!proof.empty()) {
    auto answer = ProveLink(ctx, *conn, proof);
    if (!answer) {
      conn->Close();
      if (sig) {
        if (!sig->Ended().Fired()) (void)sig->End();
        sig->Close();
      }
      return core::Fail(answer.error());
    }
    // ProveLink had to read this payload to know the proof was accepted; it is passed on so that
    // route still handles it.
    first = std::move(*answer);
  }
  return Start(std::move(conn), std::move(sig), std::move(onEvent), tiles, std::move(first));
}

std::unique_ptr<Session> Session::Start(std::unique_ptr<transport::Conn> conn,
                                        std::unique_ptr<signal::Signal> sig, EventFn onEvent,
                                        video::TileSink* tiles,
                                        std::optional<std::vector<uint8_t>> first) {
  // The threads start after the constructor is done, so none sees a half-built session.
  std::unique_ptr<Session> s(
      new Session(std::move(conn), std::move(sig), std::move(onEvent), tiles));
  s->start(std::move(first));
  return s;
}

Session::Session(std::unique_ptr<transport::Conn> conn, std::unique_ptr<signal::Signal> sig,
                 EventFn onEvent, video::TileSink* tiles)
    : conn_(std::move(conn)), sig_(std::move(sig)), onEvent_(std::move(onEvent)) {
  video_ = tiles ? std::make_unique<video::VideoReceiver>(tiles)
                 : std::make_unique<video::VideoReceiver>();
  input_ = std::make_unique<input::InputSender>(*conn_);
  caps_ = std::make_unique<channel::Capabilities>(*conn_, kConsoleChannels);
  transfer::FilesOptions fo;
  // Reads under mu_, as SetFilesFolder may change the folder from another thread.
  fo.Folder = [this]() -> core::Result<std::filesystem::path> {
    std::lock_guard lock(mu_);
    return filesDir_;
  };
  // Offers and requests from the agent are declined here and never reach onEvent_; other file
  // events are passed on as kFile.
  fo.OnEvent = [this](const transfer::Event& e) {
    // The console takes no file it did not ask for.
    if (e.Type == transfer::Event::kOffered || e.Type == transfer::Event::kRequested) {
      files_->Answer(e.ID, false);
      return;
    }
    SessionEvent ev = event(SessionEvent::kFile);
    ev.File = e;
    if (onEvent_) onEvent_(ev);
  };
  files_ = std::make_unique<transfer::Files>(*conn_, std::move(fo));
  transfer::ListsOptions lo;  // no OnRequest: the console shows the agent none of its folders
  lo.OnAnswer = [this](const transfer::ListMsg& m) {
    if (!onEvent_) return;
    SessionEvent ev = event(SessionEvent::kListing);
    ev.Listing = m;
    onEvent_(ev);
  };
  lists_ = std::make_unique<transfer::Lists>(*conn_, std::move(lo));
  pointer_ = std::make_unique<pointer::Receiver>(*conn_, [this](pointer::ShapePtr s) {
    if (!onEvent_) return;
    SessionEvent ev = event(SessionEvent::kPointer);
    ev.Pointer = std::move(s);
    onEvent_(ev);
  });
  clip_ = input::NewClipSync(*conn_, static_cast<int>(core::kMaxPayload), [this](std::string text) {
    if (onEvent_) onEvent_(event(SessionEvent::kClipboard, std::move(text)));
  });
}

Session::~Session() { Close(); }

void Session::start(std::optional<std::vector<uint8_t>> first) {
  // Set before the ticker exists, which measures its first window from here.
  winStart_ = core::SteadyClock::now();
  dispatcher_ = std::jthread([this, first = std::move(first)] {
    // Handled before anything else is read from the link, so the agent's payloads keep their
    // order.
    if (first) route(*first);
    dispatchLoop();
  });
  ticker_ = std::jthread([this] { tickLoop(); });
  clipper_ = std::jthread([this] { (void)clip_->Run(ctx_); });
  watcher_ = std::jthread([this] { watchLoop(); });
  filer_ = std::jthread([this] { files_->Run(ctx_); });
  lister_ = std::jthread([this] { lists_->Run(ctx_); });
}

void Session::dispatchLoop() {
  for (;;) {
    // Fails once ctx_ is cancelled or the link is over; the reason is left to watchLoop, so
    // nothing is reported here.
    auto p = conn_->Recv(ctx_);
    if (!p) return;
    route(*p);
  }
}

// The first byte picks the handler. Unknown kinds, and payloads that fail to parse here, are
// dropped without an event. ev is set under mu_ but sent after the lock is released, so a handler
// may call getters such as Cursor(). Handlers called here run on the dispatcher thread and must
// not call Close, which joins it.
void Session::route(std::span<const uint8_t> p) {
  if (p.empty()) return;
  const uint8_t kind = p[0];
  if (kind == video::KindTileFragment) {
    video_->Handle(p);
    return;
  }
  if (kind == video::KindFrameEnd) {
    // Handled before drawn_ is signalled, so a Screenshot woken by the signal sees this frame's
    // end already processed.
    video_->Handle(p);
    (void)drawn_.TrySend(true);
    return;
  }
  std::optional<SessionEvent> ev;
  switch (kind) {
    case input::KindAck:
      input_->HandleAck(p);
      break;
    case input::KindCursor:
      if (auto c = input::ParseCursor(p)) {
        std::lock_guard lock(mu_);
        if (!cursor_ || !(*cursor_ == *c)) {
          ev = event(SessionEvent::kCursor);
          ev->Cursor = *c;
        }
        cursor_ = *c;
      }
      break;
    case input::KindState:
      if (auto st = input::ParseState(p)) {
        bool changed = false;
        std::optional<SessionEvent> elevated;
        {
          std::lock_guard lock(mu_);
          // The first report always raises kControl, so the console learns whether it may act;
          // later ones do so only on a change.
          if (!state_ || state_->Allowed != st->Allowed) {
            ev = event(SessionEvent::kControl, {}, st->Allowed);
          }
          // A first report that the window in front takes input is no news.
          if (state_ ? state_->Elevated != st->Elevated : st->Elevated) {
            elevated = event(SessionEvent::kElevated);
            elevated->State = *st;
          }
          changed = !state_ || !(*state_ == *st);
          state_ = *st;
        }
        // Sent here, outside the lock, because ev holds one event and one report can raise three:
        // kControl, kElevated, then kState.
        if (ev && onEvent_) onEvent_(*ev);
        if (elevated && onEvent_) onEvent_(*elevated);
        ev.reset();
        if (changed) {
          ev = event(SessionEvent::kState);
          ev->State = *st;
        }
      }
      break;
    case input::KindClipChunk:
    case input::KindClipAck:
      clip_->Handle(p);
      break;
    case input::KindGrant:
      if (auto g = input::ParseGrant(p)) {
        std::string hex = core::HexEncode(g->Secret);
        std::lock_guard lock(mu_);
        // The agent repeats its grant a few times: one event per new secret.
        if (grant_ != hex) ev = event(SessionEvent::kGrant, hex);
        grant_ = std::move(hex);
      }
      break;
    case input::KindRevoke: {
      std::lock_guard lock(mu_);
      // A repeated revoke, or one without a grant, finds grant_ empty and raises nothing.
      if (!grant_.empty()) ev = event(SessionEvent::kRevoked);
      grant_.clear();
      break;
    }
    case core::kinds::Capabilities:
      caps_->Handle(p);
      break;
    case core::kinds::FileChunk:
    case core::kinds::FileAck:
    case core::kinds::FileDataChunk:
    case core::kinds::FileDataAck:
      files_->Handle(p);
      break;
    case core::kinds::ListChunk:
    case core::kinds::ListAck:
      lists_->Handle(p);
      break;
    case core::kinds::PointerChunk:
      pointer_->Handle(p);
      break;
    case input::KindMonitors:
      if (auto m = input::ParseMonitors(p)) {
        std::lock_guard lock(mu_);
        monitors_ = *m;
        ev = event(SessionEvent::kMonitors);
        ev->Monitors = std::move(*m);
      }
      break;
    default:
      // Ping and pong match on their whole mark, not just the first byte, and a pong must carry
      // exactly eight more bytes. The arrival time is taken here, so time spent waiting in pongs_
      // is not counted in the round trip.
      if (startsWith(p, kPong) && p.size() == kPong.size() + 8) {
        (void)pongs_.TrySend({core::GetU64(p.data() + 4), core::SteadyClock::now()});
      } else if (startsWith(p, kPing)) {
        // The reply is the ping with its mark replaced, so its id goes back unchanged.
        std::vector<uint8_t> reply(p.begin(), p.end());
        std::copy(kPong.begin(), kPong.end(), reply.begin());
        (void)conn_->Send(reply);
      }
      break;
  }
  if (ev && onEvent_) onEvent_(*ev);
}

void Session::tickLoop() {
  for (;;) {
    core::EventCase done(ctx_.Done());
    core::TimerCase tick = core::TimerCase::After(kTick);
    // Index 0 is the cancelled ctx_; otherwise the timer fired, and one round of work follows.
    if (core::Select({&done, &tick}) == 0) return;
    for (const auto& p : video_->Poll()) (void)conn_->Send(p);
    (void)caps_->pump();
    (void)input_->Pump();
    const auto now = core::SteadyClock::now();
    const double secs = std::chrono::duration<double>(now - winStart_).count();
    // The counters are running totals, so the last window's are subtracted. The window is at least
    // a second: 30 frames and 250,000 bytes in 1.25 s give 24 fps and 1600 kbps.
    if (secs >= 1.0) {
      video::VideoStats v = video_->Stats();
      std::lock_guard lock(mu_);
      fps_ = static_cast<double>(v.Frames - winVideo_.Frames) / secs;
      kbps_ = 8.0 * static_cast<double>(v.Bytes - winVideo_.Bytes) / 1000.0 / secs;
      winVideo_ = v;
      winStart_ = now;
    }
  }
}

void Session::watchLoop() {
  core::EventCase linkDone(conn_->Done()), ctxDone(ctx_.Done());
  // Without a server connection a default Event stands in, which must never fire, as case 2 uses
  // sig_.
  core::Event serverEnded = sig_ ? sig_->Ended() : core::Event();
  core::EventCase ended(serverEnded);
  // The case numbers follow the order of this list. Index 0 is the session's own end, whose reason
  // finish has already stored.
  switch (core::Select({&ctxDone, &linkDone, &ended})) {
    case 1: {
      core::Error err = conn_->Err();
      if (core::Is(err, transport::ErrPeerClosed)) {
        finish("peer_closed");
      } else if (core::Is(err, transport::ErrPeerTimeout)) {
        finish("peer_timeout");
      } else {
        finish("link_closed");
      }
      break;
    }
    case 2:
      finish(sig_->EndReason());
      break;
    default:
      break;
  }
}

// Called by both watchLoop and Close, in either order; the first non-empty reason stays. It is
// stored before done_ fires, so whoever that wakes can read it. Cancelling ctx_ then ends the
// loops.
void Session::finish(std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (endReason_.empty()) endReason_ = std::move(reason);
  }
  done_.Fire();
  ctx_.Cancel();
}

std::string Session::EndReason() const {
  std::lock_guard lock(mu_);
  return endReason_;
}

void Session::Close(std::string reason) {
  // Later or concurrent callers wait for the first run, and their reason is ignored. The
  // destructor comes through here too.
  std::call_once(closeOnce_, [&] {
    const bool serverEnded = sig_ && sig_->Ended().Fired();
    finish(std::move(reason));
    if (sig_ && !serverEnded) (void)sig_->End();
    conn_->Close();
    // The threads use the members, so they are joined before the destructor can go on. sig_ is
    // closed after that, since watchLoop may still be reading its EndReason.
    for (auto* t : {&dispatcher_, &ticker_, &clipper_, &watcher_, &filer_, &lister_}) {
      if (t->joinable()) t->join();
    }
    if (sig_) sig_->Close();
  });
}

std::optional<uint32_t> Session::PeerChannels() const {
  // No value means the agent has announced nothing yet, which differs from 0, an announcement
  // without channels.
  if (!caps_->Heard()) return std::nullopt;
  return caps_->Peer();
}

// Polls, since the announcement is handled on another thread: one arriving after 50 ms is seen at
// the look at about 60 ms. The end of ctx or of the session gives missing too, just like an agent
// without the channel.
core::Status Session::channelReady(const core::Context& ctx, uint32_t bit,
                                   const core::Error& missing) {
  while (!caps_->Heard()) {
    core::EventCase done(ctx.Done()), ended(done_);
    core::TimerCase look = core::TimerCase::After(kCapsLook);
    if (core::Select({&done, &ended, &look}) != 2) return core::Fail(missing);
  }
  if (!caps_->PeerSpeaks(bit)) return core::Fail(missing);
  return {};
}

core::Status Session::filesReady(const core::Context& ctx) {
  return channelReady(ctx, channel::kChannelFiles, ErrNoFiles);
}

core::Result<uint32_t> Session::ListFolder(const core::Context& ctx, std::string_view path) {
  if (auto st = channelReady(ctx, channel::kChannelListing, ErrNoListing); !st) {
    return core::Fail(st.error());
  }
  return lists_->Request(path);
}

core::Result<uint32_t> Session::SendFile(const core::Context& ctx,
                                         const std::filesystem::path& path) {
  if (auto st = filesReady(ctx); !st) return core::Fail(st.error());
  return files_->Send(path);
}

core::Result<uint32_t> Session::FetchFile(const core::Context& ctx, std::string_view path) {
  if (auto st = filesReady(ctx); !st) return core::Fail(st.error());
  return files_->Fetch(path);
}

core::Status Session::CancelFile() { return files_->Cancel(); }

void Session::SetFilesFolder(std::filesystem::path dir) {
  std::lock_guard lock(mu_);
  filesDir_ = std::move(dir);
}

core::Status Session::sendEvents(std::vector<input::Event> ev) { return input_->Send(ev); }

core::Status Session::Move(int x, int y) {
  {
    std::lock_guard lock(mu_);
    // Kept for Button and Click, which take no position of their own.
    lastX_ = x;
    lastY_ = y;
  }
  return sendEvents({moveEv(x, y)});
}

core::Status Session::Button(input::Button b, bool down) {
  int x, y;
  {
    std::lock_guard lock(mu_);
    x = lastX_;
    y = lastY_;
  }
  return sendEvents({buttonEv(x, y, b, down)});
}

core::Status Session::Click(input::Button b) {
  int x, y;
  {
    std::lock_guard lock(mu_);
    x = lastX_;
    y = lastY_;
  }
  // Press and release go in one Send, at the same position even if Move runs meanwhile.
  return sendEvents({buttonEv(x, y, b, true), buttonEv(x, y, b, false)});
}

core::Status Session::Wheel(int dx, int dy) {
  input::Event e;
  e.Type = input::EventScroll;
  e.DX = dx;
  e.DY = dy;
  return sendEvents({e});
}

core::Status Session::Key(std::string_view name, bool down) {
  const input::Key* k = input::KeyByCode(name);
  if (!k) return core::Fail(ErrUnknownKey);
  return sendEvents({keyEv(k->HID, down)});
}

core::Status Session::KeyPress(std::string_view name) {
  const input::Key* k = input::KeyByCode(name);
  if (!k) return core::Fail(ErrUnknownKey);
  return sendEvents({keyEv(k->HID, true), keyEv(k->HID, false)});
}

core::Status Session::Type(std::string_view text) { return sendEvents(input::TextEvents(text)); }

void Session::SendClipboard(std::string text, input::ClipSync::DoneFn done) {
  clip_->Send(std::move(text), std::move(done));
}

std::optional<input::MonitorList> Session::Monitors() const {
  std::lock_guard lock(mu_);
  return monitors_;
}

core::Status Session::SelectMonitor(int index) {
  // -1 passes without a look at the list; other indexes must be in it once the agent has sent one.
  // With monitors 0 and 1, index 2 is refused, but before a list arrives it is sent.
  if (index < -1 || index > 127) return core::Fail(ErrNoMonitor);
  {
    std::lock_guard lock(mu_);
    if (monitors_ && index >= 0) {
      bool found = false;
      for (const auto& m : monitors_->Monitors) found = found || m.Index == index;
      if (!found) return core::Fail(ErrNoMonitor);
    }
  }
  return conn_->Send(input::MarshalSelectMonitor(index));
}

std::optional<input::StateReport> Session::Control() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<input::Cursor> Session::Cursor() const {
  std::lock_guard lock(mu_);
  return cursor_;
}

std::string Session::Grant() const {
  std::lock_guard lock(mu_);
  return grant_;
}

core::Result<core::Duration> Session::Ping(const core::Context& ctx) {
  const uint64_t id = ++pingSeq_;
  std::vector<uint8_t> probe(kPing.begin(), kPing.end());
  core::ByteWriter(probe).U64(id);
  const auto sent = core::SteadyClock::now();
  if (auto s = conn_->Send(probe); !s) return core::Fail(s.error());
  for (;;) {
    auto got = pongs_.Recv(ctx);
    if (!got) return core::Fail(ErrNoPong);
    if (got->first != id) continue;  // the answer to an earlier probe that timed out
    const core::Duration rtt = got->second - sent;
    std::lock_guard lock(mu_);
    rtt_ = rtt;
    return rtt;
  }
}

Stats Session::GetStats() const {
  Stats s;
  s.Video = video_->Stats();
  // Nothing counted yet gives 0 instead of a division by zero; 95 received and 5 lost give 5 %.
  const uint64_t total = s.Video.Received + s.Video.Lost;
  s.LossPct =
      total == 0 ? 0 : 100.0 * static_cast<double>(s.Video.Lost) / static_cast<double>(total);
  s.InputSent = input_->Sent();
  s.InputAcked = input_->Acked();
  std::lock_guard lock(mu_);
  s.FPS = fps_;
  s.Kbps = kbps_;
  s.RTT = rtt_;
  return s;
}

core::Result<capture::RGBA> Session::Screenshot(const core::Context& ctx, bool withPointer) {
  capture::RGBA out;
  for (;;) {
    // Tried before waiting, so a picture already there returns at once. Otherwise each signal
    // prompts another try, since it only says that some frame ended.
    if (video_->Snapshot(out)) {
      const auto at = Cursor();
      const auto shape = Pointer();
      // The pointer is drawn only if its position and shape are both known and it is visible;
      // otherwise the picture is returned without it, not as an error.
      if (withPointer && at && at->Visible && shape)
        pointer::DrawPointer(out, *shape, at->X, at->Y);
      return out;
    }
    core::Chan<bool>::RecvCase frame(drawn_);
    core::EventCase done(ctx.Done()), ended(done_);
    switch (core::Select({&frame, &done, &ended})) {
      case 0:
        break;
      case 1:
        return core::Fail(ctx.Err());
      default:
        return core::Fail(core::Errorf("tech: session ended"));
    }
  }
}

}  // namespace qd::tech
