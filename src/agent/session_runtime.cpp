// The approved session: set-up in order, the session loop, and the release in reverse order.
#include "agent/session_runtime.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent/clip_bridge.h"
#include "agent/dispatch.h"
#include "agent/fatal.h"
#include "agent/file_dialog.h"
#include "agent/inject_switch.h"
#include "agent/link_check.h"
#include "agent/link_delay.h"
#include "agent/logs.h"
#include "agent/monitor_list.h"
#include "agent/monitor_sender.h"
#include "agent/reconnect_grant.h"
#include "agent/session_text.h"
#include "channel/caps.h"
#include "core/payload_kinds.h"
#include "core/select.h"
#include "core/utf8.h"
#include "input/controller.h"
#include "input/proto.h"
#include "pointer/sender.h"
#include "transfer/downloads.h"
#include "transport/conn.h"
#include "video/sender.h"

namespace qd::agent {

namespace {

constexpr core::Duration kStatusEvery = std::chrono::seconds(5);
// Optional channels the agent speaks besides the pointer's shape (bits of the capability
// exchange).
constexpr uint32_t kAgentChannels = channel::kChannelFiles | channel::kChannelListing;

// One approved session's parts and loop. Members are declared in the order they are created;
// release() takes them down in the written order before any is destroyed.
class liveSession {
 public:
  liveSession(const core::Context& root, signal::Signal& sig, serviceState& state,
              const agentConfig& cfg, const sessionIO& io, const approval& ok)
      : root_(root),
        sig_(sig),
        state_(state),
        cfg_(cfg),
        io_(io),
        ok_(ok),
        peer_(core::PrintableUTF8(ok.info.PeerName)),
        controlLog_(controlLog(cfg.verbose)),
        sessionCtx_(root.WithCancel()) {}
  ~liveSession() { release(); }

  core::Status run();

 private:
  bool proven();
  core::Status setup();
  core::Status loop();
  void release();

  void openPointer();   // the pointer shape's source, when there is one
  void startPointer();  // its sender and tasks, after the capability exchange's
  void grantControl();
  void stopGrantSender();
  void showStatus();
  void command(const std::string& line, bool& quit);
  core::Status endSession(std::string_view text);
  input::ControlState controlState() const { return ctl_->State(); }

  core::Context root_;
  signal::Signal& sig_;
  serviceState& state_;
  const agentConfig& cfg_;
  const sessionIO& io_;
  const approval& ok_;
  const std::string peer_;
  core::LogFn controlLog_;

