// Reassembly, decoding and composition of the agent's tiles, with the loss accounting that
// drives feedback, tile requests and key-frame requests.
#include "video/receiver.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "core/payload_kinds.h"
#include "video/proto.h"

namespace qd::video {

namespace {

constexpr int kMinTileSize = 8;
constexpr int kMaxTileSize = 512;
// Bounds what one hostile tile can make the console hold: 1024 fragments of 1182 bytes (a
// 512-pixel tile at the highest quality needs far fewer).
constexpr uint16_t kMaxFrags = 1024;
// A gap of frame numbers counted as lost frame ends is capped, so that a wild number from the
// peer cannot dominate the loss figure.
constexpr uint32_t kMaxGap = 1000;

// a after b in the frame numbering (which wraps around).
bool after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

VideoReceiver::VideoReceiver(const core::Clock& clock) : clock_(clock) {
  tj_ = tjInitDecompress();
  started_ = clock_.Now();
  lastFeedback_ = started_;
}

VideoReceiver::VideoReceiver(TileSink* sink, const core::Clock& clock) : VideoReceiver(clock) {
  sink_ = sink;
}

VideoReceiver::~VideoReceiver() {
  if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

void VideoReceiver::Handle(std::span<const uint8_t> payload) {
  if (payload.empty()) return;
  std::vector<TileJPEG> tiles;
  std::optional<std::tuple<uint32_t, int64_t, bool>> end;
  {
    std::lock_guard lock(mu_);
    stats_.Received++;
    stats_.Bytes += payload.size();
    windowRecv_++;
    bool ok = false;
    if (payload[0] == video::KindTileFragment) {
      if (auto f = video::parseTileFragment(payload)) {
        fragment(*f);
        ok = true;
      }
    } else if (payload[0] == video::KindFrameEnd) {
      if (auto e = video::parseFrameEnd(payload)) {
        frameEnd(*e);
        ok = true;
      }
    }
    if (!ok) stats_.BadTiles++;
    if (!sink_) return;
    tiles.swap(outTiles_);
    end = std::exchange(outEnd_, std::nullopt);
  }
  for (auto& t : tiles) sink_->Tile(std::move(t));
  if (end) sink_->FrameEnd(std::get<0>(*end), std::get<1>(*end), std::get<2>(*end));
}

int VideoReceiver::tileCount() const { return tilesX_ * tilesY_; }

bool VideoReceiver::resize(const video::tileHeader& h) {
  if (h.W == 0 || h.H == 0 || h.TileSize < kMinTileSize || h.TileSize > kMaxTileSize) return false;
  if (h.Scale != 1 && h.Scale != 2) return false;
  if (static_cast<int64_t>(h.W) * h.H > kMaxPixels) return false;
  const int tx = (h.W + h.TileSize - 1) / h.TileSize;
  const int ty = (h.H + h.TileSize - 1) / h.TileSize;
  if (static_cast<int64_t>(tx) * ty > 65536) return false;
  if (picW_ == h.W && picH_ == h.H && tileSize_ == h.TileSize) return true;
  // A new picture size (or the first): a fresh framebuffer that must be drawn whole again.
  if (!sink_) fb_ = capture::RGBA(h.W, h.H);
  picW_ = h.W;
  picH_ = h.H;
  tileSize_ = h.TileSize;
  tilesX_ = tx;
  tilesY_ = ty;
  drawnSeq_.assign(static_cast<size_t>(tx * ty), 0);
  drawn_.assign(static_cast<size_t>(tx * ty), false);
  neverDrawn_ = static_cast<size_t>(tx * ty);
  partial_.clear();
  partialBytes_ = 0;
  asked_.clear();
  toAsk_.clear();
  incompleteSince_ = clock_.Now();
  stats_.Width = h.W;
  stats_.Height = h.H;
  return true;
}

void VideoReceiver::fragment(const video::TileFragment& f) {
  const video::tileHeader& h = f.Header;
  if (h.Frags == 0 || h.Frags > kMaxFrags || h.Frag >= h.Frags || !resize(h) ||
      h.Tile >= tileCount()) {
    stats_.BadTiles++;
    return;
  }
  if (after(h.Seq, newestSeq_) || stats_.Tiles == 0) newestSeq_ = h.Seq;
  // Frames that carried tiles: when such a frame's end is lost, tiles of it may have been lost
  // whole without a trace.
  withTiles_.insert(h.Seq);
  while (withTiles_.size() > 64) withTiles_.erase(withTiles_.begin());
  stats_.Scale = h.Scale;
  // A tile already drawn from this frame or a later one: a late or repeated fragment.
  if (drawn_[h.Tile] && !after(h.Seq, drawnSeq_[h.Tile])) return;
  auto key = std::make_pair(h.Seq, h.Tile);
  auto it = partial_.find(key);
  if (it != partial_.end() && (it->second.frags != h.Frags || it->second.h.Scale != h.Scale)) {
    dropPartial(it, false);  // the peer contradicts itself: start the tile again
    it = partial_.end();
  }
  if (it == partial_.end()) {
    Partial p;
    p.frags = h.Frags;
    p.parts.resize(h.Frags);
    p.got.assign(h.Frags, false);
    p.h = h;
    it = partial_.emplace(key, std::move(p)).first;
  }
  Partial& p = it->second;
  if (!p.got[h.Frag]) {
    p.got[h.Frag] = true;
    p.parts[h.Frag].assign(f.Data.begin(), f.Data.end());
    p.have++;
    p.bytes += f.Data.size();
    partialBytes_ += f.Data.size();
  }
  if (p.have == p.frags) {
    std::vector<uint8_t> jpeg;
    jpeg.reserve(p.bytes);
    for (const auto& part : p.parts) jpeg.insert(jpeg.end(), part.begin(), part.end());
    const video::tileHeader th = p.h;
    dropPartial(it, false);
    draw(th, std::move(jpeg));
  }
  // A peer that starts many tiles and finishes none cannot make the console hold more than
  // this: the oldest unfinished tiles give way and are asked for again.
  while (!partial_.empty() &&
         (partial_.size() > kMaxPartials || partialBytes_ > kMaxPartialBytes)) {
    dropPartial(partial_.begin(), true);
  }
  // Partial tiles of frames long gone will never complete.
  for (auto i = partial_.begin(); i != partial_.end();) {
    if (newestSeq_ - i->first.first > kPartialFrames) {
      i = dropPartial(i, true);
    } else {
      ++i;
    }
  }
}

VideoReceiver::PartialMap::iterator VideoReceiver::dropPartial(PartialMap::iterator it, bool lost) {
  if (lost) {
    const uint32_t n = it->second.frags - it->second.have;
    windowLost_ += n;
    stats_.Lost += n;
    missing(it->first.second);
  }
  partialBytes_ -= it->second.bytes;
  return partial_.erase(it);
}

void VideoReceiver::draw(const video::tileHeader& h, std::vector<uint8_t> jpeg) {
  const int col = h.Tile % tilesX_, row = h.Tile / tilesX_;
  const int x0 = col * tileSize_, y0 = row * tileSize_;
  const int rw = std::min(tileSize_, picW_ - x0), rh = std::min(tileSize_, picH_ - y0);
  const int ew = h.Scale == 2 ? (rw + 1) / 2 : rw, eh = h.Scale == 2 ? (rh + 1) / 2 : rh;
  int w = 0, hh = 0, sub = 0, cs = 0;
  auto* tj = static_cast<tjhandle>(tj_);
  if (!tj || jpeg.empty() ||
      tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &hh, &sub,
                          &cs) != 0 ||
      w != ew || hh != eh) {
    stats_.BadTiles++;
    missing(h.Tile);
    return;
  }
  if (sink_) {
    outTiles_.push_back(TileJPEG{.Seq = h.Seq,
                                 .Tile = h.Tile,
                                 .X = x0,
                                 .Y = y0,
                                 .W = rw,
                                 .H = rh,
                                 .Scale = h.Scale,
                                 .PictureW = picW_,
                                 .PictureH = picH_,
                                 .JPEG = std::move(jpeg)});
  } else if (!decode(h, jpeg, x0, y0, rw, rh, w, hh)) {
    return;
  }
  if (!drawn_[h.Tile]) {
    drawn_[h.Tile] = true;
    neverDrawn_--;
  }
  drawnSeq_[h.Tile] = h.Seq;
  asked_.erase(h.Tile);
  stats_.Tiles++;
}

bool VideoReceiver::decode(const video::tileHeader& h, std::span<const uint8_t> jpeg, int x0,
                           int y0, int rw, int rh, int w, int hh) {
  auto* tj = static_cast<tjhandle>(tj_);
  scratch_.resize(static_cast<size_t>(w) * hh * 4);
  if (tjDecompress2(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), scratch_.data(), w,
                    w * 4, hh, TJPF_RGBA, TJFLAG_FASTDCT) != 0) {
    stats_.BadTiles++;
    missing(h.Tile);
    return false;
  }
  if (h.Scale == 1) {
    for (int y = 0; y < rh; ++y) {
      std::memcpy(fb_.At(x0, y0 + y), scratch_.data() + static_cast<size_t>(y) * w * 4,
                  static_cast<size_t>(rw) * 4);
    }
  } else {
    // Half-resolution tiles are drawn back at full size, each pixel covering a 2×2 block.
    for (int y = 0; y < rh; ++y) {
      const uint8_t* src = scratch_.data() + static_cast<size_t>(y / 2) * w * 4;
      uint8_t* dst = fb_.At(x0, y0 + y);
      for (int x = 0; x < rw; ++x) std::memcpy(dst + 4 * x, src + 4 * (x / 2), 4);
    }
  }
  return true;
}

void VideoReceiver::missing(uint16_t tile) {
  if (asked_.contains(tile)) return;
  if (std::find(toAsk_.begin(), toAsk_.end(), tile) == toAsk_.end()) toAsk_.push_back(tile);
}

void VideoReceiver::frameEnd(const video::FrameEnd& e) {
  stats_.Frames++;
  if (haveEnd_ && after(e.Seq, lastEndSeq_ + 1)) {
    const uint32_t gap = std::min(e.Seq - lastEndSeq_ - 1, kMaxGap);
    windowLost_ += gap;
    stats_.Lost += gap;
    // A lost frame end of a frame with tiles hides which of its tiles were lost whole: only a
    // complete frame (at most one per kKeyFrameRetry) is sure to repair that.
    for (auto it = withTiles_.upper_bound(lastEndSeq_); it != withTiles_.end() && after(e.Seq, *it);
         ++it) {
      keyWanted_ = true;
    }
  }
  for (auto it = withTiles_.begin(); it != withTiles_.end() && !after(*it, e.Seq);) {
    it = withTiles_.erase(it);
  }
  if (!haveEnd_ || after(e.Seq, lastEndSeq_)) lastEndSeq_ = e.Seq;
  haveEnd_ = true;
  if (after(e.Seq, newestSeq_)) newestSeq_ = e.Seq;
  if (tileCount() == 0) {
    if (e.Count() > 0) keyDue_ = true;  // tiles were sent and none arrived: no size known yet
    return;
  }
  // A frame that lists every tile is the complete frame asked for (or as good as one).
  if (e.Count() >=
      std::min<size_t>(static_cast<size_t>(tileCount()),
                       video::frameEndCount(static_cast<size_t>(tileCount()), core::kMaxPayload))) {
    keyPending_ = false;
  }
  for (size_t i = 0; i < e.Count(); ++i) {
    const uint16_t t = e.Tile(i);
    if (t >= tileCount()) continue;
    if (drawn_[t] && !after(e.Seq, drawnSeq_[t])) continue;
    auto it = partial_.find({e.Seq, t});
    uint32_t lost = 1;  // a tile of which nothing arrived lost at least one fragment
    if (it != partial_.end()) {
      lost = it->second.frags - it->second.have;
      dropPartial(it, false);
    }
    windowLost_ += lost;
    stats_.Lost += lost;
    missing(t);
  }
  // Tiles beyond those the frame end can list, or of frames whose end was lost.
  for (auto i = partial_.begin(); i != partial_.end();) {
    if (!after(i->first.first, e.Seq)) {
      i = dropPartial(i, true);
    } else {
      ++i;
    }
  }
  const bool complete = neverDrawn_ == 0 && toAsk_.empty() && asked_.empty();
  if (sink_) outEnd_ = std::make_tuple(e.Seq, e.CapturedMicros, complete);
  if (complete) {
    lastComplete_ = {e.Seq, e.CapturedMicros};
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (delays_.size() < kMaxDelays) {
      delays_.push_back(static_cast<double>(now - e.CapturedMicros) / 1000.0);
    }
  }
}

std::vector<std::vector<uint8_t>> VideoReceiver::Poll() {
  std::vector<std::vector<uint8_t>> out;
  std::lock_guard lock(mu_);
  const core::TimePoint now = clock_.Now();
  for (auto& [tile, when] : asked_) {
    if (now - when >= kTileRetry && std::find(toAsk_.begin(), toAsk_.end(), tile) == toAsk_.end()) {
      toAsk_.push_back(tile);
    }
  }
  const bool sinceKey = lastKey_ == core::TimePoint{} || now - lastKey_ >= kKeyFrameRetry;
  // No picture yet a while after the start, a picture never drawn whole a while after its size
  // was announced, or too many tiles missing at once: a complete frame repairs it.
  if (tileCount() == 0 && now - started_ >= kKeyFrameRetry && sinceKey) keyDue_ = true;
  if (tileCount() > 0 && neverDrawn_ > 0 && now - incompleteSince_ >= kKeyFrameRetry && sinceKey) {
    keyDue_ = true;
  }
  // A key-frame request is a payload like any other: without a complete frame in reply it is
  // asked for again.
  if (toAsk_.size() > kHeavyLossTiles || keyWanted_ || keyPending_) keyDue_ = true;
  if (keyDue_ && sinceKey) {
    out.push_back(video::MarshalKeyFrameRequest());
    stats_.KeyRequests++;
    lastKey_ = now;
    keyWanted_ = false;
    keyPending_ = true;
    incompleteSince_ = now;
    // The complete frame brings every tile: what was asked for is covered by it.
    for (uint16_t t : toAsk_) asked_[t] = now;
    for (auto& [tile, when] : asked_) when = now;
    toAsk_.clear();
  } else if (!toAsk_.empty()) {
    constexpr size_t kPerRequest = (core::kMaxPayload - 3) / 2;
    for (size_t i = 0; i < toAsk_.size(); i += kPerRequest) {
      const size_t n = std::min(kPerRequest, toAsk_.size() - i);
      out.push_back(video::MarshalTileRequest(std::span(toAsk_).subspan(i, n)));
    }
    for (uint16_t t : toAsk_) asked_[t] = now;
    stats_.TileRequests += toAsk_.size();
    toAsk_.clear();
  }
  keyDue_ = false;
  if (now - lastFeedback_ >= kFeedbackEvery) {
    out.push_back(video::MarshalFeedback({feedbackSeq_++, windowRecv_, windowLost_, newestSeq_}));
    windowRecv_ = windowLost_ = 0;
    lastFeedback_ = now;
  }
  return out;
}

void VideoReceiver::RequestKeyFrame() {
  std::lock_guard lock(mu_);
  keyWanted_ = true;
}

std::vector<double> VideoReceiver::TakeDelays() {
  std::lock_guard lock(mu_);
  return std::exchange(delays_, {});
}

VideoStats VideoReceiver::Stats() const {
  std::lock_guard lock(mu_);
  VideoStats s = stats_;
  s.PartialTiles = partial_.size();
  return s;
}

bool VideoReceiver::Snapshot(capture::RGBA& out) const {
  std::lock_guard lock(mu_);
  if (out.W() != fb_.W() || out.H() != fb_.H()) out = capture::RGBA(fb_.W(), fb_.H());
  if (fb_.W() > 0) {
    std::memcpy(out.Pix(), fb_.Pix(), static_cast<size_t>(fb_.Stride()) * fb_.H());
  }
  return tileCount() > 0 && neverDrawn_ == 0;
}

bool VideoReceiver::Complete() const {
  std::lock_guard lock(mu_);
  return tileCount() > 0 && neverDrawn_ == 0;
}

std::pair<uint32_t, int64_t> VideoReceiver::LastComplete() const {
  std::lock_guard lock(mu_);
  return lastComplete_;
}

}  // namespace qd::video
