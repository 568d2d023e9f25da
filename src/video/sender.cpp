// The streaming loop, control payloads and statistics.
#include "video/sender.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/select.h"

namespace qd::video {

namespace {
// The highest quality of tiles in motion; they are refined once they stand still.
constexpr int kMotionQuality = 35;

StreamConfig withDefaults(StreamConfig cfg) {
  cfg.defaults();
  return cfg;
}
}  // namespace

Sender::Sender(capture::Capturer& cap, Conn& conn, StreamConfig cfg, LoopClock& clock)
    : cfg_(withDefaults(std::move(cfg))),
      cap_(cap),
      hint_(capture::AsChangeHint(&cap)),
      events_(capture::AsChangeEvents(&cap)),
      conn_(conn),
      clock_(clock),
      enc_(NewEncoder(cfg_.Encoder, clock)),
      rc_(cfg_) {
  if (events_ != nullptr && !events_->Announces()) events_ = nullptr;
  stats_.Backend = cap_.Name();
}

std::unique_ptr<Sender> NewSender(capture::Capturer& cap, Conn& conn, StreamConfig cfg,
                                  LoopClock& clock) {
  return std::make_unique<Sender>(cap, conn, std::move(cfg), clock);
}

struct Sender::loopState {
  explicit loopState(LoopClock& clock) : pace(clock) {}
  core::Duration interval{};
  core::Duration wakeGap{};
  int64_t unavailableAfter = 0;
  core::TimePoint nextTick{};
  pacer pace;
  int64_t failures = 0;
  std::optional<core::TimePoint> lastAttempt;
  std::optional<core::TimePoint> lastFrame;
};

core::Status Sender::Run(const core::Context& ctx) {
  using std::chrono::nanoseconds;
  loopState l(clock_);
  l.interval = std::chrono::duration_cast<core::Duration>(nanoseconds(1'000'000'000LL / cfg_.FPS));
  l.wakeGap = l.interval * 3 / 4;
  l.unavailableAfter = 2 * static_cast<int64_t>(cfg_.FPS);
  l.nextTick = clock_.Now() + l.interval;
  {
    std::lock_guard lock(mu_);
    winStart_ = clock_.Now();
  }

  for (;;) {
    if (!waitTurn(ctx, l)) return core::Fail(ctx.Err());
    // What asked for this capture is answered by it; whatever comes from now on asks again.
    bool v = false;
    (void)poke_.TryRecv(v);
    if (events_ != nullptr) (void)events_->Changes().TryRecv(v);
    const core::TimePoint now = clock_.Now();
    l.lastAttempt = now;
    core::Result<const capture::RGBA*> pic = cap_.Capture();
    if (!pic) {
      ++l.failures;
      std::lock_guard lock(mu_);
      ++stats_.CaptureErrs;
      stats_.ScreenUnavailable = l.failures > l.unavailableAfter;
      stats_.LastCaptureErr = pic.error().Message();
      continue;
    }
    if (l.failures > 0) {
      {
        std::lock_guard lock(mu_);
        stats_.ScreenUnavailable = false;
      }
      keyReq_.store(true);  // the first frame after a gap is complete
    }
    if (core::Status st = sendFrame(ctx, l, **pic, now); !st) return st;
    l.failures = 0;
  }
}

bool Sender::still(const loopState& l) {
  return events_ != nullptr && l.lastAttempt && l.failures == 0 && !keyReq_.load() &&
         shared_.load() == 0 && rc_.atRest() && enc_->Settled(cfg_.MaxQuality);
}

bool Sender::waitTurn(const core::Context& ctx, loopState& l) {
  for (;;) {
    if (still(l)) {
      core::EventCase done(ctx.Done());
      core::Chan<bool>::RecvCase woken(wake_);
      core::Chan<bool>::RecvCase poked(poke_);
      core::Chan<bool>::RecvCase drawn(events_->Changes());
      DeadlineCase look(clock_, *l.lastAttempt + events_->LookEvery());
      if (core::Select({&done, &woken, &poked, &drawn, &look}) == 0) return false;
      // Back to the frame rate: no sooner than a period after the last capture.
      l.nextTick = std::max(clock_.Now(), *l.lastAttempt + l.interval);
    }
    core::EventCase done(ctx.Done());
    DeadlineCase tick(clock_, l.nextTick);
    core::Chan<bool>::RecvCase woken(wake_);
    const size_t which = core::Select({&done, &tick, &woken});
    const core::TimePoint now = clock_.Now();
    if (which == 0) return false;
    if (which == 1) {
      // Like a ticker that holds one tick: a late loop gets one tick at once, then the grid.
      l.nextTick += l.interval;
      if (l.nextTick <= now) l.nextTick += l.interval * ((now - l.nextTick) / l.interval + 1);
    } else {
      if (l.lastAttempt && now - *l.lastAttempt < l.wakeGap) continue;
      l.nextTick = now + l.interval;
    }
    // Screen unavailable: about two attempts a second instead of one per tick.
    if (l.failures > l.unavailableAfter && l.lastAttempt &&
        now - *l.lastAttempt < std::chrono::milliseconds(500)) {
      continue;
    }
    return true;
  }
}

core::Status Sender::sendFrame(const core::Context& ctx, loopState& l, const capture::RGBA& pic,
                               core::TimePoint at) {
  const bool force = keyReq_.exchange(false);
  // Every successful capture reaches the encoder, so "unchanged since the capturer's last
  // picture" is "unchanged since the last picture encoded".
  const bool unchanged = hint_ != nullptr && hint_->UnchangedSinceLast();
  // Tiles that stopped changing are raised to the still-screen quality with what the frame
  // leaves unused of its share of the bitrate; tiles in motion go at a lower quality meanwhile.
  Refinement refine{.Quality = cfg_.MaxQuality,
                    .Budget = static_cast<int64_t>(0.9 * rc_.bitrate() / 8 / cfg_.FPS),
                    .Motion = kMotionQuality};
  if (l.lastFrame) {
    const int64_t periods = (at - *l.lastFrame + l.interval / 2) / l.interval;
    refine.Periods = static_cast<int>(std::clamp<int64_t>(periods, 1, 1 << 16));
  }
  l.lastFrame = at;
  core::Result<Frame> frame =
      enc_->EncodeScaled(pic.View(), force, rc_.quality(), rc_.currentScale(), unchanged, refine);
  if (!frame) return core::Fail(frame.error());
  const double ms =
      static_cast<double>(
          std::chrono::duration_cast<std::chrono::microseconds>(clock_.Now() - at).count()) /
      1000;
  {
    std::lock_guard lock(mu_);
    stats_.Width = frame->W;
    stats_.Height = frame->H;
  }
  const double rate = 1.2 * rc_.bitrate();
  core::Status sent = frame->Packetize(
      cfg_.MaxPayload,
      [&](std::span<const uint8_t> p) -> core::Status {
        if (core::Status s = l.pace.wait(ctx, p.size(), rate); !s) return s;
        if (core::Status s = conn_.Send(p); !s) return s;
        if (ctx.IsDone()) return core::Fail(ctx.Err());
        return {};
      },
      payload_);
  if (!sent) {
    if (ctx.IsDone()) return core::Fail(ctx.Err());
    return sent;
  }
  // Refinement only fills the unused budget, so the quality follows the changed tiles alone.
  // Back at full resolution no complete frame is needed: the tiles last sent halved are refined
  // as soon as they stand still, and the others go at full resolution when they change.
  (void)rc_.afterFrame(frame->Bytes - frame->RefineBytes + shared_.exchange(0));
  record(*frame, ms);
  return {};
}

void Sender::record(const Frame& f, double ms) {
  const int tiles = enc_->TileCount();
  std::lock_guard lock(mu_);
  ++stats_.Frames;
  stats_.Bytes += static_cast<uint64_t>(f.Bytes);
  stats_.Width = f.W;
  stats_.Height = f.H;
  stats_.EncodeMs = stats_.EncodeMs == 0 ? ms : 0.9 * stats_.EncodeMs + 0.1 * ms;
  if (tiles > 0) stats_.ChangedPct = 100.0 * f.Changed / tiles;
  ++winFrames_;
  winBytes_ += f.Bytes;
  const core::TimePoint now = clock_.Now();
  const double s = std::chrono::duration<double>(now - winStart_).count();
  if (s >= 1) {
    stats_.FPS = static_cast<double>(winFrames_) / s;
    stats_.Kbps = 8.0 * static_cast<double>(winBytes_) / 1000 / s;
    winFrames_ = 0;
    winBytes_ = 0;
    winStart_ = now;
  }
}

SenderStats Sender::Stats() {
  std::lock_guard lock(mu_);
  SenderStats s = stats_;
  // A loop asleep over a still screen records no frame: its rate is what the window saw so far.
  if (const double secs = std::chrono::duration<double>(clock_.Now() - winStart_).count();
      secs >= 2) {
    s.FPS = static_cast<double>(winFrames_) / secs;
  }
  s.Quality = rc_.quality();
  s.Scale = rc_.currentScale();
  s.TargetKbps = rc_.bitrate() / 1000;
  return s;
}

void Sender::HandleControl(std::span<const uint8_t> payload) {
  if (payload.empty()) return;
  switch (payload[0]) {
    case KindFeedback:
      if (auto fb = parseFeedback(payload)) {
        rc_.onFeedback(*fb);
        if (fb->Lost > 0) {
          enc_->MarkLoss();
          resume();
        }
      }
      break;
    case KindKeyFrameRequest:
      keyReq_.store(true);
      resume();
      break;
    case KindTileRequest:
      if (auto tiles = parseTileList(payload)) {
        enc_->RequestTiles(*tiles);
        resume();
      }
      break;
    default:
      break;
  }
}

void Sender::Wake() { (void)wake_.TrySend(true); }

void Sender::Spent(size_t n) {
  if (n > 0 && shared_.fetch_add(static_cast<int64_t>(n)) == 0) resume();
}

}  // namespace qd::video
