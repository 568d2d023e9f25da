// The tile encoder: divides each picture into a fixed grid, lists the tiles that changed since
// they were last sent, the tiles the technician asked for, a slow rolling refresh and the settled
// tiles to refine, and compresses the listed tiles as separate baseline JPEG images on a pool of
// workers (an unchanged tile listed again may resend its last bytes).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "capture/image.h"
#include "core/clock.h"
#include "core/error.h"
#include "video/downscale.h"
#include "video/frame.h"
#include "video/proto.h"

namespace qd::video {

struct EncoderConfig {
  int TileSize = 0;                // pixels; default 128
  int Workers = 0;                 // default: logical processors, at most 8
  core::Duration RefreshPeriod{};  // one pass over every tile; default 10 s
  int RefreshPerFrame = 0;         // fixed refresh steps per frame; 0 or less: from RefreshPeriod

  // Replaces every value of zero or less by its default (RefreshPerFrame has none).
  void defaults();
};

// Re-sending, at a better quality, tiles that stopped changing after they were last sent at a
// lower quality or at half resolution. Quality 0 turns it off.
struct Refinement {
  int Quality = 0;     // the still-screen quality the tiles are raised to, at full resolution
  int64_t Budget = 0;  // bytes the whole frame may use; refinement takes what is left of it
  // With Quality set, a tile that changes again within the frames a tile takes to settle is
  // moving, and is compressed at no more than this quality (0: the frame's quality), since it
  // is refined once it stands still.
  int Motion = 0;
  // Frame periods since the previous frame (1 or less: one). A loop that slept over a still
  // screen passes the periods it slept, so that settling counts time rather than frames sent.
  int Periods = 1;
};

// A picture too large for the wire format (a side over 65535 pixels or over 65536 tiles).
extern const core::Error ErrPictureTooLarge;

// EncodeScaled is called by one task at a time (the sender's); RequestTiles may be called from
// any task at any time. The pool's workers, each with its own compressor handle and scratch
// pictures, live as long as the encoder; they read the picture being encoded, the reference
// picture and the tile list, and each writes only the buffers and reference pixels of the tiles
// it took.
class Encoder {
 public:
  explicit Encoder(EncoderConfig cfg, const core::Clock& clock = core::SystemClock());
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Encodes the picture (bounds from (0, 0)). force asks for every tile; quality is the JPEG
  // quality 1 … 100; scale 2 halves the resolution, any other value means 1. The first picture
  // and every change of picture size start a new grid and are complete frames. The Frame shares
  // storage with the encoder until the next call. unchanged is the caller's word that pic holds
  // the very pixels of the last picture encoded (a capturer's ChangeHint): the comparison is then
  // skipped, while requested tiles and the refresh go as usual; a forced frame or a new grid
  // ignores it.
  //
  // A tile listed again without changing (a request or the refresh) is sent with the bytes it
  // was last sent with when they are at least this quality and resolution, without compressing
  // it again. With refine.Quality set, the refresh passes over tiles whose last bytes are at that
  // quality and full resolution, unless a loss was reported (MarkLoss) since they were sent. After
  // the listed tiles, refine adds tiles unchanged for a few frames whose last bytes are below
  // refine.Quality or at half resolution, at that quality and full resolution, as many as the
  // estimate of their size lets fit in what the frame leaves of refine.Budget.
  core::Result<Frame> EncodeScaled(const capture::RGBAView& pic, bool force, int quality, int scale,
                                   bool unchanged = false, Refinement refine = {});

  // Marks tiles to be sent with the next frame that is not forced; indices beyond the grid (all
  // of them before the first frame) are ignored.
  void RequestTiles(std::span<const uint16_t> tiles);
  void RequestTiles(const TileList& tiles);
  // The console reported lost payloads: any tile sent so far may be missing there, so the refresh
  // resends every tile on its next pass. Any task, any time.
  void MarkLoss();

  // True when a frame of an unchanged picture would list nothing: no tile asked for, no loss
  // reported, and every tile's last bytes at stillQuality (the refinement's quality) and full
  // resolution, so that neither the refresh nor refinement has anything to send. Same task as
  // EncodeScaled.
  bool Settled(int stillQuality);

  int TileSize() const { return cfg_.TileSize; }
  // Tiles of the current grid (0 before the first frame). Same task as EncodeScaled.
  int TileCount() const { return tilesX_ * tilesY_; }

 private:
  struct Worker;
  struct Rect {
    int x, y, w, h;
  };
  Rect tileRect(int t) const;
  void newGrid(int w, int h);
  void detectChanges(const capture::RGBAView& pic);
  void listRefresh(int stillQuality, core::TimePoint now);
  bool refreshWanted(int t, int stillQuality) const;
  void listRefinement(const Refinement& refine, int64_t used);
  void runPool(size_t from, int quality, int scale);
  void compressShare(Worker& w);
  void prepareBatch(Worker& w, size_t from, size_t to);
  void compressTile(Worker& w, size_t slot, int t);
  void workerLoop(size_t index, std::stop_token st);
  template <class List>
  void requestTiles(const List& tiles);

  EncoderConfig cfg_;
  const core::Clock& clock_;
  capture::RGBA prev_;
  bool haveGrid_ = false;
  int tilesX_ = 0;
  int tilesY_ = 0;
  uint32_t seq_ = 0;
  uint32_t period_ = 0;  // frame periods so far, the measure of changedSeq_
  int sweep_ = 0;
  double sweepAc_ = 0;
  core::TimePoint lastEnc_{};
  bool haveLastEnc_ = false;
  std::vector<flushBuffer> bufs_;
  std::vector<uint16_t> list_;
  std::vector<uint8_t> listed_;  // per tile: already in list_ this frame
  // Per tile: its pixels changed this frame and the worker compressing it copies them from the
  // picture into the reference first (one pass over pixels that the compression reads anyway).
  std::vector<uint8_t> fresh_;
  std::vector<uint8_t> rowDiff_;  // per tile column: changed in the band being compared
  // Per tile, what bufs_ holds: the quality (0: nothing valid) and scale of its last compression,
  // which is also what the technician last received of it.
  std::vector<uint8_t> sentQ_;
  std::vector<uint8_t> sentScale_;
  std::vector<uint32_t> changedSeq_;  // per tile: the period in which its pixels last changed
  std::vector<uint32_t> stillBytes_;  // per tile: size of its last refinement (0: none yet)
  // Per tile: a loss was reported since it was last sent, so the refresh must not pass over it.
  std::vector<uint8_t> doubt_;
  int refineAt_ = 0;  // where the next search for tiles to refine starts
  // The tiles of list_ that the pool compresses (the others resend their bytes); entries from
  // workFrom_ on are this pass's.
  std::vector<uint16_t> work_;
  size_t workFrom_ = 0;

  std::mutex mu_;  // guards pending_ and lossReported_
  std::vector<uint8_t> pending_;
  bool lossReported_ = false;

  // The frame being compressed, published to the workers under poolMu_.
  capture::RGBAView pic_;
  int quality_ = 0;
  int scale_ = 1;
  size_t batch_ = 1;  // list entries a worker takes at a time this frame
  int maxBatch_ = 1;  // tiles the workers' batch pictures hold
  std::atomic<uint32_t> next_{0};
  std::vector<std::unique_ptr<Worker>> workers_;  // [0] is the calling task itself
  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::condition_variable doneCv_;
  uint64_t gen_ = 0;
  size_t active_ = 0;
  size_t running_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

std::unique_ptr<Encoder> NewEncoder(EncoderConfig cfg,
                                    const core::Clock& clock = core::SystemClock());

}  // namespace qd::video
