// The tile encoder: grid, order of the listed tiles, forced frames and requests, the rolling
// refresh, scale 2, and JPEG images that decode to the source within JPEG error.
#include "video/encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <numeric>

#include "capture/synthetic.h"
#include "video_test_util.h"

namespace qd::video {
namespace {

using capture::RGBA;
using namespace std::chrono_literals;
using vtest::decodeJPEG;
using vtest::ErrorSum;

std::vector<uint16_t> tiles(const Frame& f) { return {f.Tiles.begin(), f.Tiles.end()}; }
std::vector<uint16_t> iota(int from, int to) {
  std::vector<uint16_t> v(to - from);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// A picture with a little structure, so that tiles are real images.
RGBA pattern(int w, int h) {
  RGBA img(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.At(x, y);
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>((x / 16 + y / 16) % 2 ? 200 : 40);
      p[3] = 255;
    }
  }
  return img;
}

Frame encodeOK(Encoder& e, const RGBA& pic, bool force = false, int q = 70, int scale = 1) {
  auto f = e.EncodeScaled(pic.View(), force, q, scale);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Message());
  return f ? *f : Frame{};
}

TEST(Encoder, GridOfFirstFrame) {
  struct Case {
    int w, h, tilesX, tilesY;
  };
  for (const Case& c : {Case{1920, 1080, 15, 9}, Case{1921, 1081, 16, 9}, Case{0, 0, 0, 0},
                        Case{0, 300, 0, 3}, Case{128, 128, 1, 1}, Case{1, 1, 1, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    core::FakeClock clock;
    Encoder e({.RefreshPerFrame = 1000}, clock);
    RGBA pic = pattern(c.w, c.h);
    Frame f = encodeOK(e, pic);
    const int n = c.tilesX * c.tilesY;
    EXPECT_EQ(e.TileCount(), n);
    EXPECT_EQ(f.Seq, 1u);
    EXPECT_EQ(tiles(f), iota(0, n));
    EXPECT_EQ(f.Changed, n);
    EXPECT_EQ(f.W, c.w);
    EXPECT_EQ(f.H, c.h);
    EXPECT_EQ(f.tileSize, 128);
    int64_t bytes = 0;
    for (uint16_t t : f.Tiles) bytes += static_cast<int64_t>(f.tileData[t].Len());
    EXPECT_EQ(f.Bytes, bytes);
    // Even a thousand refresh steps list nothing on a picture without tiles.
    clock.Advance(1s);
    Frame g = encodeOK(e, pic);
    EXPECT_EQ(g.Seq, 2u);
    EXPECT_EQ(g.Changed, 0);
    std::vector<uint16_t> sweep;  // starting after tile 0, wrapping to it last
    for (int i = 1; i <= n; ++i) sweep.push_back(static_cast<uint16_t>(i % n));
    EXPECT_EQ(tiles(g), sweep) << "1000 refresh steps visit every tile once";
  }
}

TEST(Encoder, UnchangedPictureListsNothing) {
  core::FakeClock clock;
  Encoder e({}, clock);
  RGBA pic = pattern(1920, 1080);
  encodeOK(e, pic);
  clock.Advance(40ms);  // 135 tiles · 0.04 s / 10 s = 0.54 of a refresh step: none yet
  Frame f = encodeOK(e, pic);
  EXPECT_EQ(f.Changed, 0);
  EXPECT_TRUE(f.Tiles.empty());
  EXPECT_EQ(f.Bytes, 0);
}

TEST(Encoder, OnePixelChangeListsItsTile) {
  struct Case {
    int x, y, tile;
  };
  core::FakeClock clock;
  Encoder e({}, clock);
  RGBA pic = pattern(1921, 1081);  // 16 × 9 grid
  encodeOK(e, pic);
  for (const Case& c :
       {Case{0, 0, 0}, Case{127, 127, 0}, Case{128, 0, 1}, Case{127, 128, 16}, Case{128, 128, 17},
        Case{1920, 0, 15}, Case{1920, 1080, 143}, Case{1000, 1080, 135}}) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
    pic.At(c.x, c.y)[1] ^= 0x01;
    Frame f = encodeOK(e, pic);
    EXPECT_EQ(tiles(f), std::vector<uint16_t>{static_cast<uint16_t>(c.tile)});
    EXPECT_EQ(f.Changed, 1);
    // The reference moved forward: the same picture again lists nothing.
    EXPECT_TRUE(encodeOK(e, pic).Tiles.empty());
  }
}

TEST(Encoder, OrderChangedRequestedRefresh) {
  core::FakeClock clock;
  Encoder e({.RefreshPerFrame = 2}, clock);
  e.RequestTiles(std::vector<uint16_t>{4});  // before the first frame: no grid, ignored
  RGBA pic = pattern(640, 384);              // 5 × 3 = 15 tiles
  Frame first = encodeOK(e, pic);
  EXPECT_EQ(tiles(first), iota(0, 15)) << "first frame complete, no refresh steps";

  pic.At(600, 300)[0] ^= 0xFF;  // tile 14
  pic.At(400, 10)[0] ^= 0xFF;   // tile 3
  e.RequestTiles(std::vector<uint16_t>{9, 3, 15, 65535, 7});
  Frame f = encodeOK(e, pic);
  // Changed ascending, requested ascending without the changed 3 and without out-of-grid
  // indices, then the refresh steps 1 and 2.
  EXPECT_EQ(tiles(f), (std::vector<uint16_t>{3, 14, 7, 9, 1, 2}));
  EXPECT_EQ(f.Changed, 2);

  // Requests were consumed; refresh goes on, skipping what is already listed.
  pic.At(200, 10)[0] ^= 0xFF;  // tile 1
  e.RequestTiles(std::vector<uint16_t>{4});
  EXPECT_EQ(tiles(encodeOK(e, pic)), (std::vector<uint16_t>{1, 4, 3}));
  // The sweep wraps from the last tile to 0.
  for (int i = 0; i < 5; ++i) encodeOK(e, pic);  // steps 5 … 14
  EXPECT_EQ(tiles(encodeOK(e, pic)), (std::vector<uint16_t>{0, 1}));
}

TEST(Encoder, ForcedFrameKeepsRequestsPending) {
  core::FakeClock clock;
  Encoder e({}, clock);
  RGBA pic = pattern(640, 384);
  encodeOK(e, pic);
  e.RequestTiles(std::vector<uint16_t>{11, 2});
  Frame forced = encodeOK(e, pic, /*force=*/true);
  EXPECT_EQ(tiles(forced), iota(0, 15));
  EXPECT_EQ(forced.Changed, 15);
  Frame next = encodeOK(e, pic);
  EXPECT_EQ(tiles(next), (std::vector<uint16_t>{2, 11}));
  EXPECT_EQ(next.Changed, 0);
  EXPECT_TRUE(encodeOK(e, pic).Tiles.empty());
}

// The caller's word that the picture is unchanged skips the comparison (a change it hides is not
// found) and nothing else: requested tiles, the refresh, forced frames and a new grid go as usual.
TEST(Encoder, UnchangedWordSkipsOnlyTheComparison) {
  core::FakeClock clock;
  Encoder e({.RefreshPerFrame = 1}, clock);
  RGBA pic = pattern(640, 384);  // 5 × 3 tiles
  encodeOK(e, pic);
  pic.At(300, 10)[0] ^= 0xff;  // tile 2
  e.RequestTiles(std::vector<uint16_t>{11});
  auto word = e.EncodeScaled(pic.View(), false, 70, 1, /*unchanged=*/true);
  ASSERT_TRUE(word);
  EXPECT_EQ(word->Changed, 0);
  EXPECT_EQ(tiles(*word), (std::vector<uint16_t>{11, 1})) << "the request, then one refresh step";
  Frame compared = encodeOK(e, pic);
  EXPECT_EQ(compared.Changed, 1) << "without the word the change is found";
  EXPECT_EQ(compared.Tiles[0], 2);
  auto forced = e.EncodeScaled(pic.View(), true, 70, 1, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(tiles(*forced), iota(0, 15));
  RGBA bigger = pattern(768, 384);
  auto grid = e.EncodeScaled(bigger.View(), false, 70, 1, true);
  ASSERT_TRUE(grid);
  EXPECT_EQ(tiles(*grid), iota(0, 18)) << "a new size is a complete frame whatever the word";
}

RGBA copyOf(const capture::RGBAView& v) {
  RGBA out(v.W, v.H);
  for (int y = 0; y < v.H; ++y) std::memcpy(out.At(0, y), v.Row(y), 4 * static_cast<size_t>(v.W));
  return out;
}

std::vector<uint8_t> bytesOf(const Frame& f, uint16_t t) {
  auto b = f.tileData[t].Bytes();
  return {b.begin(), b.end()};
}

// The bytes a fresh encoder gives tile t of pic at this quality and scale.
std::vector<uint8_t> freshBytes(const RGBA& pic, uint16_t t, int q, int scale) {
  Encoder fresh({.Workers = 1});
  return bytesOf(encodeOK(fresh, pic, true, q, scale), t);
}

// A tile listed again unchanged (refresh or request) resends its last bytes when they are at
// least the frame's quality and resolution, and is compressed anew otherwise; either way its
// bytes are what a fresh encoder gives at the quality and scale it is sent with.
TEST(Encoder, UnchangedTileReusesItsBytesWhenGoodEnough) {
  core::FakeClock clock;
  Encoder e({.RefreshPerFrame = 1}, clock);
  const RGBA pic = pattern(640, 384);  // 15 tiles, all first sent at quality 85
  encodeOK(e, pic, false, 85);
  struct Case {
    const char* what;
    int q, scale;          // the frame's
    int sentQ, sentScale;  // what the refreshed tile is sent with
  };
  const Case cases[] = {
      {"same quality and scale: reused", 85, 1, 85, 1},
      {"lower quality: the better bytes are reused", 40, 1, 85, 1},
      {"half resolution: the full-resolution bytes are reused", 50, 2, 85, 1},
      {"higher quality: compressed anew", 90, 1, 90, 1},
  };
  uint16_t t = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame f = encodeOK(e, pic, false, c.q, c.scale);
    ASSERT_EQ(tiles(f), std::vector<uint16_t>{++t}) << "one refresh step";
    EXPECT_EQ(f.tileScale[t], c.sentScale);
    EXPECT_EQ(bytesOf(f, t), freshBytes(pic, t, c.sentQ, c.sentScale));
  }
  // A requested tile is reused too: tile 4 was just sent at 90.
  e.RequestTiles(std::vector<uint16_t>{4});
  Frame req = encodeOK(e, pic, false, 90, 1);
  ASSERT_EQ(tiles(req), (std::vector<uint16_t>{4, 5}));
  EXPECT_EQ(bytesOf(req, 4), freshBytes(pic, 4, 90, 1));
  // Tile 1 last sent halved after a change: asked for at full resolution, it is compressed anew.
  RGBA changed = copyOf(pic.View());
  changed.At(200, 10)[0] ^= 0xFF;
  Frame halved = encodeOK(e, changed, false, 85, 2);
  ASSERT_EQ(halved.Tiles[0], 1);
  EXPECT_EQ(halved.tileScale[1], 2);
  e.RequestTiles(std::vector<uint16_t>{1});
  Frame f = encodeOK(e, changed, false, 70, 1);
  ASSERT_EQ(f.Tiles[0], 1);
  EXPECT_EQ(f.tileScale[1], 1);
  EXPECT_EQ(bytesOf(f, 1), freshBytes(changed, 1, 70, 1));
}

// Tiles last sent at a low quality or halved are re-sent at the still quality and full
// resolution once they have been unchanged for three frames (halved tiles), within the budget,
// each once; a tile that changes again waits until it settles again.
TEST(Encoder, RefinementRaisesSettledTilesWithinTheBudget) {
  core::FakeClock clock;
  capture::Synthetic s(1280, 720);  // 60 tiles
  const RGBA pic = copyOf((*s.Capture())->View());
  Encoder e({.RefreshPeriod = 10000s}, clock);
  const Refinement refine{.Quality = 85, .Budget = 40000};
  auto encode = [&](const RGBA& p) {
    auto f = e.EncodeScaled(p.View(), false, 30, 2, false, refine);
    EXPECT_TRUE(f.has_value());
    return f ? *f : Frame{};
  };
  ASSERT_TRUE(e.EncodeScaled(pic.View(), true, 30, 2, false, refine));  // motion: all halved
  std::map<uint16_t, int> refined;                                      // tile → times
  int frames = 0;
  RGBA moved = copyOf(pic.View());
  for (; frames < 50 && refined.size() < 60; ++frames) {
    if (frames == 1) {
      moved.At(10, 10)[0] ^= 0xFF;  // tile 0 changes again before it settled
    }
    Frame f = encode(moved);
    ASSERT_EQ(static_cast<int>(f.Tiles.size()), f.Refined + (frames == 1 ? 1 : 0));
    if (frames < 2) {
      EXPECT_EQ(f.Refined, 0) << "three unchanged frames first";
    }
    if (f.Refined > 1) {
      EXPECT_LE(f.Bytes, refine.Budget) << "frame " << frames;
    }
    for (size_t i = f.Tiles.size() - f.Refined; i < f.Tiles.size(); ++i) {
      const uint16_t t = f.Tiles[i];
      if (t == 0) {
        EXPECT_GE(frames, 4) << "tile 0 settled later";
      }
      ++refined[t];
      EXPECT_EQ(f.tileScale[t], 1);
      EXPECT_EQ(bytesOf(f, t), freshBytes(moved, t, 85, 1)) << "tile " << t;
    }
  }
  EXPECT_EQ(refined.size(), 60u) << "every tile refined";
  for (auto [t, n] : refined) EXPECT_EQ(n, 1) << "tile " << t;
  EXPECT_LT(frames, 25) << "a 1280x720 picture refines within a second at 40 kB a frame";
  EXPECT_TRUE(encode(moved).Tiles.empty()) << "nothing left to refine";
  // Without a refinement quality nothing is refined.
  Encoder off({.RefreshPeriod = 10000s}, clock);
  encodeOK(off, pic, true, 30, 2);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(encodeOK(off, pic, false, 30, 2).Tiles.empty());
}

// With a still quality the refresh passes over tiles whose last bytes are at it and at full
// resolution, and still visits the others; a reported loss makes it visit every tile once more.
TEST(Encoder, RefreshSkipsStillTilesUntilALoss) {
  core::FakeClock clock;
  Encoder e({.RefreshPerFrame = 1}, clock);
  const Refinement still{.Quality = 85, .Budget = 0};  // no room to refine: tile 2 stays low
  RGBA pic = pattern(640, 384);                        // 15 tiles
  auto encode = [&](int q, int scale = 1) {
    auto f = e.EncodeScaled(pic.View(), false, q, scale, false, still);
    EXPECT_TRUE(f.has_value());
    return f ? tiles(*f) : std::vector<uint16_t>{};
  };
  encode(85);  // every tile at the still quality
  pic.At(300, 10)[0] ^= 0xFF;
  ASSERT_EQ(encode(40), (std::vector<uint16_t>{2})) << "the refresh passed over tile 1";
  pic.At(420, 140)[0] ^= 0xFF;  // tile 8, halved
  ASSERT_EQ(encode(40, 2), (std::vector<uint16_t>{8, 2})) << "tile 2 is below the still quality";
  // Refresh passes at quality 40 and half resolution, so every tile keeps its bytes.
  auto pass = [&] {
    std::vector<uint16_t> listed;
    for (int i = 0; i < 15; ++i) {
      for (uint16_t t : encode(40, 2)) listed.push_back(t);
    }
    return listed;
  };
  EXPECT_EQ(pass(), (std::vector<uint16_t>{8, 2})) << "only the tiles below the still picture";
  e.MarkLoss();
  std::vector<uint16_t> all = iota(3, 15);
  for (uint16_t t : {0, 1, 2}) all.push_back(t);
  EXPECT_EQ(pass(), all) << "after a loss every tile once, in sweep order";
  EXPECT_EQ(pass(), (std::vector<uint16_t>{8, 2}));
}

// A tile that changes again within the frames a tile takes to settle is moving and goes at the
// motion quality; a tile changing after standing still, a forced frame and a frame of a lower
// quality keep the frame's quality.
TEST(Encoder, MovingTilesGoAtTheMotionQuality) {
  core::FakeClock clock;
  Encoder e({.RefreshPeriod = 10000s}, clock);
  const Refinement motion{.Quality = 85, .Budget = 0, .Motion = 40};
  RGBA pic = pattern(640, 384);  // 15 tiles
  uint8_t v = 0;
  struct Case {
    const char* what;
    int still;  // unchanged frames before
    std::vector<uint16_t> paint;
    bool force;
    int q;
    Refinement refine;
    std::vector<int> want;  // quality of each painted tile
  };
  const Case cases[] = {
      {"first change after standing still", 5, {0}, false, 85, motion, {85}},
      {"changed again: moving", 0, {0, 1}, false, 85, motion, {40, 85}},
      {"still moving two frames later", 1, {0, 1}, false, 85, motion, {40, 40}},
      {"a frame below the motion quality", 0, {0}, false, 30, motion, {30}},
      {"no motion quality", 0, {0}, false, 85, {.Quality = 85}, {85}},
      {"no refinement", 0, {0}, false, 85, {.Motion = 40}, {85}},
      {"forced frame", 0, {0}, true, 85, motion, {85}},
      {"still moving after four unchanged frames", 4, {0}, false, 85, motion, {40}},
      {"settled after five", 5, {0}, false, 85, motion, {85}},
  };
  encodeOK(e, pic);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.still; ++i) ASSERT_TRUE(e.EncodeScaled(pic.View(), false, 85, 1));
    for (uint16_t t : c.paint) pic.At(t * 128 + 5, 5)[0] = ++v;
    auto f = e.EncodeScaled(pic.View(), c.force, c.q, 1, false, c.refine);
    ASSERT_TRUE(f.has_value());
    for (size_t i = 0; i < c.paint.size(); ++i) {
      EXPECT_EQ(bytesOf(*f, c.paint[i]), freshBytes(pic, c.paint[i], c.want[i], 1))
          << "tile " << c.paint[i];
    }
  }
}