  std::unique_ptr<transport::Conn> link_;
  std::unique_ptr<capture::Capturer> cap_;
  capture::MultiMonitor* multi_ = nullptr;
  std::unique_ptr<video::Sender> sender_;
  std::shared_ptr<switchInjector> inj_;
  std::unique_ptr<input::Controller> ctl_;
  std::unique_ptr<clipBridge> clip_;
  core::Context sessionCtx_;  // a child of the root, cancelled when the session ends
  core::Chan<core::Status> senderErr_{1};
  std::unique_ptr<monitorSender> monitors_;
  std::unique_ptr<channel::Capabilities> caps_;
  std::unique_ptr<fileDialog> files_;
  std::unique_ptr<linkDelay> delay_;  // on a stream path only
  std::unique_ptr<capture::PointerSource> pointerSrc_;
  std::unique_ptr<pointer::Sender> pointer_;
  // The grant's hand-over: a context and task of its own, so that withdrawing the grant stops
  // it before the withdrawal is sent.
  core::Context grantCtx_ = core::Context::Background();
  std::jthread grantTask_;
  std::vector<std::jthread> tasks_;
  bool released_ = false;
};

core::Status liveSession::run() {
  if (auto st = setup(); !st) return st;
  if (!link_) return {};  // refused inside the link
  return loop();
}

bool liveSession::proven() {
  if (awaitLinkProof(root_, *link_, ok_.proof)) return true;
  // The same outcome as a refused join: nothing shown, nothing applied. (When the program is
  // stopping meanwhile, nobody was refused.)
  if (!root_.IsDone()) {
    io_.out(ok_.proof.key ? unattendedRefusal(ok_.request) : grantRefusal(ok_.request));
  }
  (void)link_->Close();
  link_.reset();
  (void)sig_.End();
  return false;
}

core::Status liveSession::setup() {
  // 1. The peer link.
  transport::Options opts;
  opts.ForceRelay = cfg_.forceRelay;
  if (cfg_.verbose) opts.Logf = netLog(true);
  auto link = sig_.Connect(root_, ok_.info, std::move(opts));
  if (!link) {
    (void)sig_.End();
    return core::Fail(link.error());
  }
  link_ = std::move(*link);
  // The technician's proof inside the link, before any picture leaves or any input is applied.
  if (!proven()) return {};

  // 2. The screen source.
  auto cap = openCapturer(cfg_.synthetic, io_.screen);
  if (!cap) {
    (void)sig_.End();
    return core::Fail(makeFatal(cap.error()));
  }
  cap_ = std::move(*cap);
  openPointer();

  // 3. The verification code.
  io_.out(
      fmt::format("\n  Código de verificación de la conexión cifrada:  {}\n"
                  "  Compruebe con el técnico que él ve el MISMO código. Si no coincide,\n"
                  "  termine la sesión (q + Enter): alguien podría estar interceptándola.\n",
                  link_->VerificationCode()));

  // 4. The sender.
  video::StreamConfig sc;
  sc.FPS = cfg_.fps;
  sc.MaxBitrate = cfg_.maxBitrate;
  sc.StartBitrate = cfg_.startBitrate;
  sc.MaxPayload = static_cast<int>(core::kMaxPayload);
  sender_ = video::NewSender(*cap_, *link_, sc);

  // 5. Monitor choice.
  multi_ = capture::AsMultiMonitor(cap_.get());

  // 6. Remote control and the clipboard bridge.
  inj_ = std::make_shared<switchInjector>(io_.injector);
  input::ControllerConfig cc;
  cc.AllowControl = false;
  cc.AllowLocalLock = cfg_.allowLock;
  cc.Bounds = [s = sender_.get()] {
    auto st = s->Stats();
    return std::pair{st.Width, st.Height};
  };
  cc.Origin = [m = multi_]() -> std::pair<int, int> {
    if (!m) return {0, 0};
    auto o = m->Origin();
    return {o.X, o.Y};
  };
  cc.OnInject = [s = sender_.get()] { s->Wake(); };
  cc.Logf = controlLog_;
  ctl_ = input::NewController(inj_, *link_, cc);
  clip_ = newClipBridge(
      *link_, static_cast<int>(core::kMaxPayload), [c = ctl_.get()] { return c->State().Allowed; },
      controlLog_, io_.out);
  ctl_->SetClipboard(clip_->Enabled());

  // 7. Control from the start.
  if (ok_.control) grantControl();

  // 8. The session context (made with the session, so that every way out can cancel it).

  // 9. The reconnect grant's hand-over, only to the technician the grant belongs to: another
  // technician approved by asking never learns the secret.
  if (state_.grant && ok_.grantHolder) {
    grantCtx_ = sessionCtx_.WithCancel();
    grantTask_ = startGrantSender(grantCtx_, *link_, *state_.grant);
  }

  // 10, 11. The monitor list.
  if (multi_) {
    monitors_ = std::make_unique<monitorSender>(sessionCtx_, *link_, [m = multi_] {
      return monitorPayload(toInputMonitors(m->Monitors()), m->Selected(), core::kMaxPayload);
    });
    monitors_->request();
    auto mons = multi_->Monitors();
    if (mons.size() > 1) {
      const int sel = multi_->Selected();
      std::string name = "el escritorio completo";
      for (const auto& m : mons) {
        if (m.Index == sel) name = m.Name;
      }
      io_.out(fmt::format(
          "Este equipo tiene {} monitores; compartiendo «{}». El técnico puede elegir cuál ver.\n",
          mons.size(), name));
    }
  }

  // 12. The tasks. The capability exchange starts with them: after the technician's proof, which
  // must be the link's first payload from the technician.
  // Optional channels the agent speaks: files, and the pointer's shape when there is a source of
  // it.
  const uint32_t channels = kAgentChannels | (pointerSrc_ ? channel::kChannelPointerShape : 0);
  caps_ = std::make_unique<channel::Capabilities>(*link_, channels);
  fileDialogConfig fc;
  fc.unattended = ok_.proof.key.has_value();
  fc.maxSize = cfg_.maxFileSize;
  fc.folder = transfer::ReceivedFolder;
  fc.spent = [s = sender_.get()](size_t n) { s->Spent(n); };
  files_ = std::make_unique<fileDialog>(*link_, std::move(fc), io_.out);
  tasks_.emplace_back([this] { caps_->Run(sessionCtx_); });
  tasks_.emplace_back([this] { files_->Run(sessionCtx_); });
  startPointer();
  tasks_.emplace_back([this] { senderErr_.TrySend(sender_->Run(sessionCtx_)); });
  tasks_.emplace_back([this] { (void)ctl_->Run(sessionCtx_); });
  tasks_.emplace_back([this] { clip_->Run(sessionCtx_); });
  // A stream queues instead of losing: the video's bitrate follows the delay there.
  if (link_->Mode() == transport::kModeRelayTLS) {
    delay_ =
        std::make_unique<linkDelay>([this](std::span<const uint8_t> p) { return link_->Send(p); },
                                    [this] { return link_->QueueDelay(); },
                                    [this](core::Duration d) { sender_->HandleDelay(d); });
    tasks_.emplace_back([this] { delay_->Run(sessionCtx_); });
  }
  tasks_.emplace_back([this] {
    dispatchTargets t;
    t.video = [this](std::span<const uint8_t> p) { sender_->HandleControl(p); };
    t.clip = [this](std::span<const uint8_t> p) { clip_->Handle(p); };
    t.input = [this](std::span<const uint8_t> p) { ctl_->Handle(p); };
    if (multi_) {
      t.select = [this](int index) {
        if (auto st = multi_->SelectMonitor(index); !st) {
          controlLog_(fmt::format("monitor: {}", st.error()));
        }
        monitors_->request();
      };
    }
    t.caps = [this](std::span<const uint8_t> p) { caps_->Handle(p); };
    t.files = [this](std::span<const uint8_t> p) { files_->Handle(p); };
    if (pointer_) t.pointer = [this](std::span<const uint8_t> p) { pointer_->Handle(p); };
    t.send = [this](std::span<const uint8_t> p) { (void)link_->Send(p); };
    if (delay_) t.pong = [this](std::span<const uint8_t> p) { delay_->HandlePong(p); };
    dispatchLoop([this] { return link_->Recv(sessionCtx_); }, t);
  });

  // 13. Status, connection line, help.
  showStatus();
  io_.out(connectionLine(link_->Mode(), cap_->Name(), inj_->Name()));
  io_.out(helpText(cfg_.allowLock, static_cast<bool>(state_.grant)));
  return {};
}

void liveSession::openPointer() {
  // The pointer's shape comes with the real screen only; without a source the session goes on.
  if (!cfg_.synthetic.empty() || !io_.pointer) return;
  if (auto src = io_.pointer()) {
    pointerSrc_ = std::move(*src);
  } else {
    controlLog_(fmt::format("puntero: {}", src.error()));
  }
}

void liveSession::startPointer() {
  if (!pointerSrc_) return;
  pointer_ = std::make_unique<pointer::Sender>(
      *link_, [c = caps_.get()] { return c->PeerSpeaks(channel::kChannelPointerShape); });
  tasks_.emplace_back([this] { pointer_->Run(sessionCtx_); });
  tasks_.emplace_back([this] {
    if (auto st = pointer_->Watch(sessionCtx_, *pointerSrc_); !st) {
      controlLog_(fmt::format("puntero: {}", st.error()));
    }
  });
}

void liveSession::grantControl() {
  if (auto st = inj_->open(!cfg_.synthetic.empty(), controlLog_); !st) {
    io_.out(fmt::format("No se puede permitir el control en este equipo: {}\n", st.error()));
    io_.out("La sesión continúa en modo solo ver.\n");
    return;
  }
  ctl_->SetAllowed(true);
}

void liveSession::stopGrantSender() {
  if (!grantTask_.joinable()) return;
  grantCtx_.Cancel();
  grantTask_.join();
}

void liveSession::showStatus() {
  auto st = controlState();
  statusInput in;
  in.banner = controlBanner(st, peer_);
  if (state_.grant) in.grantOperator = core::PrintableUTF8(state_.grant->operatorName);
  in.controlAllowed = st.Allowed;
  in.clipboardOn = clip_->Enabled();
  io_.out(statusBlock(in));
}

core::Status liveSession::endSession(std::string_view text) {
  io_.out(std::string(text) + "\n");
  sessionCtx_.Cancel();
  (void)ctl_->Close();
  (void)sig_.End();
  (void)core::SleepFor(core::Context::Background(), io_.endPause);
  return {};
}

void liveSession::command(const std::string& line, bool& quit) {
  if (files_->takeLine(line)) return;  // an answer to a file question, or "x"
  if (line.empty()) {
    showStatus();
  } else if (line == "v") {
    ctl_->SetAllowed(false);
    io_.out("Control retirado: el técnico solo puede ver.\n");
    showStatus();
  } else if (line == "c") {
    grantControl();
    showStatus();
  } else if (line == "b") {
    if (!cfg_.allowLock) {
      io_.out("El bloqueo no está habilitado (inicie con -allow-lock).\n");
    } else if (auto st = ctl_->SetLocalLock(true); !st) {
      io_.out(fmt::format("No se pudo bloquear: {}\n", st.error()));
    } else {
      io_.out(
          "Teclado y ratón locales bloqueados. Para recuperarlos en cualquier momento pulse "
          "Ctrl+Alt+Supr.\n");
    }
    showStatus();
  } else if (line == "d") {
    (void)ctl_->SetLocalLock(false);
    showStatus();
  } else if (line == "p") {
    ctl_->SetClipboard(clip_->Toggle());
    showStatus();
  } else if (line == "r") {
    stopGrantSender();
    if (revokeInSession(state_.grant, *link_, io_.out)) showStatus();
  } else if (line == "q" || line == "fin" || line == "salir") {
    state_.grant.reset();
    quit = true;
  } else {
    io_.out(helpText(cfg_.allowLock, static_cast<bool>(state_.grant)));
  }
}

core::Status liveSession::loop() {
  core::TimePoint nextTick = core::SteadyClock::now() + kStatusEvery;
  bool reading = true;
  for (;;) {
    core::EventCase rootDone(root_.Done());
    core::EventCase linkDone(link_->Done());
    core::EventCase ended(sig_.Ended());
    core::Chan<core::Status>::RecvCase senderErr(senderErr_);
    core::Chan<std::string>::RecvCase line(io_.lines);
    core::TimerCase tick = core::TimerCase::At(nextTick);
    // The root's end, the link's and the server's come first: the sender then fails only
    // because of them, and the session ends by their rule, not as a failure to send.
    size_t which = reading ? core::Select({&rootDone, &linkDone, &ended, &senderErr, &line, &tick})
                           : core::Select({&rootDone, &linkDone, &ended, &senderErr, &tick});
    if (!reading && which >= 4) ++which;  // no line case in the list
    switch (which) {
      case 0:
        return endSession("\nTerminando la sesión…");
      case 1:
        (void)ctl_->Close();
        io_.out(
            fmt::format("\nConexión cerrada: {}\n", core::PrintableUTF8(link_->Err().Message())));
        (void)sig_.End();
        return {};
      case 2:
        (void)ctl_->Close();
        io_.out(
            fmt::format("\nLa sesión ha terminado: {}\n", core::PrintableUTF8(sig_.EndReason())));
        return {};
      case 3: {
        if (link_->Done().Fired()) continue;  // the link's end is reported as such
        (void)ctl_->Close();
        (void)sig_.End();
        core::Error err = core::ErrorOf(*senderErr.value);
        if (!err) err = core::Error("el envío terminó");
        return core::Fail(core::Wrap(err, "envío de la pantalla"));
      }
      case 4: {
        if (!line.value) {
          reading = false;
          continue;
        }
        bool quit = false;
        command(*line.value, quit);
        if (quit) return endSession("Terminando la sesión…");
        continue;
      }
      case 5: {
        // After a stall the next line comes a period from now, not once per missed period.
        nextTick += kStatusEvery;
        if (const auto now = core::SteadyClock::now(); nextTick <= now)
          nextTick = now + kStatusEvery;
        io_.out(statusLine(controlBanner(controlState(), peer_), sender_->Stats()));
        continue;
      }
    }
  }
}

void liveSession::release() {
  if (released_) return;
  released_ = true;
  // The session context first, so that every task winds down; then wait for them, since they
  // use the parts released next (the dispatcher asks the monitor sender for a new list).
  sessionCtx_.Cancel();
  stopGrantSender();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
  files_.reset();  // a file partly received goes with it
  pointer_.reset();
  pointerSrc_.reset();
  caps_.reset();
  monitors_.reset();
  if (ctl_) (void)ctl_->Close();
  if (cap_) (void)cap_->Close();
  if (link_) (void)link_->Close();
  if (const uint64_t n = sig_.DroppedSignals(); n > 0) {
    netLog(cfg_.verbose)(
        fmt::format("señalización: {} señales descartadas tras establecer el enlace", n));
  }
}

}  // namespace

core::Status runApproved(const core::Context& ctx, signal::Signal& sig, serviceState& state,
                         const agentConfig& cfg, const sessionIO& io, const approval& ok) {
  liveSession s(ctx, sig, state, cfg, io, ok);
  return s.run();
}

}  // namespace qd::agent
