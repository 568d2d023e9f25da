// The clipboard bridge: the watcher with its reference text, and the technician's texts.
#include "agent/clip_bridge.h"

#include <fmt/format.h>

#include <thread>

#include "core/select.h"
#include "core/utf8.h"

namespace qd::agent {
namespace {

// Counts code points rather than bytes, because i advances by whatever DecodeRune returns for each
// one: "añ" is three bytes but two characters.
size_t countChars(std::string_view s) {
  size_t n = 0;
  char32_t r;
  for (size_t i = 0; i < s.size(); i += core::DecodeRune(s, i, r)) ++n;
  return n;
}

}  // namespace

// seq_ is taken from sys_ after the move, which works because sys_ is declared first. Empty logf
// and out become no-ops so later calls need no test; an empty allowed stays empty, and active()
// checks for it.
clipBridge::clipBridge(input::Conn& conn, int maxPayload, AllowedFn allowed, core::LogFn logf,
                       core::TextSink out, std::unique_ptr<clipboard::Clipboard> sys)
    : sys_(std::move(sys)),
      seq_(sys_ ? clipboard::AsSequencer(*sys_) : nullptr),
      allowed_(std::move(allowed)),
      logf_(logf ? std::move(logf) : core::NopLogger()),
      out_(out ? std::move(out) : core::TextSink([](std::string_view) {})),
      sync_(input::NewClipSync(conn, maxPayload,
                               [this](std::string text) { received(std::move(text)); })) {}

clipBridge::~clipBridge() = default;

bool clipBridge::Available() const { return sys_ != nullptr; }

bool clipBridge::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_ && sys_;
}

// Disarming makes the next active poll() take the clipboard as its new reference, so text copied
// while sharing was off is not sent.
bool clipBridge::Toggle() {
  std::lock_guard lock(mu_);
  enabled_ = !enabled_;
  armed_ = false;
  return enabled_ && sys_;
}

bool clipBridge::active() const { return Enabled() && allowed_ && allowed_(); }

void clipBridge::Handle(std::span<const uint8_t> payload) { sync_->Handle(payload); }

void clipBridge::received(std::string text) {
  {
    std::lock_guard lock(mu_);
    // Stored before the wake is sent, so Run finds it. If the one-slot channel is already full,
    // the pending wake will pick up this newer text.
    incoming_ = std::move(text);
  }
  (void)incomingWake_.TrySend(true);
}

void clipBridge::fromOperator(std::string text) {
  if (text.empty() || !active()) return;
  {
    std::lock_guard lock(mu_);
    // Set before the clipboard is written: when poll() later reads the same text it equals last_,
    // and nothing goes back to the technician.
    last_ = text;
    armed_ = true;
  }
  if (auto st = sys_->Set(text); !st) {
    logf_(fmt::format("portapapeles: {}", st.error()));
    return;
  }
  if (seq_) {
    // Read after the write, so the next poll() sees an unchanged counter and skips reading the
    // text just placed there.
    uint32_t now = seq_->Seq();
    std::lock_guard lock(mu_);
    lastSeq_ = now;
  }
  out_(fmt::format(
      "Portapapeles: el técnico ha copiado un texto ({} caracteres) en su portapapeles.\n",
      countChars(text)));
}

void clipBridge::poll() {
  if (!active()) {
    std::lock_guard lock(mu_);
    armed_ = false;
    return;
  }
  uint32_t seq = 0;
  if (seq_) {
    // Read before Get(): if the clipboard changes in between, the older counter is stored and the
    // next tick reads again.
    seq = seq_->Seq();
    std::lock_guard lock(mu_);
    // An unchanged counter is no reason to skip while disarmed, since the reference text still has
    // to be taken.
    if (armed_ && seq == lastSeq_) return;
  }
  // The counter is stored only with a text actually read: after a failed read the next tick
  // reads again instead of taking the change as seen.
  auto text = sys_->Get();
  if (!text) return;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    if (seq_) lastSeq_ = seq;
    if (!armed_) {
      // What was copied before sharing became active is never sent.
      last_ = *text;
      armed_ = true;
      return;
    }
    // Empty text is not sent but still becomes the reference, so copying "a", then nothing, then
    // "a" again sends "a" twice.
    fresh = !text->empty() && *text != last_;
    last_ = *text;
  }
  if (fresh) sync_->Send(std::move(*text));
}

void clipBridge::Run(const core::Context& ctx) {
  // The jthread joins when Run returns, so ClipSync's loop has to end with the same ctx.
  std::jthread syncTask([this, ctx] { sync_->Run(ctx); });
  // An absolute deadline kept across iterations, so frequent wakes do not push the next look at
  // the clipboard back.
  core::TimePoint nextPoll = core::SteadyClock::now() + kClipPoll;
  for (;;) {
    core::EventCase done(ctx.Done());
    core::Chan<bool>::RecvCase wake(incomingWake_);
    core::TimerCase tick = core::TimerCase::At(nextPoll);
    switch (core::Select({&done, &wake, &tick})) {
      case 0:
        return;
      case 1: {
        std::optional<std::string> text;
        {
          std::lock_guard lock(mu_);
          // Swapping leaves incoming_ empty; a wake whose text was already taken finds nothing and
          // is ignored.
          text.swap(incoming_);
        }
        if (text) fromOperator(std::move(*text));
        break;
      }
      default:
        poll();
        nextPoll = core::SteadyClock::now() + kClipPoll;
        break;
    }
  }
}

std::unique_ptr<clipBridge> newClipBridge(input::Conn& conn, int maxPayload,
                                          clipBridge::AllowedFn allowed, core::LogFn logf,
                                          core::TextSink out) {
  return std::make_unique<clipBridge>(conn, maxPayload, std::move(allowed), std::move(logf),
                                      std::move(out), openSystemClipboard());
}

}  // namespace qd::agent
