// The console's video side: reassembles tile fragments per frame and tile, decodes each tile's
// JPEG into a framebuffer of the announced size (or hands the complete tile's JPEG bytes to a
// front end that decodes them itself), counts received and lost packets, and says when to send
// feedback, tile requests and key-frame requests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "capture/image.h"
#include "core/clock.h"
#include "video/frame.h"

namespace qd::video {

inline constexpr core::Duration kFeedbackEvery = std::chrono::milliseconds(250);
// A tile asked for again and not drawn after this is asked for once more.
inline constexpr core::Duration kTileRetry = std::chrono::milliseconds(300);
// An incomplete picture not repaired after this gets a complete frame.
inline constexpr core::Duration kKeyFrameRetry = std::chrono::seconds(1);
// More missing tiles than this at once are cheaper to replace with a complete frame.
inline constexpr size_t kHeavyLossTiles = 64;
// Announced pictures larger than this are refused (a hostile size would exhaust memory).
inline constexpr int64_t kMaxPixels = 32LL << 20;
// Unfinished tiles held at most, and their bytes.
inline constexpr size_t kMaxPartials = 1024;
inline constexpr size_t kMaxPartialBytes = 32u << 20;
// A partial tile whose frame is older than this many frames is given up.
inline constexpr uint32_t kPartialFrames = 16;
inline constexpr size_t kMaxDelays = 100000;

struct VideoStats {
  uint64_t Frames = 0;    // frame ends received
  uint64_t Tiles = 0;     // tiles drawn
  uint64_t Received = 0;  // video payloads received
  uint64_t Lost = 0;      // video payloads counted as lost
  uint64_t Bytes = 0;     // video payload bytes received
  uint64_t BadTiles = 0;  // tiles refused (bad header, JPEG or size)
  uint64_t KeyRequests = 0;
  uint64_t TileRequests = 0;  // tiles asked for again
  size_t PartialTiles = 0;    // tiles waiting for fragments now
  int Width = 0;
  int Height = 0;
  int Scale = 1;
};

// One complete tile as the agent encoded it. X, Y, W, H: the region it covers on the picture, at
// full resolution; a tile of Scale 2 holds a JPEG of half that size, to be drawn over the whole
// region.
struct TileJPEG {
  uint32_t Seq = 0;
  uint16_t Tile = 0;
  int X = 0, Y = 0, W = 0, H = 0;
  int Scale = 1;
  int PictureW = 0, PictureH = 0;
  std::vector<uint8_t> JPEG;
};

// Receives complete tiles instead of the framebuffer. Both calls come from the task that calls
// VideoReceiver::Handle, in the order of arrival, with no lock of the receiver held.
class TileSink {
 public:
  virtual ~TileSink() = default;
  virtual void Tile(TileJPEG tile) = 0;
  // A frame end; Complete when every tile of the picture has been handed out and nothing is
  // missing, so that the picture shown equals the frame captured at capturedMicros.
  virtual void FrameEnd(uint32_t seq, int64_t capturedMicros, bool complete) = 0;
};

// Handle runs on the link's receiving task (one task at a time: the sink's order depends on it),
// Poll on a ticker task, the readers on any task: one mutex guards everything and no call blocks
// on anything else; the sink is called after it is released. The decoder handle is used only
// under that mutex.
class VideoReceiver {
 public:
  explicit VideoReceiver(const core::Clock& clock = core::SystemClock());
  // Hands tiles to sink (which must outlive the receiver) instead of decoding them: the
  // framebuffer stays empty, Snapshot copies nothing. The JPEG's header is still checked against
  // the tile's size, so a malformed tile is refused and asked for again in both modes.
  VideoReceiver(TileSink* sink, const core::Clock& clock = core::SystemClock());
  ~VideoReceiver();
  VideoReceiver(const VideoReceiver&) = delete;
  VideoReceiver& operator=(const VideoReceiver&) = delete;

