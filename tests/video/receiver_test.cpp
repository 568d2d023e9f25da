// The console's video receiver fed with the real encoder's frames, whole, with fragments missing,
// at half resolution, and with hostile payloads.
#include "video/receiver.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>

#include "core/bytes.h"
#include "video/encoder.h"
#include "video/proto.h"

namespace qd::video {
namespace {

using Payloads = std::vector<std::vector<uint8_t>>;

// A smooth picture with a few sharp blocks: JPEG-friendly yet different in every tile.
capture::RGBA picture(int w, int h, int shift) {
  capture::RGBA p(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* px = p.At(x, y);
      px[0] = static_cast<uint8_t>((x + shift) / 2);
      px[1] = static_cast<uint8_t>(y / 2);
      px[2] = static_cast<uint8_t>(128 + shift);
      px[3] = 255;
    }
  }
  for (int i = 0; i < 6; ++i)
    p.Fill(40 + 90 * i, 30 + 40 * i, 100 + 90 * i, 90 + 40 * i, 250, 250, 20);
  return p;
}

double meanDiff(const capture::RGBA& a, const capture::RGBA& b) {
  if (a.W() != b.W() || a.H() != b.H()) return 255;
  double sum = 0;
  for (int y = 0; y < a.H(); ++y) {
    for (int x = 0; x < a.W(); ++x) {
      for (int c = 0; c < 3; ++c) sum += std::abs(a.At(x, y)[c] - b.At(x, y)[c]);
    }
  }
  return sum / (3.0 * a.W() * a.H());
}

Payloads encode(video::Encoder& e, const capture::RGBA& pic, bool force, int scale = 1) {
  Payloads out;
  auto f = e.EncodeScaled(pic.View(), force, 80, scale);
  EXPECT_TRUE(f);
  if (!f) return out;
  EXPECT_TRUE(f->Packetize(1200, [&](std::span<const uint8_t> p) {
    out.emplace_back(p.begin(), p.end());
    return core::Status{};
  }));
  return out;
}

struct Requests {
  int keyFrames = 0;
  std::vector<uint16_t> tiles;
  int feedback = 0;
  uint32_t received = 0, lost = 0;
};

Requests sort(const Payloads& ps) {
  Requests r;
  for (const auto& p : ps) {
    if (p[0] == video::KindKeyFrameRequest) r.keyFrames++;
    if (p[0] == video::KindTileRequest) {
      auto l = video::parseTileList(p);
      EXPECT_TRUE(l);
      for (size_t i = 0; l && i < l->size(); ++i) r.tiles.push_back((*l)[i]);
    }
    if (p[0] == video::KindFeedback) {
      auto f = video::parseFeedback(p);
      EXPECT_TRUE(f);
      r.feedback++;
      r.received += f->Received;
      r.lost += f->Lost;
    }
  }
  return r;
}

struct Fixture {
  core::FakeClock clock;
  video::Encoder enc{{.TileSize = 128, .Workers = 1, .RefreshPeriod = std::chrono::hours(1)}};
  VideoReceiver rx{clock};
  capture::RGBA fb;
  void feed(const Payloads& ps) {
    for (const auto& p : ps) rx.Handle(p);
  }
};

TEST(VideoReceiver, ComposesWholeFramesAndReportsReception) {
  Fixture f;
  const capture::RGBA a = picture(600, 300, 0);
  const Payloads first = encode(f.enc, a, false);
  f.feed(first);
  EXPECT_TRUE(f.rx.Snapshot(f.fb));
  EXPECT_LT(meanDiff(f.fb, a), 3.0);
  // Only changed tiles travel in the next frame; the others stay drawn.
  const capture::RGBA b = picture(600, 300, 40);
  f.feed(encode(f.enc, b, false));
  f.rx.Snapshot(f.fb);
  EXPECT_LT(meanDiff(f.fb, b), 3.0);
  EXPECT_GT(meanDiff(a, b), 10.0);

  f.clock.Advance(kFeedbackEvery);
  Requests r = sort(f.rx.Poll());
  EXPECT_EQ(r.keyFrames, 0);
  EXPECT_TRUE(r.tiles.empty());
  EXPECT_EQ(r.feedback, 1);
  EXPECT_EQ(r.lost, 0u);
  EXPECT_EQ(r.received, f.rx.Stats().Received);
  EXPECT_EQ(f.rx.Stats().Frames, 2u);
  EXPECT_EQ(f.rx.LastComplete().first, 2u);
  // Both frames completed the picture: one delay each, from their capture to now.
  auto delays = f.rx.TakeDelays();
  ASSERT_EQ(delays.size(), 2u);
  for (double d : delays) EXPECT_TRUE(d >= 0 && d < 60'000) << d;
  EXPECT_TRUE(f.rx.TakeDelays().empty());
}

TEST(VideoReceiver, LostFragmentsAskForTheirTilesAndNeverDrawHalfATile) {
  Fixture f;
  const capture::RGBA a = picture(600, 300, 0);
  Payloads ps = encode(f.enc, a, false);
  // Drop the second fragment of the first tile that has more than one, and the whole of tile 3.
  int droppedTile = -1;
  Payloads kept;
  for (const auto& p : ps) {
    if (p[0] == video::KindTileFragment) {
      auto fr = video::parseTileFragment(p);
      ASSERT_TRUE(fr);
      if (fr->Header.Tile == 3) continue;
      if (droppedTile < 0 && fr->Header.Frags > 1 && fr->Header.Frag == 1) {
        droppedTile = fr->Header.Tile;
        continue;
      }
      if (fr->Header.Tile == droppedTile && droppedTile >= 0 && fr->Header.Frag == 1) continue;
    }
    kept.push_back(p);
  }
  ASSERT_GE(droppedTile, 0) << "the picture must have a tile of several fragments";
  f.feed(kept);
  EXPECT_FALSE(f.rx.Snapshot(f.fb));
  f.clock.Advance(kFeedbackEvery);
  Requests r = sort(f.rx.Poll());
  std::sort(r.tiles.begin(), r.tiles.end());
  std::vector<uint16_t> want = {3, static_cast<uint16_t>(droppedTile)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(r.tiles, want);
  EXPECT_EQ(r.keyFrames, 0);
  EXPECT_GE(r.lost, 2u);
  // Asked once; asked again only when the retry time passed without the tile.
  EXPECT_TRUE(sort(f.rx.Poll()).tiles.empty());
  f.clock.Advance(kTileRetry);
  EXPECT_EQ(sort(f.rx.Poll()).tiles.size(), 2u);

  // The agent sends the asked tiles with its next frame: the picture is whole again.
  f.enc.RequestTiles(want);
  f.feed(encode(f.enc, a, false));
  EXPECT_TRUE(f.rx.Snapshot(f.fb));
  EXPECT_LT(meanDiff(f.fb, a), 3.0);
  f.clock.Advance(kTileRetry);
  EXPECT_TRUE(sort(f.rx.Poll()).tiles.empty());
}

TEST(VideoReceiver, AsksForCompleteFramesWhenTilesCannotRepairIt) {
  {
    SCOPED_TRACE("nothing arrives");
    Fixture f;
    EXPECT_EQ(sort(f.rx.Poll()).keyFrames, 0);
    f.clock.Advance(kKeyFrameRetry);
    EXPECT_EQ(sort(f.rx.Poll()).keyFrames, 1);
    EXPECT_EQ(sort(f.rx.Poll()).keyFrames, 0) << "at most one per retry period";
    f.clock.Advance(kKeyFrameRetry);
    EXPECT_EQ(sort(f.rx.Poll()).keyFrames, 1);
  }
  {
    SCOPED_TRACE("heavy loss");
    Fixture f;
    const capture::RGBA big = picture(1920, 1080, 0);  // 135 tiles
    Payloads ps = encode(f.enc, big, false);
    Payloads kept;
    for (const auto& p : ps) {
      auto fr = video::parseTileFragment(p);
      if (p[0] == video::KindTileFragment && fr && fr->Header.Tile % 2 == 0) continue;
      kept.push_back(p);
    }
    f.feed(kept);
    Requests r = sort(f.rx.Poll());
    EXPECT_EQ(r.keyFrames, 1);
    EXPECT_TRUE(r.tiles.empty());
    f.feed(encode(f.enc, big, true));
    EXPECT_TRUE(f.rx.Snapshot(f.fb));
    EXPECT_LT(meanDiff(f.fb, big), 3.0);
  }
  for (bool changed : {true, false}) {
    SCOPED_TRACE(changed ? "lost end of a frame with tiles" : "lost end of an empty frame");
    Fixture f;
    const capture::RGBA a = picture(600, 300, 0), b = picture(600, 300, 40);
    f.feed(encode(f.enc, a, false));
    f.clock.Advance(kKeyFrameRetry);
    f.rx.Poll();
    Payloads next = encode(f.enc, changed ? b : a, false);
    next.pop_back();  // its frame end is lost
    f.feed(next);
    f.feed(encode(f.enc, changed ? b : a, false));
    EXPECT_EQ(sort(f.rx.Poll()).keyFrames, changed ? 1 : 0);
    if (!changed) continue;
    // The request is lost: frames without every tile come, and it is asked for again.
    f.feed(encode(f.enc, b, false));
    f.clock.Advance(kKeyFrameRetry);
    EXPECT_EQ(sort(f.rx.Poll()).keyFrames, 1);
    f.feed(encode(f.enc, b, true));  // the complete frame
    f.clock.Advance(kKeyFrameRetry);
    EXPECT_EQ(sort(f.rx.Poll()).keyFrames, 0);
  }
  {
    SCOPED_TRACE("new size");
    Fixture f;
    f.feed(encode(f.enc, picture(300, 200, 0), false));
    EXPECT_TRUE(f.rx.Complete());
    // The first fragment of the new size arrives, the rest and the frame end are lost.
    Payloads ps = encode(f.enc, picture(500, 400, 0), false);
    f.rx.Handle(ps.front());
    EXPECT_FALSE(f.rx.Complete());
    EXPECT_EQ(f.rx.Stats().Width, 500);
    f.clock.Advance(kKeyFrameRetry);
    EXPECT_EQ(sort(f.rx.Poll()).keyFrames, 1);
  }
}

TEST(VideoReceiver, HalfResolutionTilesAreDrawnAtFullSize) {
  Fixture f;
  const capture::RGBA a = picture(601, 301, 0);  // odd sides: the last row and column halve up
  f.feed(encode(f.enc, a, false, 2));
  EXPECT_TRUE(f.rx.Snapshot(f.fb));
  EXPECT_EQ(f.fb.W(), 601);
  EXPECT_EQ(f.fb.H(), 301);
  EXPECT_LT(meanDiff(f.fb, a), 6.0);
  EXPECT_EQ(f.rx.Stats().Scale, 2);
}

// Collects what a front end that decodes by itself receives, and composes it the way the web page
// does: each tile's JPEG over its region, a half-size JPEG stretched over the whole region.
struct Collector : TileSink {
  std::vector<TileJPEG> tiles;
  std::vector<std::tuple<uint32_t, int64_t, bool>> ends;
  void Tile(TileJPEG t) override { tiles.push_back(std::move(t)); }
  void FrameEnd(uint32_t seq, int64_t at, bool complete) override {
    ends.emplace_back(seq, at, complete);
  }
  void compose(capture::RGBA& out) {
    tjhandle tj = tjInitDecompress();
    for (const auto& t : tiles) {
      if (out.W() != t.PictureW || out.H() != t.PictureH)
        out = capture::RGBA(t.PictureW, t.PictureH);
      int w = 0, h = 0, sub = 0, cs = 0;
      ASSERT_EQ(tjDecompressHeader3(tj, t.JPEG.data(), t.JPEG.size(), &w, &h, &sub, &cs), 0);
      ASSERT_EQ(w, t.Scale == 2 ? (t.W + 1) / 2 : t.W);
      ASSERT_EQ(h, t.Scale == 2 ? (t.H + 1) / 2 : t.H);
      std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
      ASSERT_EQ(
          tjDecompress2(tj, t.JPEG.data(), t.JPEG.size(), px.data(), w, w * 4, h, TJPF_RGBA, 0), 0);
      for (int y = 0; y < t.H; ++y) {
        for (int x = 0; x < t.W; ++x) {
          std::memcpy(out.At(t.X + x, t.Y + y),
                      &px[(static_cast<size_t>(y / t.Scale) * w + x / t.Scale) * 4], 4);
        }
      }
    }
    tjDestroy(tj);
  }
};

// The mode of a front end that decodes in its own place: the same reassembly and requests, the
// tiles' JPEG bytes handed out whole and untouched, never a tile with a fragment missing.
TEST(VideoReceiver, HandsCompleteTilesToASinkWithoutDecoding) {
  for (int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    core::FakeClock clock;
    video::Encoder enc{{.TileSize = 128, .Workers = 1, .RefreshPeriod = std::chrono::hours(1)}};
    Collector sink;
    VideoReceiver rx(&sink, clock);
    const capture::RGBA a = picture(601, 301, 0);
    Payloads ps = encode(enc, a, false, scale);
    // Tile 2 loses its first fragment: it must not be handed out, and the frame is not complete.
    Payloads kept;
    for (const auto& p : ps) {
      auto fr = video::parseTileFragment(p);
      if (fr && fr->Header.Tile == 2 && fr->Header.Frag == 0) continue;
      kept.push_back(p);
    }
    for (const auto& p : kept) rx.Handle(p);
    const int tiles = 5 * 3;
    EXPECT_EQ(sink.tiles.size(), static_cast<size_t>(tiles - 1));
    for (const auto& t : sink.tiles) EXPECT_NE(t.Tile, 2);
    ASSERT_EQ(sink.ends.size(), 1u);
    EXPECT_FALSE(std::get<2>(sink.ends[0]));
    clock.Advance(kFeedbackEvery);
    EXPECT_EQ(sort(rx.Poll()).tiles, std::vector<uint16_t>{2});

    enc.RequestTiles(std::vector<uint16_t>{2});
    for (const auto& p : encode(enc, a, false, scale)) rx.Handle(p);
    ASSERT_EQ(sink.ends.size(), 2u);
    EXPECT_TRUE(std::get<2>(sink.ends[1]));
    EXPECT_EQ(sink.tiles.back().Tile, 2);
    capture::RGBA shown;
    sink.compose(shown);
    EXPECT_EQ(shown.W(), 601);
    EXPECT_EQ(shown.H(), 301);
    EXPECT_LT(meanDiff(shown, a), scale == 1 ? 3.0 : 6.0);
    // Nothing is decoded here: the framebuffer stays empty.
    capture::RGBA fb;
    EXPECT_TRUE(rx.Snapshot(fb));
    EXPECT_EQ(fb.W(), 0);

    // A viewer that lost its picture asks for a complete frame.
    rx.RequestKeyFrame();
    EXPECT_EQ(sort(rx.Poll()).keyFrames, 1);
  }
}

TEST(VideoReceiver, HostilePayloadsAreCountedAndChangeNothing) {
  auto frag = [](uint16_t tile, uint16_t w, uint16_t h, uint16_t ts, uint16_t frag, uint16_t frags,
                 uint8_t scale, std::vector<uint8_t> data) {
    std::vector<uint8_t> p(video::TileHeaderSize + data.size());
    video::tileHeader{1, tile, w, h, ts, frag, frags, scale}.put(p.data());
    std::copy(data.begin(), data.end(), p.begin() + video::TileHeaderSize);
    return p;
  };
  const std::vector<uint8_t> junk = {0xff, 0xd8, 1, 2, 3, 4};
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"short fragment", {video::KindTileFragment, 0, 0, 0}},
      {"no fragments", frag(0, 640, 480, 128, 0, 0, 1, junk)},
      {"fragment beyond count", frag(0, 640, 480, 128, 2, 2, 1, junk)},
      {"scale 3", frag(0, 640, 480, 128, 0, 1, 3, junk)},
      {"tile size 0", frag(0, 640, 480, 0, 0, 1, 1, junk)},
      {"zero width", frag(0, 0, 480, 128, 0, 1, 1, junk)},
      {"huge picture", frag(0, 65535, 65535, 128, 0, 1, 1, junk)},
      {"tile beyond grid", frag(20, 640, 480, 128, 0, 1, 1, junk)},
      {"not a JPEG", frag(0, 640, 480, 128, 0, 1, 1, junk)},
      {"frame end too short for its list",
       {video::KindFrameEnd, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0}},
      {"other kind", {0x18, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.rx.Handle(c.payload);
    EXPECT_EQ(f.rx.Stats().BadTiles, 1u);
    EXPECT_EQ(f.rx.Stats().Tiles, 0u);
    EXPECT_FALSE(f.rx.Complete());
    EXPECT_LE(static_cast<int64_t>(f.rx.Stats().Width) * f.rx.Stats().Height, kMaxPixels);
  }
  {
    // Thousands of tiles begun and never finished: the console holds a bounded number.
    Fixture f;
    for (uint32_t i = 0; i < 6000; ++i) {
      std::vector<uint8_t> p(video::TileHeaderSize + 1000, 0xAA);
      video::tileHeader{i / 2000, static_cast<uint16_t>(i % 2000), 8000, 4000, 128, 0, 1024, 1}.put(
          p.data());
      f.rx.Handle(p);
    }
    EXPECT_LE(f.rx.Stats().PartialTiles, kMaxPartials);
    EXPECT_GT(f.rx.Stats().Lost, 0u);
  }
  // A wrong JPEG size for its tile is refused, then asked for again.
  Fixture f;
  video::Encoder other{{.TileSize = 64, .Workers = 1, .RefreshPeriod = std::chrono::hours(1)}};
  Payloads small = encode(other, picture(64, 64, 0), false);
  ASSERT_EQ(small.size(), 2u);
  std::vector<uint8_t> lie = small[0];
  core::PutU16(lie.data() + 7, 256);  // announces 256×256 with tile edge 64 …
  core::PutU16(lie.data() + 9, 256);
  core::PutU16(lie.data() + 11, 128);  // … but the JPEG is 64×64, not the 128×128 of its tile
  f.rx.Handle(lie);
  EXPECT_EQ(f.rx.Stats().BadTiles, 1u);
  EXPECT_EQ(sort(f.rx.Poll()).tiles, std::vector<uint16_t>{0});
}

}  // namespace
}  // namespace qd::video