// A halved tile is refined after three unchanged frames, a full-resolution one after six.
TEST(Encoder, HalvedTilesSettleSooner) {
  core::FakeClock clock;
  const Refinement refine{.Quality = 85, .Budget = 1 << 30};
  for (int scale : {2, 1}) {
    SCOPED_TRACE(scale);
    Encoder e({.RefreshPeriod = 10000s}, clock);
    RGBA pic = pattern(640, 384);
    ASSERT_TRUE(e.EncodeScaled(pic.View(), true, 85, 1, false, refine));
    pic.At(3, 3)[0] ^= 0xFF;  // tile 0, sent at 30
    ASSERT_TRUE(e.EncodeScaled(pic.View(), false, 30, scale, false, refine));
    int still = 0;
    for (; still < 10; ++still) {
      auto f = e.EncodeScaled(pic.View(), false, 30, scale, false, refine);
      ASSERT_TRUE(f.has_value());
      if (!f->Tiles.empty()) {
        EXPECT_EQ(tiles(*f), std::vector<uint16_t>{0});
        break;
      }
    }
    EXPECT_EQ(still + 1, scale == 2 ? 3 : 6) << "refined in the n-th unchanged frame";
  }
}

TEST(Encoder, SizeChangeStartsNewGridAndDropsRequests) {
  core::FakeClock clock;
  Encoder e({}, clock);
  RGBA small = pattern(256, 256);
  encodeOK(e, small);
  e.RequestTiles(std::vector<uint16_t>{1});
  RGBA big = pattern(384, 256);
  Frame f = encodeOK(e, big);
  EXPECT_EQ(tiles(f), iota(0, 6));
  EXPECT_TRUE(encodeOK(e, big).Tiles.empty()) << "the request did not survive the new grid";
}

