// The tile stream viewer: fragments arrive in order over TCP, so each tile's fragments are
// gathered in turn and the tile is decoded when its last fragment is in; half-resolution tiles
// are drawn back with each pixel covering a 2×2 block, as the technician's console does.
#include <turbojpeg.h>

#include <chrono>
#include <cstring>

#include "bench/compare/view.h"
#include "video/frame.h"
#include "video/proto.h"

namespace qd::bench {

namespace {

// Payloads pass from run to draw to blit: run gathers a tile's JPEG bytes in jpeg_, draw decodes
// them into px_ and doubles half-resolution tiles into full_, and blit copies the pixels into the
// picture under its lock. The three buffers are touched only in run and draw, on the receiving
// thread, so they need no lock and keep their memory from tile to tile.
class TileView final : public View {
 public:
  TileView() : tj_(tjInitDecompress()) {}
  ~TileView() override {
    if (tj_) tjDestroy(tj_);
  }

 private:
  std::string run() override;
  std::string draw(const video::tileHeader& h);
  bool send(const std::vector<uint8_t>& payload);

  tjhandle tj_;
  std::vector<uint8_t> jpeg_, px_, full_;
};

bool TileView::send(const std::vector<uint8_t>& payload) {
  uint8_t len[4];
  core::PutU32(len, static_cast<uint32_t>(payload.size()));
  return writeFull(len, 4) && writeFull(payload.data(), payload.size());
}

std::string TileView::run() {
  std::vector<uint8_t> p;
  uint32_t frames = 0, feedbackSeq = 0;
  auto lastFeedback = std::chrono::steady_clock::now();
  for (;;) {
    uint8_t len[4];
    // The empty text returned here becomes "connection ended" in the thread that Start began.
    if (!readFull(len, 4)) return {};
    p.resize(core::GetU32(len));
    if (!readFull(p.data(), p.size())) return {};
    if (p.empty()) return "empty payload";
    if (p[0] == video::KindTileFragment) {
      auto f = video::parseTileFragment(p);
      if (!f) return "bad tile fragment";
      // Fragment 0 drops the previous tile's bytes; a tile of one fragment is cleared, filled and
      // drawn in the same pass.
      if (f->Header.Frag == 0) jpeg_.clear();
      jpeg_.insert(jpeg_.end(), f->Data.begin(), f->Data.end());
      if (f->Header.Frag + 1 == f->Header.Frags) {
        if (std::string e = draw(f->Header); !e.empty()) return e;
      }
    } else if (p[0] == video::KindFrameEnd) {
      // Feedback counts each frame end, while Updates() counts only those that carried a tile.
      ++frames;
      if (auto e = video::parseFrameEnd(p); e && e->Count() > 0) countUpdate();
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked only after a payload has arrived, because readFull blocks; a silent server gets no
    // feedback.
    if (now - lastFeedback >= std::chrono::milliseconds(250)) {
      if (!send(video::MarshalFeedback({feedbackSeq++, frames, 0, 0}))) return "write failed";
      frames = 0;
      lastFeedback = now;
    }
  }
}

std::string TileView::draw(const video::tileHeader& h) {
  const int ts = h.TileSize;
  if (ts == 0 || h.W != w_ || h.H != h_) return "tile grid differs from the screen";
  // Rounded up so that a partial last column counts: 1920 wide with 64-pixel tiles gives 30
  // columns, so tile 31 lies at (64, 64).
  const int cols = (w_ + ts - 1) / ts;
  const int x0 = h.Tile % cols * ts, y0 = h.Tile / cols * ts;
  const int rw = std::min(ts, w_ - x0), rh = std::min(ts, h_ - y0);
  // An odd edge rounds up at half scale: 15 pixels travel as 8.
  const int ew = h.Scale == 2 ? (rw + 1) / 2 : rw, eh = h.Scale == 2 ? (rh + 1) / 2 : rh;
  int w = 0, hh = 0, sub = 0, cs = 0;
  if (tjDecompressHeader3(tj_, jpeg_.data(), jpeg_.size(), &w, &hh, &sub, &cs) != 0 || w != ew ||
      hh != eh) {
    return "tile of the wrong size";
  }
  px_.resize(static_cast<size_t>(w) * hh * 4);
  if (tjDecompress2(tj_, jpeg_.data(), jpeg_.size(), px_.data(), w, w * 4, hh, TJPF_BGRX,
                    TJFLAG_FASTDCT) != 0) {
    return std::string("jpeg: ") + tjGetErrorStr2(tj_);
  }
  if (h.Scale != 2) {
    blit(x0, y0, rw, rh, px_.data(), static_cast<size_t>(w) * 4);
    return {};
  }
  full_.resize(static_cast<size_t>(rw) * rh * 4);
  for (int y = 0; y < rh; ++y) {
    for (int x = 0; x < rw; ++x) {
      // Pixel (5, 3) of the tile is taken from (2, 1) of the decoded picture.
      std::memcpy(&full_[(static_cast<size_t>(y) * rw + x) * 4],
                  &px_[(static_cast<size_t>(y / 2) * w + x / 2) * 4], 4);
    }
  }
  blit(x0, y0, rw, rh, full_.data(), static_cast<size_t>(rw) * 4);
  return {};
}

}  // namespace

std::unique_ptr<View> NewTileView() { return std::make_unique<TileView>(); }

}  // namespace qd::bench
