// The page's console: commands in, session and picture out.
#include "tech/web/page_console.h"

#include <fmt/format.h>

#include "core/select.h"
#include "tech/identity.h"
#include "tech/link_proof.h"
#include "tech/web/guard.h"
#include "tech/web/page_proto.h"
#include "transfer/store.h"

namespace qd::tech::web {

namespace {

using namespace std::chrono_literals;

// The person may take a while to answer; after this the request is given up as expired.
constexpr auto kJoinWait = 10min;
constexpr auto kStatsEvery = 1s;
constexpr auto kPingWait = 1s;
// Covers the whole list request: dialling, signing in and the answer.
constexpr auto kListWait = 30s;
// How long a file from the page waits for the agent's announcement of file transfer.
constexpr auto kFilesWait = 5s;

void removeAll(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

// A grant given in the options belongs to the code given with them; grantCode_ stays empty when
// there is no grant.
Console::Console(ConsoleOptions opts) : opts_(std::move(opts)) {
  code_ = opts_.Code;
  name_ = opts_.Name;
  grant_ = opts_.Grant;
  if (!grant_.empty()) grantCode_ = code_;
}

Console::~Console() { Shutdown(); }

// The worker goes first: it closes the session, whose tasks call back into this object. The
// temporary folders are removed after that, and the viewer is released last so that the worker's
// closing messages can still reach the page.
void Console::Shutdown() {
  stopWorker();
  dropUpload();
  dropSending();
  std::lock_guard lock(mu_);
  viewer_.reset();
}

// Cancels under the lock but joins without it, because both threads take mu_ on their way out and
// would otherwise wait forever. The joins use worker_ and lister_ unlocked, so this must not
// overlap with startJoin or startList.
void Console::stopWorker() {
  {
    std::lock_guard lock(mu_);
    if (joinCtx_) joinCtx_->Cancel();
    if (listCtx_) listCtx_->Cancel();
  }
  if (worker_.joinable()) worker_.join();
  if (lister_.joinable()) lister_.join();
}

// Runs listDevices on its own thread and sends the result to whichever page is open by then. A
// listCtx_ that is set marks a list in progress and lets stopWorker cancel it.
void Console::startList() {
  std::jthread old;
  core::Context ctx = core::Context::Background().WithTimeout(kListWait);
  {
    std::lock_guard lock(mu_);
    if (listCtx_) return;  // one list at a time: its answer goes to the page that is open
    listCtx_ = ctx;
    old = std::move(lister_);
  }
  if (old.joinable()) old.join();
  lister_ = std::jthread([this, ctx] {
    auto list = listDevices(ctx);
    {
      std::lock_guard lock(mu_);
      // Cleared before the answer is sent, so that a page asking again on receiving it is not
      // ignored.
      listCtx_.reset();
    }
    send(list ? DevicesJSON(*list) : ErrorJSON("devices", list.error().Message()));
  });
}

// Uses a signalling connection of its own, apart from any session's, and closes it whether or not
// the sign-in worked. The key must be present: Message refuses "devices" without one.
core::Result<std::vector<protocol::DeviceInfo>> Console::listDevices(const core::Context& ctx) {
  auto sig = signal::Signal::Dial(ctx, opts_.Server, &opts_.Signal);
  if (!sig) return core::Fail(sig.error());
  auto who = SignIn(ctx, **sig, *opts_.Key);
  auto list = who ? (*sig)->Devices(ctx) : core::Fail(who.error());
  (*sig)->Close();
  return list;
}

std::shared_ptr<Session> Console::session() const {
  std::lock_guard lock(mu_);
  return session_;
}

// Copies the viewer under the lock and sends after releasing it. Callers must not hold mu_, and
// with no page open the message is dropped.
void Console::send(const std::string& json) {
  std::shared_ptr<Viewer> v;
  {
    std::lock_guard lock(mu_);
    v = viewer_;
  }
  if (v) v->SendText(json);
}

// Makes v the current page and brings it up to date from the stored messages. The viewer changes
// under the same lock that takes the snapshot, so a state change is either in the snapshot or sent
// to the new page, sometimes both, but not lost between them.
void Console::Opened(std::shared_ptr<Viewer> v) {
  // A file the page it replaces was still sending is given up.
  dropUpload();
  std::vector<std::string> snapshot;
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    viewer_ = v;
    snapshot.push_back(HelloJSON(name_, code_, opts_.Key.has_value(), !grant_.empty()));
    if (phase_ == Phase::kJoining) snapshot.push_back(PhaseJSON(phaseName_));
    if (phase_ == Phase::kSession) {
      snapshot.push_back(sessionJSON_);
      if (!controlJSON_.empty()) snapshot.push_back(controlJSON_);
      if (!monitorsJSON_.empty()) snapshot.push_back(monitorsJSON_);
      if (!pointerJSON_.empty()) snapshot.push_back(pointerJSON_);
    }
    s = session_;
  }
  for (auto& m : snapshot) v->SendText(std::move(m));
  // A new page has an empty canvas: it needs a complete picture.
  if (s) s->Video().RequestKeyFrame();
}

void Console::Closed(const std::shared_ptr<Viewer>& v) {
  // The session goes on: a reloaded page takes it over.
  {
    std::lock_guard lock(mu_);
    // The late close of a replaced page must neither detach the new page nor drop its upload.
    if (viewer_ != v) return;
    viewer_.reset();
  }
  // A page gone mid-upload leaves nothing behind.
  dropUpload();
}

// A file travels in two stages: upload_ while the page sends it to disk, then sending_ while the
// session sends it to the agent. Either one blocks a new upload. upload_ is used without mu_, so
// the page's calls must come one at a time.
void Console::startUpload(const std::shared_ptr<Viewer>& v, const PageCommand& c) {
  bool busy;
  {
    std::lock_guard lock(mu_);
    busy = !sending_.empty();
  }
  if (upload_ || busy) {
    v->SendText(ErrorJSON("file", "ya hay una transferencia en curso"));
    return;
  }
  auto token = NewSecret();
  if (!token) {
    v->SendText(ErrorJSON("file", token.error().Message()));
    return;
  }
  upload up;
  // Each upload gets a folder with a random name, so the file inside can keep its own name without
  // meeting another, and cleaning up is removing the folder.
  up.dir = opts_.Files / ("qd-envio-" + *token);
  up.file = up.dir / transfer::PathOf(transfer::CleanName(c.Name));
  up.size = c.Size;
  std::error_code ec;
  std::filesystem::create_directories(up.dir, ec);
  if (!ec) up.out.open(up.file, std::ios::binary | std::ios::trunc);
  if (ec || !up.out) {
    removeAll(up.dir);
    v->SendText(ErrorJSON(
        "file", fmt::format("no se pudo preparar el archivo en {}", opts_.Files.string())));
    return;
  }
  upload_ = std::move(up);
}

void Console::Binary(const std::shared_ptr<Viewer>& v, std::span<const uint8_t> data) {
  {
    std::lock_guard lock(mu_);
    if (viewer_ != v) return;
  }
  if (!upload_) {
    v->SendText(ErrorJSON("file", "datos de archivo sin envío anunciado"));
    return;
  }
  upload& up = *upload_;
  // got never exceeds size, so the difference does not wrap. With 1000 bytes announced and 900
  // received, a chunk of 150 is more than the 100 left and ends the upload. The reference up is
  // dead once dropUpload has run.
  if (data.size() > up.size - up.got) {
    dropUpload();
    v->SendText(ErrorJSON("file", "el archivo es más largo de lo anunciado"));
    return;
  }
  up.out.write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  up.got += data.size();
  if (!up.out) {
    dropUpload();
    v->SendText(ErrorJSON("file", "no se pudo escribir el archivo"));
  }
}

// Takes the upload out of upload_ first, so from here on the folder belongs to this call until the
// session accepts the file. Every failure ends at the bottom, where the folder is removed and the
// page told.
void Console::endUpload(const std::shared_ptr<Viewer>& v) {
  if (!upload_) {
    v->SendText(ErrorJSON("file", "no hay ningún envío en curso"));
    return;
  }
  upload up = std::move(*upload_);
  upload_.reset();
  // Closing writes out what is still buffered, so the stream's state is tested only afterwards: a
  // full disk may show up here and not in Binary.
  up.out.close();
  auto s = session();
  std::string problem;
  if (up.got != up.size) {
    problem = "el archivo es más corto de lo anunciado";
  } else if (!up.out) {
    problem = "no se pudo escribir el archivo";
  } else if (!s) {
    problem = "no hay sesión";
  }
  if (problem.empty()) {
    {
      std::lock_guard lock(mu_);
      sending_ = up.dir;  // before the transfer's first news can arrive
    }
    auto id = s->SendFile(core::Context::Background().WithTimeout(kFilesWait), up.file);
    // The session still reads the file, so the folder stays. fileEvent removes it when the
    // transfer ends, or work does when the session ends.
    if (id) return;
    problem = id.error().Message();
    std::lock_guard lock(mu_);
    sending_.clear();
  }
  removeAll(up.dir);
  v->SendText(ErrorJSON("file", problem));
}

void Console::dropUpload() {
  if (!upload_) return;
  // Closed before removal, since Windows does not delete a file that is still open this way.
  upload_->out.close();
  removeAll(upload_->dir);
  upload_.reset();
}

// The exchange empties sending_ under the lock, so when the end of a transfer and the end of the
// session both come here, only one of them gets the folder. The removal itself runs unlocked.
void Console::dropSending() {
  std::filesystem::path dir;
  {
    std::lock_guard lock(mu_);
    dir = std::exchange(sending_, {});
  }
  if (!dir.empty()) removeAll(dir);
}

// The entry is erased as it is handed out, so a token works once and a second request finds
// nothing.
std::optional<Download> Console::TakeDownload(std::string_view token) {
  std::lock_guard lock(mu_);
  auto it = downloads_.find(std::string(token));
  if (it == downloads_.end()) return std::nullopt;
  Download d = std::move(it->second);
  downloads_.erase(it);
  return d;
}

// Turns a transfer's news into the page's message and does the housekeeping of its end: the
// temporary copy of a sent file is removed, and a received file is registered for download. It
// takes mu_ itself, so it must be called without it.
std::string Console::fileEvent(const transfer::Event& e) {
  using transfer::Event;
  const bool over = e.Type == Event::kDone || e.Type == Event::kRefused ||
                    e.Type == Event::kCancelled || e.Type == Event::kFailed;
  if (over && e.Outgoing) dropSending();
  if (e.Type != Event::kDone || e.Outgoing) return FileJSON(e);
  // A received file: the page downloads it once under an address nobody can guess.
  auto token = NewSecret();
  // Without a token the page still learns that the file arrived, only without an address to
  // download it from.
  if (!token) return FileJSON(e);
  const std::filesystem::path kept = transfer::PathOf(e.Text);
  {
    std::lock_guard lock(mu_);
    downloads_[*token] = {kept, kept.filename().string()};
  }
  return FileJSON(e, fmt::format("{}{}", kFilesPath.substr(1), *token));
}

// Runs one command of the current page. Joining, listing devices, ending and uploading are handled
// before the session is looked up, since they work without one; the rest need it. Refusals go to v
// directly, the page that asked.
void Console::Message(const std::shared_ptr<Viewer>& v, std::string_view text) {
  {
    std::lock_guard lock(mu_);
    if (viewer_ != v) return;  // a replaced page
  }
  auto cmd = ParsePageCommand(text);
  if (!cmd) {
    v->SendText(ErrorJSON("page", cmd.error().Message()));
    return;
  }
  const PageCommand& c = *cmd;
  if (c.Verb == "join") {
    const std::string code = NormalizeCode(c.Code);
    // NormalizeCode removes only the spaces: "123 456" passes as 123456, while "12a" and an empty
    // code are refused here without contacting the server.
    bool digits = !code.empty();
    for (char ch : code) digits = digits && ch >= '0' && ch <= '9';
    if (!digits) {
      v->SendText(ErrorJSON("wrong_code", "el código tiene solo cifras"));
      return;
    }
    std::string auth;
    {
      std::lock_guard lock(mu_);
      // A reconnect secret goes only to the agent that granted it (a secret is never held
      // without its code: the options refuse one given without it).
      if (!grant_.empty() && grantCode_ == code) auth = grant_;
    }
    startJoin(code, c.Name.empty() ? opts_.Name : c.Name, auth);
    return;
  }
  if (c.Verb == "devices") {
    if (!opts_.Key) {
      v->SendText(ErrorJSON("devices", "sin clave de técnico no hay lista de equipos"));
      return;
    }
    startList();
    return;
  }
  if (c.Verb == "return") {
    std::string code, name, auth;
    {
      std::lock_guard lock(mu_);
      // code_ is overwritten by each join, even one that fails, while grantCode_ stays with the
      // agent that gave the grant. After a grant from 123456 and a failed join to 654321, this
      // still returns to 123456.
      code = grantCode_.empty() ? code_ : grantCode_;
      name = name_;
      auth = grant_;
    }
    if (auth.empty() || code.empty()) {
      v->SendText(ErrorJSON("no_grant", "no hay permiso de vuelta"));
      return;
    }
    startJoin(code, name, auth);
    return;
  }
  if (c.Verb == "cancel" || c.Verb == "end") {
    // joinCtx_ stays set during the session too, so the same cancel ends a join or a running
    // session. ending_ tells work that the person asked for it.
    std::lock_guard lock(mu_);
    ending_ = true;
    if (joinCtx_) joinCtx_->Cancel();
    return;
  }
  if (c.Verb == "upload") return startUpload(v, c);
  if (c.Verb == "upload_end") return endUpload(v);
  // Once the page has sent the whole file upload_ is empty, and the cancel goes to the session
  // further down.
  if (c.Verb == "file_cancel" && upload_) {
    // Given up while the page was still sending it: nothing reached the agent.
    dropUpload();
    transfer::Event e;
    e.Type = transfer::Event::kCancelled;
    e.Outgoing = true;
    v->SendText(FileJSON(e));
    return;
  }
  auto s = session();
  if (c.Verb == "list") {
    // Success sends nothing here: the answer arrives later as a kListing event.
    auto id = s ? s->ListFolder(core::Context::Background().WithTimeout(kFilesWait), c.Text)
                : core::Fail(core::Errorf("no hay sesión"));
    if (!id) {
      // An agent without folder listing gets its own kind, so that the page can tell it from a
      // listing that failed.
      const bool none = core::Is(id.error(), ErrNoListing);
      v->SendText(ErrorJSON(none ? "no_listing" : "list", id.error().Message()));
    }
    return;
  }
  if (c.Verb == "fetch" || c.Verb == "file_cancel") {
    // Without a session st already holds the error, so neither branch runs and s is not touched.
    core::Status st = s ? core::Status() : core::Fail(core::Errorf("no hay sesión"));
    if (st && c.Verb == "fetch") {
      auto id = s->FetchFile(core::Context::Background().WithTimeout(kFilesWait), c.Text);
      if (!id) st = core::Fail(id.error());
    } else if (st) {
      st = s->CancelFile();
    }
    if (!st) v->SendText(ErrorJSON("file", st.error().Message()));
    return;
  }
  if (!s) return;  // input before or after a session changes nothing
  core::Status st;
  if (c.Verb == "move") {
    st = s->Move(c.X, c.Y);
  } else if (c.Verb == "button") {
    st = s->Button(c.Button, c.Down);
  } else if (c.Verb == "wheel") {
    st = s->Wheel(c.X, c.Y);
  } else if (c.Verb == "key") {
    st = s->Key(c.Key, c.Down);
  } else if (c.Verb == "type") {
    st = s->Type(c.Text);
  } else if (c.Verb == "clip") {
    s->SendClipboard(c.Text);
  } else if (c.Verb == "monitor") {
    st = s->SelectMonitor(c.X);
    if (!st) v->SendText(ErrorJSON("monitor", st.error().Message()));
    // Returns early so that the failure is reported as "monitor" and not also as "input" below.
    return;
  } else if (c.Verb == "keyframe") {
    s->Video().RequestKeyFrame();
  }
  if (!st) v->SendText(ErrorJSON("input", st.error().Message()));
}

// Starts a join only from idle; a request during a join or a session is ignored without an answer.
// The phase is claimed under the lock, so two requests cannot both get through.
void Console::startJoin(std::string code, std::string name, std::string auth) {
  std::jthread old;
  core::Context ctx = core::Context::Background().WithCancel();
  {
    std::lock_guard lock(mu_);
    if (phase_ != Phase::kIdle) return;
    phase_ = Phase::kJoining;
    phaseName_ = "connecting";
    joinCtx_ = ctx;
    ending_ = false;
    code_ = code;
    name_ = name;
    // Only moved here and joined after the lock is released: the old worker may still be in send,
    // which takes mu_.
    old = std::move(worker_);
  }
  if (old.joinable()) old.join();  // the last one has set the phase to idle: it is ending
  worker_ = std::jthread([this, ctx, code = std::move(code), name = std::move(name),
                          auth = std::move(auth)]() mutable {
    work(ctx, std::move(code), std::move(name), std::move(auth));
  });
}

// The life of one session on the worker thread: dial, sign in or present the grant, ask the
// person, link, prove, then watch until the end. Each way out passes through idle, without which
// no later join could start.
void Console::work(core::Context ctx, std::string code, std::string name, std::string auth) {
  auto phase = [&](std::string_view p) {
    {
      std::lock_guard lock(mu_);
      phaseName_ = p;
    }
    send(PhaseJSON(p));
  };
  auto idle = [&] {
    std::lock_guard lock(mu_);
    phase_ = Phase::kIdle;
    joinCtx_.reset();
  };
  auto fail = [&](const core::Error& err, bool linking) {
    const std::string kind = JoinFailureKind(err, linking);
    // Idle comes before the message, so that a page that answers the error with a new join is not
    // ignored.
    idle();
    send(ErrorJSON(kind, err.Message()));
    if (opts_.Out) opts_.Out(fmt::format("failed {} {}\n", kind, err.Message()));
  };

  phase("connecting");
  // The time limit binds only the joining. watch gets the plain ctx, so a session may last longer
  // than kJoinWait.
  const core::Context joinCtx = ctx.WithTimeout(kJoinWait);
  auto sig = signal::Signal::Dial(joinCtx, opts_.Server, &opts_.Signal);
  if (!sig) return fail(sig.error(), false);
  // A reconnect secret is presented by its identifier and proven inside the link.
  std::optional<GrantSecret> grant;
  // With a key this is skipped, because the key's token replaces auth below. A secret that does
  // not parse leaves auth empty, and the join goes on as a plain request.
  if (!opts_.Key && !auth.empty()) {
    grant = ParseGrantSecret(auth);
    auth = grant ? GrantAuth(*grant) : std::string();
  }
  if (opts_.Key) {
    // A server with a technicians file takes joins from signed-in technicians only; signing in
    // is harmless on one without.
    auto who = SignIn(joinCtx, **sig, *opts_.Key);
    auto token = who ? JoinToken(*opts_.Key, code) : core::Fail(who.error());
    if (!token) {
      (*sig)->Close();
      return fail(token.error(), false);
    }
    auth = *token;
  }
  phase("asking");
  auto info = (*sig)->Join(joinCtx, name, code, auth, [&] { phase("waiting"); });
  if (!info) {
    // Withdraws a pending request (a cancel or a timeout), so that the person is not left asked.
    (void)(*sig)->End();
    (*sig)->Close();
    return fail(info.error(), false);
  }
  phase("linking");
  transport::Options link;
  link.ForceRelay = opts_.Relay;
  link.Logf = opts_.LinkLog;
  auto conn = (*sig)->Connect(joinCtx, *info, std::move(link));
  if (!conn) {
    (void)(*sig)->End();
    (*sig)->Close();
    return fail(conn.error(), true);
  }
  // The proof covers the link's transcript, so it can be made only once the link exists.
  auto proof = ProofPayload(opts_.Key, grant, (*conn)->Transcript());
  if (!proof) {
    (void)(*sig)->End();
    (*sig)->Close();
    return fail(proof.error(), true);
  }
  // This object receives both the events and the tiles, so it must outlive the session; Shutdown
  // ensures it by joining this thread. Events can arrive before session_ is set below. A failure
  // needs no End or Close here, as StartProven has already closed both connections.
  auto started = Session::StartProven(
      joinCtx, std::move(*conn), std::move(*sig), [this](const SessionEvent& e) { onEvent(e); },
      this, *proof);
  if (!started) return fail(started.error(), true);
  std::shared_ptr<Session> s = std::move(*started);
  // Set before session_ is published, so that no fetch from the page can start with the default
  // folder.
  s->SetFilesFolder(opts_.Files);
  const std::string sj = SessionJSON(s->Mode(), s->VerificationCode(), info->PeerName);
  {
    std::lock_guard lock(mu_);
    session_ = s;
    phase_ = Phase::kSession;
    sessionJSON_ = sj;
  }
  send(sj);
  if (opts_.Out) {
    std::string digits = s->VerificationCode();
    std::erase(digits, ' ');
    opts_.Out(fmt::format("session mode={} verification={}\n", s->Mode(), digits));
  }

  watch(ctx, s);

  bool ending;
  {
    std::lock_guard lock(mu_);
    ending = ending_;
  }
  // Close joins the session's tasks, so no late event can refill the stored messages once they are
  // cleared below. "interrupted" stands for an end the page did not ask for, such as Shutdown.
  s->Close(ending ? "quit" : "interrupted");
  const std::string reason = s->EndReason();
  bool canReturn;
  {
    std::lock_guard lock(mu_);
    session_.reset();
    controlJSON_.clear();
    monitorsJSON_.clear();
    pointerJSON_.clear();
    // The grant outlives the session; it is what the "return" command uses.
    canReturn = !grant_.empty();
  }
  // A transfer cut off by the end may have brought no final news, so its temporary folder is
  // removed here.
  dropSending();
  idle();
  send(EndedJSON(reason, canReturn));
  if (opts_.Out) opts_.Out(fmt::format("ended {}\n", reason));
}

// Blocks until ctx is cancelled or the session ends, sending statistics about once a second.
void Console::watch(const core::Context& ctx, const std::shared_ptr<Session>& s) {
  video::VideoStats last = s->Video().Stats();
  for (int tick = 0;; ++tick) {
    core::EventCase done(ctx.Done()), ended(s->Done());
    core::TimerCase timer = core::TimerCase::After(kStatsEvery);
    // Select gives the position of the case that fired: 0 and 1 are the two ways to end, 2 is the
    // timer.
    if (core::Select({&done, &ended, &timer}) != 2) return;
    // Pings on every second tick, starting with the first. It waits for the answer up to
    // kPingWait, which can delay that tick's statistics. The result is read from GetStats.
    if (tick % 2 == 0) (void)s->Ping(ctx.WithTimeout(kPingWait));
    const Stats st = s->GetStats();
    // The counters run from the session's start, so the loss comes from the difference since the
    // last tick: 190 more received and 10 more lost give 100 * 10 / 200 = 5 %. With no packets at
    // all it is 0 rather than a division by zero.
    const uint64_t recv = st.Video.Received - last.Received, lost = st.Video.Lost - last.Lost;
    const double loss =
        recv + lost == 0 ? 0 : 100.0 * static_cast<double>(lost) / static_cast<double>(recv + lost);
    last = st.Video;
    // −1 tells the page that no round trip has been measured yet.
    const double rtt = st.RTT ? std::chrono::duration<double, std::milli>(*st.RTT).count() : -1.0;
    send(StatsJSON(st.FPS, st.Kbps, loss, rtt, s->Mode(), st.Video.Width, st.Video.Height));
  }
}

// Runs on the session's dispatcher and turns each event into one message. Control state, monitors
// and pointer shape are also stored for the snapshot in Opened. The locks are confined to their
// case blocks, because send at the end takes mu_ again.
void Console::onEvent(const SessionEvent& e) {
  std::string msg;
  switch (e.Type) {
    case SessionEvent::kGrant: {
      std::lock_guard lock(mu_);
      grant_ = e.Text;
      // code_ is still this session's code, since startJoin changes it only from idle.
      grantCode_ = code_;
      msg = GrantJSON(true);
      break;
    }
    case SessionEvent::kRevoked: {
      std::lock_guard lock(mu_);
      // grantCode_ may stay behind: both "join" and "return" test grant_ first.
      grant_.clear();
      msg = GrantJSON(false);
      break;
    }
    case SessionEvent::kClipboard:
      msg = ClipboardJSON(e.Text);
      break;
    case SessionEvent::kState: {
      msg = ControlJSON(e.State);
      std::lock_guard lock(mu_);
      controlJSON_ = msg;
      break;
    }
    case SessionEvent::kMonitors: {
      msg = MonitorsJSON(e.Monitors);
      std::lock_guard lock(mu_);
      monitorsJSON_ = msg;
      break;
    }
    case SessionEvent::kCursor:
      msg = CursorJSON(e.Cursor);
      break;
    case SessionEvent::kPointer: {
      if (!e.Pointer) return;
      msg = PointerJSON(*e.Pointer);
      std::lock_guard lock(mu_);
      pointerJSON_ = msg;
      break;
    }
    case SessionEvent::kControl:
    case SessionEvent::kElevated:
      return;  // the state report that follows carries it
    case SessionEvent::kFile:
      msg = fileEvent(e.File);
      break;
    case SessionEvent::kListing:
      msg = ListingJSON(e.Listing);
      break;
  }
  send(msg);
}

// Passes a tile on to the page still as JPEG. Viewer and session are copied under the lock, so
// neither can disappear during the send.
void Console::Tile(video::TileJPEG tile) {
  std::shared_ptr<Viewer> v;
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    v = viewer_;
    s = session_;
  }
  if (!v) return;
  if (!v->SendVideo(TileMessage(tile))) {
    // The page falls behind: what it missed comes back with a complete frame.
    if (s) s->Video().RequestKeyFrame();
  }
}

// Sent over the same path as the tiles. A refused message is ignored here; asking for a complete
// picture is left to Tile.
void Console::FrameEnd(uint32_t seq, int64_t capturedMicros, bool complete) {
  std::shared_ptr<Viewer> v;
  {
    std::lock_guard lock(mu_);
    v = viewer_;
  }
  if (v) (void)v->SendVideo(FrameEndMessage(seq, capturedMicros, complete));
}

}  // namespace qd::tech::web
