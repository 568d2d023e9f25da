// The tile encoder: change detection against the reference picture, the tile list, and the
// compression pool.
#include "video/encoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace qd::video {

const core::Error ErrPictureTooLarge("video: imagen demasiado grande para la rejilla de teselas");

namespace {
// Chroma at half resolution in both directions below kFullChromaFrom: a third less work than
// full chroma, and screen text stays legible because its edges live in luma. From it on, full
// chroma: on coloured text at quality 85 it gains about 5 dB of PSNR for a fifth more bytes,
// where a higher quality at half chroma gains under 1 dB.
constexpr int kFullChromaFrom = 80;
int subsampFor(int quality) { return quality >= kFullChromaFrom ? TJSAMP_444 : TJSAMP_420; }
constexpr int kMaxTiles = 65536;
constexpr int kMaxSide = 65535;
// Tiles a worker takes at a time: up to a band of a 4K picture for long rows in the halving pass,
// and no more halved tiles than fit in a processor's own cache until compressed.
constexpr int kMaxBatch = 32;
constexpr size_t kBatchBytes = size_t{512} << 10;
// Frames a tile stays unchanged before it is refined, and within which a tile that changes again
// is moving: a tile that changes again soon (typing, a video) would make its refinement wasted
// bytes. Six frames (240 ms at 25 per second) cover the gap between keystrokes of steady typing.
constexpr uint32_t kSettleFrames = 6;
// Tiles last sent halved come from motion over much of the screen, the worst picture to leave
// standing: they are refined after three frames, so that a whole 1920x1080 screen is refined
// within a second of the stop.
constexpr uint32_t kSettleHalvedFrames = 3;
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
  // Room for a batch of halved tiles side by side, for the worker's whole life; edge tiles use
  // the top-left corner of their place.
  capture::RGBA batch;
  core::Error err;  // first compression failure of the current frame
  ~Worker() {
    if (tj) tjDestroy(tj);
  }
};

Encoder::Encoder(EncoderConfig cfg, const core::Clock& clock) : cfg_(cfg), clock_(clock) {
  cfg_.defaults();
  const int hts = (cfg_.TileSize + 1) / 2;
  maxBatch_ =
      static_cast<int>(std::clamp<size_t>(kBatchBytes / (size_t{4} * hts * hts), 1, kMaxBatch));
  for (int i = 0; i < cfg_.Workers; ++i) {
    auto w = std::make_unique<Worker>();
    w->tj = tjInitCompress();
    w->batch = capture::RGBA(maxBatch_ * hts, hts);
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
    bufs_[t].Reserve(tjBufSize(r.w, r.h, TJSAMP_444));
  }
  {
    std::lock_guard lock(mu_);
    pending_.assign(n, 0);
  }
  list_.clear();
  list_.reserve(n);
  listed_.assign(n, 0);
  fresh_.assign(n, 0);
  rowDiff_.assign(tilesX_, 0);
  sentQ_.assign(n, 0);
  sentScale_.assign(n, 1);
  changedSeq_.assign(n, 0);
  stillBytes_.assign(n, 0);
  doubt_.assign(n, 0);
  refineAt_ = 0;
  work_.clear();
  work_.reserve(n);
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
      list_.push_back(static_cast<uint16_t>(t));
      listed_[t] = 1;
      fresh_[t] = 1;
    }
  }
}