TEST(Encoder, RefreshFollowsElapsedTime) {
  core::FakeClock clock;
  Encoder e({}, clock);  // 10 s per pass
  RGBA pic = pattern(1920, 1080);
  encodeOK(e, pic);
  std::vector<uint16_t> visited;
  for (int i = 0; i < 249; ++i) {  // 25 frames per second for 9.96 s
    clock.Advance(40ms);
    Frame f = encodeOK(e, pic);
    EXPECT_LE(f.Tiles.size(), 1u);
    visited.insert(visited.end(), f.Tiles.begin(), f.Tiles.end());
  }
  // 249 · 0.54 = 134.46 steps: tiles 1 … 134 in order.
  EXPECT_EQ(visited, iota(1, 135));
  // A long pause makes at most one pass.
  clock.Advance(60s);
  Frame f = encodeOK(e, pic);
  std::vector<uint16_t> want = {0};
  for (uint16_t t : iota(1, 135)) want.push_back(t);
  EXPECT_EQ(tiles(f), want);
}

// Quality 70 keeps the picture above 30 dB as a whole; a tile dense with one-pixel text strokes
// is the hardest case (about 29.5 dB), so single tiles get a lower floor.
TEST(Encoder, TilesDecodeToSource) {
  capture::Synthetic s(1920, 1080);
  const RGBA& pic = **s.Capture();
  for (int workers : {1, 2}) {
    SCOPED_TRACE(workers);
    Encoder e({.Workers = workers});
    Frame f = encodeOK(e, pic, false, 70);
    ASSERT_EQ(f.Tiles.size(), 135u);
    ErrorSum err;
    for (uint16_t t : f.Tiles) {
      auto d = decodeJPEG(f.tileData[t].Bytes());
      ASSERT_TRUE(d) << "tile " << t;
      const int x = (t % 15) * 128, y = (t / 15) * 128;
      ASSERT_EQ(d->w, 128);
      ASSERT_EQ(d->h, std::min(128, 1080 - y));
      EXPECT_GT(err.add(*d, pic.SubImage(x, y, d->w, d->h)), 28) << "tile " << t;
    }
    EXPECT_GT(err.psnr(), 30);
  }
}

