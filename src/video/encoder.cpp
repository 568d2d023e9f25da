// The tile encoder: change detection against the reference picture, the tile list, and the
// compression pool.
#include "video/encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace qd::video {

const core::Error ErrPictureTooLarge("video: imagen demasiado grande para la rejilla de teselas");

namespace {
// Chroma at half resolution in both directions: a third less work than full chroma, and
// screen text stays legible because its edges live in luma.
constexpr int kSubsamp = TJSAMP_420;
constexpr int kMaxTiles = 65536;
constexpr int kMaxSide = 65535;
}  // namespace

void EncoderConfig::defaults() {
  if (TileSize <= 0) TileSize = 128;
  if (Workers <= 0) {
    Workers = static_cast<int>(std::thread::hardware_concurrency());
    Workers = std::clamp(Workers, 1, 8);
  }
  if (RefreshPeriod <= core::Duration::zero()) RefreshPeriod = std::chrono::seconds(10);
}

struct Encoder::Worker {
  tjhandle tj = nullptr;
  capture::RGBA scratch;
  core::Error err;  // first compression failure of the current frame
  ~Worker() {
    if (tj) tjDestroy(tj);
  }
};

Encoder::Encoder(EncoderConfig cfg, const core::Clock& clock) : cfg_(cfg), clock_(clock) {
  cfg_.defaults();
  for (int i = 0; i < cfg_.Workers; ++i) {
    auto w = std::make_unique<Worker>();
    w->tj = tjInitCompress();
    w->scratch = capture::RGBA((cfg_.TileSize + 1) / 2, (cfg_.TileSize + 1) / 2);
    workers_.push_back(std::move(w));
  }
  for (size_t i = 1; i < workers_.size(); ++i) {
    threads_.emplace_back([this, i](std::stop_token st) { workerLoop(i, st); });
  }
}

Encoder::~Encoder() {
  {
    std::lock_guard lock(poolMu_);
    stop_ = true;
  }
  poolCv_.notify_all();
  threads_.clear();  // joins
}

std::unique_ptr<Encoder> NewEncoder(EncoderConfig cfg, const core::Clock& clock) {
  return std::make_unique<Encoder>(cfg, clock);
}

Encoder::Rect Encoder::tileRect(int t) const {
  const int ts = cfg_.TileSize;
  const int x = (t % tilesX_) * ts;
  const int y = (t / tilesX_) * ts;
  return {x, y, std::min(ts, prev_.W() - x), std::min(ts, prev_.H() - y)};
}

void Encoder::newGrid(int w, int h) {
  prev_ = capture::RGBA(w, h);
  haveGrid_ = true;
  const int ts = cfg_.TileSize;
  tilesX_ = (w + ts - 1) / ts;
  tilesY_ = (h + ts - 1) / ts;
  const int n = tilesX_ * tilesY_;
  bufs_ = std::vector<flushBuffer>(n);
  // Room for the worst case of each tile, so that the compressor never reallocates.
  for (int t = 0; t < n; ++t) {
    const Rect r = tileRect(t);
    bufs_[t].Reserve(tjBufSize(r.w, r.h, kSubsamp));
  }
  {
    std::lock_guard lock(mu_);
    pending_.assign(n, 0);
  }
  list_.clear();
  list_.reserve(n);
  listed_.assign(n, 0);
  rowDiff_.assign(tilesX_, 0);
}

void Encoder::copyTile(const capture::RGBAView& pic, int t) {
  const Rect r = tileRect(t);
  const size_t bytes = 4 * static_cast<size_t>(r.w);
  for (int y = r.y; y < r.y + r.h; ++y) {
    std::memcpy(prev_.At(r.x, y), pic.Row(y) + 4 * static_cast<ptrdiff_t>(r.x), bytes);
  }
}

// Finds the changed tiles band by band. Runs of adjacent tiles not yet known to differ are
// compared as one span of the row, so an unchanged picture costs one comparison per row; a run
// that differs is split to find its changed tiles. The result is the set of tiles having at
// least one differing row, as if each tile were compared row by row on its own.
void Encoder::detectChanges(const capture::RGBAView& pic) {
  const int ts = cfg_.TileSize;
  for (int ty = 0; ty < tilesY_; ++ty) {
    std::fill(rowDiff_.begin(), rowDiff_.end(), 0);
    int open = tilesX_;  // tiles of the band not yet found changed
    const int y0 = ty * ts;
    const int y1 = std::min(y0 + ts, pic.H);
    for (int y = y0; y < y1 && open > 0; ++y) {
      const uint8_t* a = pic.Row(y);
      const uint8_t* b = prev_.Row(y);
      int tx = 0;
      while (tx < tilesX_) {
        if (rowDiff_[tx]) {
          ++tx;
          continue;
        }
        int end = tx;
        while (end < tilesX_ && !rowDiff_[end]) ++end;
        const size_t from = 4 * static_cast<size_t>(tx) * ts;
        const size_t to = 4 * std::min(static_cast<size_t>(end) * ts, static_cast<size_t>(pic.W));
        if (std::memcmp(a + from, b + from, to - from) != 0) {
          for (int c = tx; c < end; ++c) {
            const size_t f = 4 * static_cast<size_t>(c) * ts;
            const size_t l =
                4 * std::min(static_cast<size_t>(c + 1) * ts, static_cast<size_t>(pic.W));
            if (std::memcmp(a + f, b + f, l - f) != 0) {
              rowDiff_[c] = 1;
              --open;
            }
          }
        }
        tx = end;
      }
    }
    for (int tx = 0; tx < tilesX_; ++tx) {
      if (!rowDiff_[tx]) continue;
      const int t = ty * tilesX_ + tx;
      copyTile(pic, t);
      list_.push_back(static_cast<uint16_t>(t));
      listed_[t] = 1;
    }
  }
}