core::Result<Frame> Encoder::EncodeScaled(const capture::RGBAView& pic, bool force, int quality,
                                          int scale, bool unchanged, Refinement refine) {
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
  // Beyond the longest settling every gap counts the same; the cap keeps the sum from racing.
  period_ += static_cast<uint32_t>(std::clamp(refine.Periods, 1, 1 << 16));
  for (uint16_t t : list_) listed_[t] = fresh_[t] = 0;
  list_.clear();

  if (force) {
    for (int t = 0; t < n; ++t) {
      list_.push_back(static_cast<uint16_t>(t));
      listed_[t] = 1;
      fresh_[t] = 1;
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
      if (std::exchange(lossReported_, false)) std::fill(doubt_.begin(), doubt_.end(), 1);
    }
    listRefresh(refine.Quality, start);
  }

  // A changed tile is compressed, at the motion quality when it also changed a few frames ago; a
  // tile listed again unchanged keeps its last bytes when they are at least as good as this
  // frame's.
  pic_ = pic;
  work_.clear();
  const int motion = refine.Quality > 0 && refine.Motion > 0 && !force
                         ? std::min(quality, refine.Motion)
                         : quality;
  auto moving = [&](uint16_t t) {
    return motion < quality && fresh_[t] && period_ - changedSeq_[t] < kSettleFrames;
  };
  for (uint16_t t : list_) {
    if (moving(t)) work_.push_back(t);
  }
  runPool(0, motion, scale);
  const size_t still = work_.size();
  for (uint16_t t : list_) {
    if (moving(t)) continue;
    if (fresh_[t] || sentQ_[t] == 0 || sentScale_[t] > scale || sentQ_[t] < quality) {
      work_.push_back(t);
    }
  }
  for (uint16_t t : list_) {
    if (fresh_[t]) changedSeq_[t] = period_;
  }
  runPool(still, quality, scale);
  int64_t used = 0;
  for (uint16_t t : list_) used += static_cast<int64_t>(bufs_[t].Len());
  const size_t listed = list_.size();
  if (refine.Quality > 0 && !force) {
    const size_t from = work_.size();
    listRefinement(refine, used);
    runPool(from, refine.Quality, 1);
    for (size_t i = from; i < work_.size(); ++i) {
      stillBytes_[work_[i]] = static_cast<uint32_t>(bufs_[work_[i]].Len());
    }
  }
  pic_ = {};
  core::Error err;
  for (auto& w : workers_) {
    if (w->err && !err) err = w->err;
    w->err = {};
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
  f.Refined = static_cast<int>(list_.size() - listed);
  f.tileData = bufs_;
  f.tileScale = sentScale_;
  f.tileSize = ts;
  for (uint16_t t : list_) f.Bytes += static_cast<int64_t>(bufs_[t].Len());
  f.RefineBytes = f.Bytes - used;
  lastEnc_ = start;
  haveLastEnc_ = true;
  f.EncodeDur = clock_.Now() - start;
  for (uint16_t t : list_) doubt_[t] = 0;
  if (err) return core::Fail(err);
  return f;
}

// The refresh steps of this frame: as many tiles as the time since the last frame takes of a
// pass over the grid per RefreshPeriod (or RefreshPerFrame), in rotation.
void Encoder::listRefresh(int stillQuality, core::TimePoint now) {
  const int n = TileCount();
  int64_t steps = 0;
  if (cfg_.RefreshPerFrame >= 1) {
    steps = cfg_.RefreshPerFrame;
  } else if (haveLastEnc_) {
    const double secs = std::chrono::duration<double>(now - lastEnc_).count();
    const double period = std::chrono::duration<double>(cfg_.RefreshPeriod).count();
    sweepAc_ += n * secs / period;
    const double k = std::trunc(sweepAc_);
    sweepAc_ -= k;
    steps = static_cast<int64_t>(std::min(k, static_cast<double>(n)));
  }
  if (n == 0 || steps <= 0) return;
  // Steps beyond one pass list nothing new; only the sweep position moves on.
  const int64_t listing = std::min<int64_t>(steps, n);
  for (int64_t i = 0; i < listing; ++i) {
    sweep_ = (sweep_ + 1) % n;
    if (!listed_[sweep_] && refreshWanted(sweep_, stillQuality)) {
      list_.push_back(static_cast<uint16_t>(sweep_));
      listed_[sweep_] = 1;
    }
  }
  sweep_ = static_cast<int>((sweep_ + (steps - listing)) % n);
}

// A tile whose last bytes are at the still quality and full resolution is what the console
// shows unless a payload was lost; such a tile costs nothing on a still screen, where each
// refresh would send it again (a quarter of the bytes while typing at 1280x720).
bool Encoder::refreshWanted(int t, int stillQuality) const {
  return stillQuality <= 0 || doubt_[t] || sentQ_[t] < stillQuality || sentScale_[t] != 1;
}

bool Encoder::Settled(int stillQuality) {
  if (!haveGrid_) return false;
  {
    std::lock_guard lock(mu_);
    if (lossReported_ || std::find(pending_.begin(), pending_.end(), 1) != pending_.end()) {
      return false;
    }
  }
  const int n = TileCount();
  for (int t = 0; t < n; ++t) {
    if (refreshWanted(t, stillQuality)) return false;
  }
  return true;
}

// Tiles unchanged for kSettleFrames (kSettleHalvedFrames when halved) whose last bytes are below
// the still quality or halved, from where the last search stopped, while the estimate of their size
// fits in what is left of the budget. The estimate is the tile's last refinement, or its last bytes
// grown by the quality and resolution it gains. A frame with room for half a budget takes one tile
// even over its estimate, so that no tile waits for ever.
void Encoder::listRefinement(const Refinement& refine, int64_t used) {
  int64_t spare = refine.Budget - used;
  const int n = TileCount();
  if (spare <= 0 || n == 0) return;
  bool roomy = 2 * spare >= refine.Budget;
  const int start = refineAt_;
  for (int k = 0; k < n; ++k) {
    const int t = (start + k) % n;
    const uint32_t settle = sentScale_[t] == 2 ? kSettleHalvedFrames : kSettleFrames;
    if (listed_[t] || sentQ_[t] == 0 || period_ - changedSeq_[t] < settle) continue;
    if (sentScale_[t] == 1 && sentQ_[t] >= refine.Quality) continue;
    int64_t est = stillBytes_[t];
    if (est == 0) {
      const double gain = 1 + std::max(0, refine.Quality - sentQ_[t]) / 20.0;
      est = static_cast<int64_t>(static_cast<double>(bufs_[t].Len()) * gain *
                                 (sentScale_[t] == 2 ? 3 : 1));
    }
    if (est > spare && !roomy) {
      refineAt_ = t;
      return;
    }
    list_.push_back(static_cast<uint16_t>(t));
    listed_[t] = 1;
    work_.push_back(static_cast<uint16_t>(t));
    spare -= est;
    roomy = false;
    refineAt_ = (t + 1) % n;
    if (spare <= 0) return;
  }
}

// Compresses work_ from the entry from on at this quality and scale, and records what each tile
// now holds. The calling task is worker 0; pool workers join when there is work for them.
void Encoder::runPool(size_t from, int quality, int scale) {
  if (from >= work_.size()) return;
  quality_ = quality;
  scale_ = scale;
  workFrom_ = from;
  next_.store(static_cast<uint32_t>(from), std::memory_order_relaxed);
  const size_t count = work_.size() - from;
  const size_t active = std::min(count, workers_.size());
  // At most a band, and about four batches per worker so that the last ones end close together.
  batch_ = std::clamp<size_t>(count / (4 * active), 1, std::min(maxBatch_, tilesX_));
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
  for (size_t i = from; i < work_.size(); ++i) {
    sentQ_[work_[i]] = static_cast<uint8_t>(quality);
    sentScale_[work_[i]] = static_cast<uint8_t>(scale);
  }
}

// A worker takes batch_ consecutive entries of the list at a time (a band of tiles on a complete
// frame). It first prepares the whole batch, then compresses it: at scale 2 each run of adjacent
// tiles of a band is halved as one rectangle, its rows long sequential reads of the picture, into
// the worker's batch picture, which stays in the cache until TurboJPEG reads it; changed tiles are
// copied into the reference on the way.
void Encoder::compressShare(Worker& w) {
  const size_t n = work_.size();
  const size_t k = batch_;
  for (;;) {
    const size_t from = next_.fetch_add(k, std::memory_order_relaxed);
    if (from >= n) return;
    const size_t to = std::min(from + k, n);
    prepareBatch(w, from, to);
    for (size_t i = from; i < to; ++i) compressTile(w, i - from, work_[i]);
  }
}

void Encoder::prepareBatch(Worker& w, size_t from, size_t to) {
  if (scale_ != 2) {
    // At full size the tile is compressed straight from the picture, which this copy has just
    // brought into the cache.
    for (size_t i = from; i < to; ++i) {
      const int t = work_[i];
      if (!fresh_[t]) continue;
      const Rect r = tileRect(t);
      copyAround(pic_.SubImage(r.x, r.y, r.w, r.h), prev_.At(r.x, r.y), prev_.Stride());
    }
    return;
  }
  const int hts = (cfg_.TileSize + 1) / 2;
  size_t i = from;
  while (i < to) {
    // A run: tiles next to each other in one band, all changed or all unchanged. Tiles of an odd
    // size are halved one by one, since a wider rectangle would mix two tiles' pixels.
    const int t0 = work_[i];
    size_t j = i + 1;
    if (cfg_.TileSize % 2 == 0) {
      while (j < to && work_[j] == work_[j - 1] + 1 && work_[j] / tilesX_ == t0 / tilesX_ &&
             fresh_[work_[j]] == fresh_[t0]) {
        ++j;
      }
    }
    const Rect first = tileRect(t0);
    const Rect last = tileRect(work_[j - 1]);
    const int width = last.x + last.w - first.x;
    uint8_t* dst = w.batch.At(static_cast<int>(i - from) * hts, 0);
    if (fresh_[t0]) {
      downscale2CopyTo(pic_.SubImage(first.x, first.y, width, first.h), dst, w.batch.Stride(),
                       prev_.At(first.x, first.y), prev_.Stride());
    } else {
      downscale2To(prev_.SubImage(first.x, first.y, width, first.h), dst, w.batch.Stride());
    }
    i = j;
  }
}

void Encoder::compressTile(Worker& w, size_t slot, int t) {
  const Rect r = tileRect(t);
  capture::RGBAView src;
  if (scale_ == 2) {
    const int hts = (cfg_.TileSize + 1) / 2;
    src = w.batch.SubImage(static_cast<int>(slot) * hts, 0, (r.w + 1) / 2, (r.h + 1) / 2);
  } else {
    src = (fresh_[t] ? pic_ : prev_.View()).SubImage(r.x, r.y, r.w, r.h);
  }
  flushBuffer& buf = bufs_[t];
  buf.Reset();
  unsigned char* out = buf.Data();
  unsigned long size = buf.Cap();
  if (w.tj == nullptr) {
    if (!w.err) w.err = core::Error("video: no se pudo iniciar el compresor JPEG");
    return;
  }
  if (tjCompress2(w.tj, src.Pix, src.W, src.Stride, src.H, TJPF_RGBA, &out, &size,
                  subsampFor(quality_), quality_, TJFLAG_NOREALLOC) != 0) {
    if (!w.err) w.err = core::Errorf("video: compresión JPEG fallida: {}", tjGetErrorStr2(w.tj));
    return;
  }
  buf.SetLen(size);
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

void Encoder::MarkLoss() {
  std::lock_guard lock(mu_);
  lossReported_ = true;
}

}  // namespace qd::video