TEST(Encoder, ScaleTwoHalvesTiles) {
  capture::Synthetic s(1921, 1081);
  const RGBA& pic = **s.Capture();
  Encoder e({});
  Frame f = encodeOK(e, pic, true, 70, 2);
  EXPECT_EQ(f.Scale, 2);
  EXPECT_EQ(f.W, 1921) << "frame size stays at full resolution";
  ErrorSum err;
  for (uint16_t t : f.Tiles) {
    auto d = decodeJPEG(f.tileData[t].Bytes());
    ASSERT_TRUE(d);
    const int x = (t % 16) * 128, y = (t / 16) * 128;
    const int w = std::min(128, 1921 - x), h = std::min(128, 1081 - y);
    ASSERT_EQ(d->w, (w + 1) / 2) << "tile " << t;
    ASSERT_EQ(d->h, (h + 1) / 2) << "tile " << t;
    RGBA half;
    downscale2(half, pic.SubImage(x, y, w, h));
    err.add(*d, half.View());
  }
  EXPECT_GT(err.psnr(), 30);
  // The full-height tile of the last column is 1 × 128 and compresses as 1 × 64.
  auto last = decodeJPEG(f.tileData[15].Bytes());
  EXPECT_EQ(last->w, 1);
  EXPECT_EQ(last->h, 64);

  for (int scale : {0, 1, 3, -2}) {
    Frame g = encodeOK(e, pic, true, 70, scale);
    EXPECT_EQ(g.Scale, 1) << scale;
    EXPECT_EQ(decodeJPEG(g.tileData[0].Bytes())->w, 128) << scale;
  }
}