  // Takes one payload of kind 0x10 or 0x11; anything else or malformed is counted and dropped.
  void Handle(std::span<const uint8_t> payload);
  // The control payloads due now: feedback every kFeedbackEvery, tile requests for tiles lost
  // from a frame, a key-frame request when the picture cannot be repaired tile by tile.
  std::vector<std::vector<uint8_t>> Poll();

  VideoStats Stats() const;
  // Copies the framebuffer into out (resized when needed). True when every tile of the current
  // picture has been drawn at least once since its size was announced.
  bool Snapshot(capture::RGBA& out) const;
  bool Complete() const;
  // Frame number and capture time (µs since the epoch) of the last frame end whose tiles were
  // all drawn; 0 before any.
  std::pair<uint32_t, int64_t> LastComplete() const;
  // Milliseconds from each frame's capture (the agent's wall clock) to the moment its frame end
  // found the whole picture drawn, since the last call; at most kMaxDelays are kept.
  std::vector<double> TakeDelays();
  // Asks for a complete frame at the next Poll that the retry period allows (a front end that
  // lost tiles of its own, or a new viewer).
  void RequestKeyFrame();

 private:
  struct Partial {
    uint16_t frags = 0;
    uint16_t have = 0;
    size_t bytes = 0;
    std::vector<std::vector<uint8_t>> parts;
    std::vector<bool> got;
    video::tileHeader h;
  };
  void fragment(const video::TileFragment& f);
  void frameEnd(const video::FrameEnd& e);
  bool resize(const video::tileHeader& h);
  void draw(const video::tileHeader& h, std::vector<uint8_t> jpeg);
  // Decodes a checked tile of w × hh pixels into the framebuffer's region; false when refused.
  bool decode(const video::tileHeader& h, std::span<const uint8_t> jpeg, int x0, int y0, int rw,
              int rh, int w, int hh);
  int tileCount() const;
  void missing(uint16_t tile);

  const core::Clock& clock_;
  TileSink* sink_ = nullptr;
  mutable std::mutex mu_;
  // Handed to the sink once the mutex is released (Handle's caller is the only producer).
  std::vector<TileJPEG> outTiles_;
  std::optional<std::tuple<uint32_t, int64_t, bool>> outEnd_;
  int picW_ = 0, picH_ = 0;
  void* tj_ = nullptr;  // decompressor handle
  capture::RGBA fb_;
  int tileSize_ = 0;
  int tilesX_ = 0;
  int tilesY_ = 0;
  std::vector<uint32_t> drawnSeq_;  // per tile: frame of the last drawing
  std::vector<bool> drawn_;         // per tile: drawn at least once
  size_t neverDrawn_ = 0;
  using PartialMap = std::map<std::pair<uint32_t, uint16_t>, Partial>;
  // Forgets a partial tile; lost: count its missing fragments and ask for the tile again.
  PartialMap::iterator dropPartial(PartialMap::iterator it, bool lost);
  PartialMap partial_;
  size_t partialBytes_ = 0;
  std::map<uint16_t, core::TimePoint> asked_;  // tiles asked for again, and when
  std::vector<uint16_t> toAsk_;
  std::vector<uint8_t> scratch_;
  uint32_t newestSeq_ = 0;
  uint32_t lastEndSeq_ = 0;
  bool haveEnd_ = false;
  std::pair<uint32_t, int64_t> lastComplete_{0, 0};
  std::vector<double> delays_;
  VideoStats stats_;
  uint32_t windowRecv_ = 0;
  uint32_t windowLost_ = 0;
  uint32_t feedbackSeq_ = 0;
  core::TimePoint started_;
  core::TimePoint lastFeedback_;
  core::TimePoint lastKey_{};
  core::TimePoint incompleteSince_{};
  bool keyDue_ = false;
  bool keyWanted_ = false;        // a complete frame is due once the retry period allows
  bool keyPending_ = false;       // asked for a complete frame, none arrived yet
  std::set<uint32_t> withTiles_;  // recent frames of which fragments arrived
};

}  // namespace qd::video