core::Result<Frame> Encoder::EncodeScaled(const capture::RGBAView& pic, bool force, int quality,
                                          int scale, bool unchanged) {
  if (scale != 2) scale = 1;
  const auto captured = std::chrono::system_clock::now();
  const core::TimePoint start = clock_.Now();
  const int ts = cfg_.TileSize;
  if (pic.W > kMaxSide || pic.H > kMaxSide ||
      static_cast<int64_t>((pic.W + ts - 1) / ts) * ((pic.H + ts - 1) / ts) > kMaxTiles) {
    return core::Fail(ErrPictureTooLarge);
  }
  if (!haveGrid_ || prev_.W() != pic.W || prev_.H() != pic.H) {
    newGrid(pic.W, pic.H);
    force = true;
  }
  const int n = TileCount();
  ++seq_;
  for (uint16_t t : list_) listed_[t] = 0;
  list_.clear();

  if (force) {
    for (int y = 0; y < pic.H; ++y) {
      std::memcpy(prev_.Row(y), pic.Row(y), 4 * static_cast<size_t>(pic.W));
    }
    for (int t = 0; t < n; ++t) {
      list_.push_back(static_cast<uint16_t>(t));
      listed_[t] = 1;
    }
  } else if (!unchanged) {
    detectChanges(pic);
  }
  const int changed = static_cast<int>(list_.size());

  if (!force) {
    {
      std::lock_guard lock(mu_);
      for (int j = 0; j < n; ++j) {
        if (!pending_[j]) continue;
        pending_[j] = 0;
        if (!listed_[j]) {
          list_.push_back(static_cast<uint16_t>(j));
          listed_[j] = 1;
        }
      }
    }
    int64_t steps = 0;
    if (cfg_.RefreshPerFrame >= 1) {
      steps = cfg_.RefreshPerFrame;
    } else if (haveLastEnc_) {
      const double secs = std::chrono::duration<double>(start - lastEnc_).count();
      const double period = std::chrono::duration<double>(cfg_.RefreshPeriod).count();
      sweepAc_ += n * secs / period;
      const double k = std::trunc(sweepAc_);
      sweepAc_ -= k;
      steps = static_cast<int64_t>(std::min(k, static_cast<double>(n)));
    }
    if (n > 0 && steps > 0) {
      // Steps beyond one pass list nothing new; only the sweep position moves on.
      const int64_t listing = std::min<int64_t>(steps, n);
      for (int64_t i = 0; i < listing; ++i) {
        sweep_ = (sweep_ + 1) % n;
        if (!listed_[sweep_]) {
          list_.push_back(static_cast<uint16_t>(sweep_));
          listed_[sweep_] = 1;
        }
      }
      sweep_ = static_cast<int>((sweep_ + (steps - listing)) % n);
    }
  }

  // Compression: the calling task is worker 0; pool workers join when there is work for them.
  core::Error err;
  if (!list_.empty()) {
    quality_ = quality;
    scale_ = scale;
    next_.store(0, std::memory_order_relaxed);
    const size_t active = std::min(list_.size(), workers_.size());
    if (active > 1) {
      {
        std::lock_guard lock(poolMu_);
        active_ = active;
        running_ = active - 1;
        ++gen_;
      }
      poolCv_.notify_all();
    }
    compressShare(*workers_[0]);
    if (active > 1) {
      std::unique_lock lock(poolMu_);
      doneCv_.wait(lock, [&] { return running_ == 0; });
    }
    for (auto& w : workers_) {
      if (w->err && !err) err = w->err;
      w->err = {};
    }
  }

  Frame f;
  f.Seq = seq_;
  f.W = pic.W;
  f.H = pic.H;
  f.Captured = captured;
  f.Tiles = list_;
  f.Changed = changed;
  f.Quality = quality;
  f.Scale = scale;
  f.tileData = bufs_;
  f.tileSize = ts;
  for (uint16_t t : list_) f.Bytes += static_cast<int64_t>(bufs_[t].Len());
  lastEnc_ = start;
  haveLastEnc_ = true;
  f.EncodeDur = clock_.Now() - start;
  if (err) return core::Fail(err);
  return f;
}