TEST(Encoder, WorkerCountDoesNotChangeOutput) {
  capture::Synthetic s(1280, 720);
  s.SetFullMotion(true);
  Encoder one({.Workers = 1}), three({.Workers = 3});
  for (int i = 0; i < 3; ++i) {
    const RGBA& pic = **s.Capture();
    Frame a = encodeOK(one, pic, false, 50, i == 1 ? 2 : 1);
    Frame b = encodeOK(three, pic, false, 50, i == 1 ? 2 : 1);
    ASSERT_EQ(tiles(a), tiles(b));
    for (uint16_t t : a.Tiles) {
      auto x = a.tileData[t].Bytes(), y = b.tileData[t].Bytes();
      ASSERT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end())) << "tile " << t;
    }
  }
}

// TurboJPEG alone on tile t (tiles of ts pixels) of pic: the tile straight from the picture, or
// for scale 2 a copy halved here sample by sample.
std::vector<uint8_t> turboJPEGTile(const RGBA& pic, int ts, int t, int q, int scale) {
  const int tilesX = (pic.W() + ts - 1) / ts;
  const int x0 = (t % tilesX) * ts, y0 = (t / tilesX) * ts;
  const int w = std::min(ts, pic.W() - x0), h = std::min(ts, pic.H() - y0);
  RGBA half((w + 1) / 2, (h + 1) / 2);
  capture::RGBAView src = pic.SubImage(x0, y0, w, h);
  if (scale == 2) {
    for (int y = 0; y < half.H(); ++y) {
      for (int x = 0; x < half.W(); ++x) {
        const int xa = x0 + 2 * x, xb = std::min(xa + 1, x0 + w - 1);
        const int ya = y0 + 2 * y, yb = std::min(ya + 1, y0 + h - 1);
        for (int c = 0; c < 3; ++c) {
          const int sum =
              pic.At(xa, ya)[c] + pic.At(xb, ya)[c] + pic.At(xa, yb)[c] + pic.At(xb, yb)[c];
          half.At(x, y)[c] = static_cast<uint8_t>((sum + 2) / 4);
        }
        half.At(x, y)[3] = 255;
      }
    }
    src = half.View();
  }
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(
      tjCompress2(tj, src.Pix, src.W, src.Stride, src.H, TJPF_RGBA, &out, &size, TJSAMP_420, q, 0),
      0);
  std::vector<uint8_t> jpeg(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// Every tile the encoder sends is byte for byte what TurboJPEG alone makes of the same pixels:
// on a forced frame, on changed tiles (taken from the new picture while the reference is
// updated), and on requested tiles that did not change (taken from the reference), listed next
// to changed ones. The picture has odd sides, so edge tiles have odd sizes; after the changed
// frame an unchanged one lists nothing, which shows that the reference now holds the new pixels.
// Workers halve runs of adjacent tiles as one rectangle: the tile sizes give batches that cross
// bands (128), whole bands (64), and odd tiles that must be halved one by one (63).
TEST(Encoder, TilesEqualTurboJPEGAlone) {
  capture::Synthetic s(333, 259);
  s.SetFullMotion(true);
  RGBA first(333, 259), second(333, 259);
  std::memcpy(first.Pix(), (*s.Capture())->Pix(), size_t(first.Stride()) * first.H());
  std::memcpy(second.Pix(), first.Pix(), size_t(first.Stride()) * first.H());
  second.Fill(200, 0, 333, 140, 10, 220, 30);  // 128: tiles 1, 2, 4 and 5
  second.Fill(5, 257, 6, 258, 0, 0, 0);        // 128: one pixel of tile 6
  struct Case {
    int ts;
    size_t all;                     // tiles of the grid
    std::vector<uint16_t> changed;  // tiles that differ between the two pictures (empty: any)
  };
  const Case cases[] = {{128, 9, {1, 2, 4, 5, 6}}, {64, 30, {}}, {63, 30, {}}};
  for (const Case& c : cases) {
    for (int scale : {1, 2}) {
      for (int workers : {1, 2}) {
        SCOPED_TRACE(::testing::Message()
                     << "tile " << c.ts << ", scale " << scale << ", workers " << workers);
        Encoder e({.TileSize = c.ts, .Workers = workers, .RefreshPeriod = 1000h});
        auto check = [&](const Frame& f, const RGBA& pic) {
          for (uint16_t t : f.Tiles) {
            auto got = f.tileData[t].Bytes();
            ASSERT_EQ(std::vector<uint8_t>(got.begin(), got.end()),
                      turboJPEGTile(pic, c.ts, t, 60, scale))
                << "tile " << t;
          }
        };
        Frame f = encodeOK(e, first, true, 60, scale);
        ASSERT_EQ(f.Tiles.size(), c.all);
        check(f, first);
        // Unchanged tiles requested beside the changed ones: the first and last of the grid
        // and the neighbours of the changed region.
        const std::vector<uint16_t> asked = {0, 3, uint16_t(c.all - 1)};
        e.RequestTiles(std::span(asked));
        f = encodeOK(e, second, false, 60, scale);
        if (!c.changed.empty()) {
          std::vector<uint16_t> want = c.changed;
          want.insert(want.end(), {0, 3, 8});
          EXPECT_EQ(tiles(f), want);
        }
        EXPECT_GT(f.Changed, 0);
        EXPECT_GT(f.Tiles.size(), size_t(f.Changed));
        check(f, second);
        const uint16_t unchangedTile = uint16_t(c.all - 1);
        e.RequestTiles(std::span(&unchangedTile, 1));
        f = encodeOK(e, second, false, 60, scale);
        EXPECT_EQ(tiles(f), std::vector<uint16_t>{unchangedTile});
        check(f, second);
        f = encodeOK(e, second, false, 60, scale);
        EXPECT_TRUE(f.Tiles.empty());
      }
    }
  }
}

TEST(Encoder, RefusesPicturesBeyondTheWireFormat) {
  Encoder tiny({.TileSize = 1});
  RGBA many(300, 300);  // 90 000 tiles: indices are 16-bit
  auto r = tiny.EncodeScaled(many.View(), false, 70, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrPictureTooLarge);
  Encoder e({});
  RGBA wide(70000, 1);  // wider than the 16-bit width of the fragment header
  EXPECT_FALSE(e.EncodeScaled(wide.View(), false, 70, 1));
  RGBA fine(256, 256);
  EXPECT_TRUE(e.EncodeScaled(fine.View(), false, 70, 1));
}

}  // namespace
}  // namespace qd::video
