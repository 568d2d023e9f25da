// Shared pieces of the video tests: a clock in virtual time, a reassembler of the video payloads
// as the technician's console would rebuild them, a recording link, and JPEG decoding.
#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/image.h"
#include "core/bytes.h"
#include "video/frame.h"
#include "video/loop_clock.h"
#include "video/sender.h"

namespace qd::video::vtest {

using core::TimePoint;
using namespace std::chrono_literals;

// Virtual time: whenever a waiter starts waiting for a time, the clock jumps there at once, first
// running any action scheduled before it. A streaming loop then runs its ticks, wake-ups and
// pacing waits as fast as the machine allows, always in the same order. An action must make the
// waiting loop ready (a wake-up, a cancellation): the clock moves only when a waiter subscribes.
class VirtualClock final : public LoopClock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Real() const override { return false; }
  void Subscribe(core::Waiter* w, TimePoint at) override {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (!actions_.empty() && actions_.begin()->first <= at) {
        now_ = std::max(now_, actions_.begin()->first);
        fn = std::move(actions_.begin()->second);
        actions_.erase(actions_.begin());
      } else {
        now_ = std::max(now_, at);
      }
    }
    if (fn) fn();
    w->Notify();
  }
  // Runs fn at that time, on the task that waits.
  void Schedule(TimePoint at, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    actions_.emplace(at, std::move(fn));
  }
  TimePoint Start() const { return start_; }

 private:
  const TimePoint start_ = TimePoint{} + std::chrono::hours(1);
  mutable std::mutex mu_;
  TimePoint now_ = start_;
  std::multimap<TimePoint, std::function<void()>> actions_;
};

// Rebuilds tiles from fragments in any order, and collects frame ends.
class Reassembler {
 public:
  struct Tile {
    tileHeader h;  // of the last fragment seen
    std::vector<std::optional<std::vector<uint8_t>>> frags;
    bool complete() const {
      for (auto& f : frags) {
        if (!f) return false;
      }
      return !frags.empty();
    }
    std::vector<uint8_t> bytes() const {
      std::vector<uint8_t> out;
      for (auto& f : frags) out.insert(out.end(), f->begin(), f->end());
      return out;
    }
  };
  struct End {
    uint32_t seq;
    int64_t captured;
    std::vector<uint16_t> tiles;
  };

  void Feed(std::span<const uint8_t> p) {
    ASSERT_FALSE(p.empty());
    if (p[0] == KindTileFragment) {
      ASSERT_GE(p.size(), 18u);
      tileHeader h;
      h.Seq = core::GetU32(&p[1]);
      h.Tile = core::GetU16(&p[5]);
      h.W = core::GetU16(&p[7]);
      h.H = core::GetU16(&p[9]);
      h.TileSize = core::GetU16(&p[11]);
      h.Frag = core::GetU16(&p[13]);
      h.Frags = core::GetU16(&p[15]);
      h.Scale = p[17];
      ASSERT_GE(h.Frags, 1);
      ASSERT_LT(h.Frag, h.Frags);
      Tile& t = tiles[{h.Seq, h.Tile}];
      if (t.frags.empty()) t.frags.resize(h.Frags);
      ASSERT_EQ(t.frags.size(), h.Frags) << "fragment count changed within a tile";
      ASSERT_FALSE(t.frags[h.Frag]) << "fragment twice";
      t.frags[h.Frag].emplace(p.begin() + 18, p.end());
      t.h = h;
      ++fragments;
    } else {
      ASSERT_EQ(p[0], KindFrameEnd);
      ASSERT_GE(p.size(), 15u);
      End e{core::GetU32(&p[1]), static_cast<int64_t>(core::GetU64(&p[5])), {}};
      const size_t m = core::GetU16(&p[13]);
      ASSERT_EQ(p.size(), 15 + 2 * m);
      for (size_t i = 0; i < m; ++i) e.tiles.push_back(core::GetU16(&p[15 + 2 * i]));
      ends.push_back(std::move(e));
    }
  }

  std::map<std::pair<uint32_t, uint16_t>, Tile> tiles;
  std::vector<End> ends;
  int fragments = 0;
};

// A link that keeps every payload; it can be told to fail from a given send on.
class RecordingConn final : public Conn {
 public:
  core::Status Send(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu);
    if (failFrom >= 0 && static_cast<int>(payloads.size()) >= failFrom) {
      ++refused;
      return core::Fail(ErrLinkDown);
    }
    if (p.size() > 1200) return core::Fail(core::Error("payload over 1200 bytes"));
    payloads.emplace_back(p.begin(), p.end());
    if (onSend) onSend(payloads.back());
    return {};
  }
  Reassembler Reassemble() {
    std::lock_guard lock(mu);
    Reassembler r;
    for (auto& p : payloads) r.Feed(p);
    return r;
  }
  inline static const core::Error ErrLinkDown{"link down"};
  std::mutex mu;
  std::vector<std::vector<uint8_t>> payloads;
  std::function<void(const std::vector<uint8_t>&)> onSend;
  int failFrom = -1;
  int refused = 0;
};

struct Decoded {
  int w = 0, h = 0;
  std::vector<uint8_t> rgba;
};

inline std::optional<Decoded> decodeJPEG(std::span<const uint8_t> jpeg) {
  tjhandle tj = tjInitDecompress();
  Decoded d;
  int subsamp = 0, colorspace = 0;
  auto* src = const_cast<unsigned char*>(jpeg.data());
  if (tjDecompressHeader3(tj, src, jpeg.size(), &d.w, &d.h, &subsamp, &colorspace) != 0) {
    tjDestroy(tj);
    return std::nullopt;
  }
  d.rgba.resize(static_cast<size_t>(d.w) * d.h * 4);
  const int rc = tjDecompress2(tj, src, jpeg.size(), d.rgba.data(), d.w, 0, d.h, TJPF_RGBA, 0);
  tjDestroy(tj);
  if (rc != 0) return std::nullopt;
  return d;
}

// Squared error of decoded tiles against the source, summed over R, G and B, as a PSNR.
struct ErrorSum {
  double se = 0;
  double samples = 0;
  // Adds a decoded tile against a view of the source; returns the tile's own PSNR.
  double add(const Decoded& d, const capture::RGBAView& src) {
    double tileSE = 0;
    for (int y = 0; y < d.h; ++y) {
      for (int x = 0; x < d.w; ++x) {
        for (int c = 0; c < 3; ++c) {
          const double e = double(d.rgba[(static_cast<size_t>(y) * d.w + x) * 4 + c]) -
                           double(src.Row(y)[4 * x + c]);
          tileSE += e * e;
        }
      }
    }
    se += tileSE;
    samples += 3.0 * d.w * d.h;
    return db(tileSE, 3.0 * d.w * d.h);
  }
  double psnr() const { return db(se, samples); }
  static double db(double se, double n) {
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 / (se / n));
  }
};

}  // namespace qd::video::vtest