void Encoder::compressShare(Worker& w) {
  const size_t n = list_.size();
  for (;;) {
    const size_t p = next_.fetch_add(1, std::memory_order_relaxed);
    if (p >= n) return;
    const int t = list_[p];
    const Rect r = tileRect(t);
    capture::RGBAView src = prev_.SubImage(r.x, r.y, r.w, r.h);
    if (scale_ == 2) {
      // One half-tile scratch per worker for its whole life; edge tiles use its top-left corner.
      downscale2To(src, w.scratch.Pix(), w.scratch.Stride());
      src = w.scratch.SubImage(0, 0, (src.W + 1) / 2, (src.H + 1) / 2);
    }
    flushBuffer& buf = bufs_[t];
    buf.Reset();
    unsigned char* out = buf.Data();
    unsigned long size = buf.Cap();
    if (w.tj == nullptr) {
      if (!w.err) w.err = core::Error("video: no se pudo iniciar el compresor JPEG");
      continue;
    }
    if (tjCompress2(w.tj, src.Pix, src.W, src.Stride, src.H, TJPF_RGBA, &out, &size, kSubsamp,
                    quality_, TJFLAG_NOREALLOC) != 0) {
      if (!w.err) w.err = core::Errorf("video: compresión JPEG fallida: {}", tjGetErrorStr2(w.tj));
      continue;
    }
    buf.SetLen(size);
  }
}

void Encoder::workerLoop(size_t index, std::stop_token) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(poolMu_);
      poolCv_.wait(lock, [&] { return stop_ || gen_ != seen; });
      if (stop_) return;
      seen = gen_;
      if (index >= active_) continue;
    }
    compressShare(*workers_[index]);
    {
      std::lock_guard lock(poolMu_);
      if (--running_ == 0) doneCv_.notify_one();
    }
  }
}

template <class List>
void Encoder::requestTiles(const List& tiles) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < tiles.size(); ++i) {
    const size_t t = tiles[i];
    if (t < pending_.size()) pending_[t] = 1;
  }
}

void Encoder::RequestTiles(std::span<const uint16_t> tiles) { requestTiles(tiles); }
void Encoder::RequestTiles(const TileList& tiles) { requestTiles(tiles); }

capture::RGBA& downscale2(capture::RGBA& scratch, const capture::RGBAView& src) {
  const int w = (src.W + 1) / 2;
  const int h = (src.H + 1) / 2;
  if (scratch.Pix() == nullptr || scratch.W() != w || scratch.H() != h) {
    scratch = capture::RGBA(w, h);
  }
  downscale2To(src, scratch.Pix(), scratch.Stride());
  return scratch;
}

namespace {
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Whole 2×2 blocks of one output row. Each pixel is averaged as one 32-bit word: bytes 0 and 2,
// then 1 and 3, sit in 16-bit lanes where four samples plus the rounding add cannot overflow.
// Three times faster than a loop per channel, which the compiler does not vectorise.
void downscaleRow(const uint8_t* r0, const uint8_t* r1, uint8_t* d, int pairs) {
  constexpr uint32_t kLanes = 0x00FF00FF;
  constexpr uint32_t kRound = 0x00020002;
  constexpr uint32_t kOpaque =
      std::endian::native == std::endian::little ? 0xFF000000u : 0x000000FFu;
  for (int x = 0; x < pairs; ++x) {
    const uint32_t p0 = load32(r0 + 8 * x), p1 = load32(r0 + 8 * x + 4);
    const uint32_t p2 = load32(r1 + 8 * x), p3 = load32(r1 + 8 * x + 4);
    const uint32_t lo = (p0 & kLanes) + (p1 & kLanes) + (p2 & kLanes) + (p3 & kLanes) + kRound;
    const uint32_t hi = ((p0 >> 8) & kLanes) + ((p1 >> 8) & kLanes) + ((p2 >> 8) & kLanes) +
                        ((p3 >> 8) & kLanes) + kRound;
    const uint32_t out = ((lo >> 2) & kLanes) | (((hi >> 2) & kLanes) << 8) | kOpaque;
    std::memcpy(d + 4 * x, &out, 4);
  }
}
}  // namespace

void downscale2To(const capture::RGBAView& src, uint8_t* dst, int dstStride) {
  const int w = (src.W + 1) / 2;
  const int h = (src.H + 1) / 2;
  const int pairs = src.W / 2;  // output columns with two source columns
  for (int y = 0; y < h; ++y) {
    const uint8_t* r0 = src.Row(2 * y);
    const uint8_t* r1 = src.Row(2 * y + 1 < src.H ? 2 * y + 1 : 2 * y);
    uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dstStride;
    // The odd last column (a duplicated sample) is done apart.
    downscaleRow(r0, r1, d, pairs);
    if (pairs < w) {
      const uint8_t* a = r0 + 8 * pairs;
      const uint8_t* b = r1 + 8 * pairs;
      uint8_t* o = d + 4 * pairs;
      for (int k = 0; k < 3; ++k) o[k] = static_cast<uint8_t>((2 * a[k] + 2 * b[k] + 2) >> 2);
      o[3] = 255;
    }
  }
}

}  // namespace qd::video
