// The video wire format: fragment and frame-end layouts, the fragment cut, the control payloads,
// and a console-side reassembly of real encoded frames, in order and shuffled.
#include "video/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "capture/synthetic.h"
#include "video/encoder.h"
#include "video/proto.h"
#include "video_test_util.h"

namespace qd::video {
namespace {

using Bytes = std::vector<uint8_t>;
using vtest::Reassembler;

// A frame over hand-made tile buffers.
struct HandFrame {
  // Held by tile number: constructor entry t fills bufs[t] and lists t in tiles, so a test can
  // compare what was sent with bufs[t].
  std::vector<flushBuffer> bufs;
  std::vector<uint16_t> tiles;
  Frame f;
  HandFrame(std::vector<size_t> sizes, int w = 1920, int h = 1080, int scale = 1) {
    // Keeps one buffer even when the frame has no tiles.
    bufs.resize(std::max<size_t>(sizes.size(), 1));
    for (size_t t = 0; t < sizes.size(); ++t) {
      Bytes data(sizes[t]);
      // The step of 7 is odd, so the pattern repeats only every 256 bytes. The second fragment of
      // tile 0 starts at byte 1182 with value 82, not 0, so swapped fragments show up; adding t
      // tells tiles apart.
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + t);
      bufs[t].Append(data);
      tiles.push_back(static_cast<uint16_t>(t));
    }
    // Four different bytes, so a wrong byte order shows in the expected 1, 2, 3, 4.
    f.Seq = 0x01020304;
    f.W = w;
    f.H = h;
    f.Scale = scale;
    f.tileSize = 128;
    f.Tiles = tiles;
    f.tileData = bufs;
  }
  std::vector<Bytes> payloads(int L = 1200) {
    std::vector<Bytes> out;
    // Copies each payload, so the list does not depend on how long Packetize keeps the bytes
    // behind the span.
    core::Status s = f.Packetize(L, [&](std::span<const uint8_t> p) {
      out.emplace_back(p.begin(), p.end());
      return core::Status{};
    });
    EXPECT_TRUE(s);
    return out;
  }
};

TEST(Packetize, EmptyFrameIsOneFrameEnd) {
  HandFrame h({});
  // One second is 1,000,000 microseconds, 0x0F4240, which fills the low bytes of the eight-byte
  // big-endian time field. The two zero bytes after it are the tile count.
  h.f.Captured = std::chrono::system_clock::time_point(std::chrono::seconds(1));
  auto p = h.payloads();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0], (Bytes{0x11, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0x0F, 0x42, 0x40, 0, 0}));
}

TEST(Packetize, FragmentLayoutAndCut) {
  struct Case {
    size_t n;
    std::vector<size_t> fragSizes;
  };
  // The 18-byte header leaves 1182 data bytes in 1200. One byte more opens a second fragment of
  // 19, an exact multiple (2364) adds no empty one, 2500 leaves 136 + 18 = 154, and an empty tile
  // still sends a bare header.
  for (const Case& c : {Case{1182, {1200}}, Case{1183, {1200, 19}}, Case{0, {18}},
                        Case{2364, {1200, 1200}}, Case{2500, {1200, 1200, 154}}}) {
    SCOPED_TRACE(c.n);
    HandFrame h({c.n}, 1920, 1080, 2);
    auto p = h.payloads();
    ASSERT_EQ(p.size(), c.fragSizes.size() + 1);
    Bytes joined;
    for (size_t i = 0; i < c.fragSizes.size(); ++i) {
      ASSERT_EQ(p[i].size(), c.fragSizes[i]);
      const Bytes head(p[i].begin(), p[i].begin() + 18);
      const uint8_t frag = static_cast<uint8_t>(i), frags = static_cast<uint8_t>(c.fragSizes.size());
      // Big-endian fields in order: kind, sequence, tile, width 1920, height 1080, tile size 128,
      // fragment index from zero, fragment count, scale. Width and height stay at full size
      // although the scale is 2.
      EXPECT_EQ(head, (Bytes{0x10, 1, 2, 3, 4, 0, 0, 0x07, 0x80, 0x04, 0x38, 0x00, 0x80, 0, frag, 0,
                             frags, 0x02}));
      joined.insert(joined.end(), p[i].begin() + 18, p[i].end());
    }
    auto want = h.bufs[0].Bytes();
    // The four-iterator form also fails when the lengths differ.
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), want.begin(), want.end()));
    EXPECT_EQ(p.back(), (Bytes{0x11, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}));
  }
}

TEST(Packetize, FrameEndListsAtMost592Tiles) {
  HandFrame h(std::vector<size_t>(600, 10));
  auto p = h.payloads();
  ASSERT_EQ(p.size(), 601u) << "every tile is sent";
  const Bytes& end = p.back();
  // (1200 - 15) / 2 rounds down to 592 indices, and 15 + 2 * 592 = 1199. Only the list is cut
  // short, from its tail.
  ASSERT_EQ(end.size(), 1199u);
  EXPECT_EQ(core::GetU16(&end[13]), 592);
  EXPECT_EQ(core::GetU16(&end[15]), 0);
  EXPECT_EQ(core::GetU16(&end[15 + 2 * 591]), 591);
  // A smaller limit lists fewer, and the frame end still fits.
  auto q = h.payloads(100);
  EXPECT_EQ(q.back().size(), 15u + 2 * 42);
}

TEST(Packetize, EmitErrorStopsTheFrame) {
  // 3000 bytes need three fragments, so the error comes in the middle of a tile.
  HandFrame h({3000, 10});
  int calls = 0;
  const core::Error down("down");
  core::Status s = h.f.Packetize(1200, [&](std::span<const uint8_t>) -> core::Status {
    ++calls;
    return core::Fail(down);
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), down);
  EXPECT_EQ(calls, 1) << "nothing after the failed payload, no frame end";
  // 18 bytes hold the header and no data, so the limit must be at least 19; zero and negative
  // limits get the same error.
  for (int L : {18, 0, -5}) {
    auto r = h.f.Packetize(L, [&](std::span<const uint8_t>) { return core::Status{}; });
    ASSERT_FALSE(r) << L;
    EXPECT_EQ(r.error(), ErrPayloadTooSmall);
  }
}

TEST(Packetize, ReassemblyRebuildsEveryTileInAnyOrder) {
  capture::Synthetic s(1280, 720);
  s.SetFullMotion(true);
  Encoder e({});
  std::mt19937 rng(7);
  for (int scale : {1, 2}) {
    SCOPED_TRACE(scale);
    const capture::RGBA& pic = **s.Capture();
    auto f = e.EncodeScaled(pic.View(), false, 85, scale);
    ASSERT_TRUE(f);
    std::vector<Bytes> payloads;
    std::vector<uint8_t> buf;
    ASSERT_TRUE(f->Packetize(
        1200,
        [&](std::span<const uint8_t> p) {
          payloads.emplace_back(p.begin(), p.end());
          return core::Status{};
        },
        buf));
    // One payload per tile plus the frame end would leave fragment order untested.
    ASSERT_GT(payloads.size(), f->Tiles.size() + 1) << "tiles of several fragments";
    for (bool shuffle : {false, true}) {
      // Shuffles in place, so the ordered pass has to run first. The frame end may now arrive
      // before its tiles.
      if (shuffle) std::shuffle(payloads.begin(), payloads.end(), rng);
      Reassembler r;
      for (auto& p : payloads) r.Feed(p);
      ASSERT_EQ(r.ends.size(), 1u);
      EXPECT_EQ(r.ends[0].seq, f->Seq);
      EXPECT_EQ(r.ends[0].tiles, (std::vector<uint16_t>(f->Tiles.begin(), f->Tiles.end())));
      ASSERT_EQ(r.tiles.size(), f->Tiles.size());
      for (uint16_t t : f->Tiles) {
        // Tiles are keyed by frame sequence and tile number; at() throws if one never arrived.
        const Reassembler::Tile& got = r.tiles.at({f->Seq, t});
        ASSERT_TRUE(got.complete()) << t;
        auto want = f->tileData[t].Bytes();
        // Kept in a local so that begin and end come from the same object.
        Bytes bytes = got.bytes();
        ASSERT_TRUE(std::equal(bytes.begin(), bytes.end(), want.begin(), want.end())) << t;
        EXPECT_EQ(got.h.W, 1280);
        EXPECT_EQ(got.h.H, 720);
        EXPECT_EQ(got.h.TileSize, 128);
        EXPECT_EQ(got.h.Scale, scale);
      }
    }
  }
}

TEST(Control, Feedback) {
  // A kind byte and four big-endian 32-bit words, 17 bytes in all. The loss rate is 5 / (95 + 5) =
  // 0.05.
  Bytes p = {0x20, 0, 0, 0, 9, 0, 0, 0, 95, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF};
  auto fb = parseFeedback(p);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->Word0, 9u);
  EXPECT_EQ(fb->Received, 95u);
  EXPECT_EQ(fb->Lost, 5u);
  EXPECT_EQ(fb->Word3, 0xFFFFFFFFu);
  EXPECT_DOUBLE_EQ(fb->LossRate(), 0.05);
  Bytes longer = p;
  longer.insert(longer.end(), {1, 2, 3});
  auto fb2 = parseFeedback(longer);
  ASSERT_TRUE(fb2);
  EXPECT_EQ(fb2->Lost, 5u) << "a 20-byte feedback is read from its first 17 bytes";
  // 16 is one byte short of the fixed part.
  for (size_t n : {0, 1, 16}) {
    auto r = parseFeedback(std::span(p).first(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), ErrBadPacket);
    EXPECT_EQ(r.error().Message(), "video: paquete inválido");
  }
  // With nothing received or lost the rate is 0, not a division by zero.
  EXPECT_EQ((Feedback{0, 0, 0, 0}.LossRate()), 0);
  // The sum is taken in 64 bits: no wrap to a zero divisor.
  EXPECT_NEAR((Feedback{0, 0xFFFFFFFF, 1, 0}.LossRate()), 1.0 / 4294967296.0, 1e-15);
  EXPECT_EQ((Feedback{0, 0, 7, 0}.LossRate()), 1);
}

TEST(Control, TileList) {
  struct Case {
    Bytes p;
    std::optional<std::vector<uint16_t>> want;
  };
  // A kind byte, a 16-bit count, then that many 16-bit indices. Bytes past the count are ignored,
  // while a count larger than the data is refused. Index 65535 passes, as the parser knows no grid
  // to check it against.
  const Case cases[] = {
      {{0x22, 0, 2, 0, 5, 0, 7}, std::vector<uint16_t>{5, 7}},
      {{0x22, 0, 2, 0, 5, 0, 7, 9, 9}, std::vector<uint16_t>{5, 7}},
      {{0x22, 0, 0}, std::vector<uint16_t>{}},
      {{0x22, 0, 1, 0xFF, 0xFF}, std::vector<uint16_t>{65535}},
      {{0x22, 0, 2, 0, 5}, std::nullopt},
      {{0x22, 0xFF, 0xFF, 0, 1}, std::nullopt},
      {{0x22, 0}, std::nullopt},
      {{0x22}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parseTileList(c.p);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << ::testing::PrintToString(c.p);
    if (!r) {
      EXPECT_EQ(r.error(), ErrBadPacket);
      continue;
    }
    std::vector<uint16_t> got;
    for (size_t i = 0; i < r->size(); ++i) got.push_back((*r)[i]);
    EXPECT_EQ(got, *c.want);
  }
}

TEST(Console, ParsesWhatPacketizeWritesAndWritesWhatTheSenderParses) {
  // Fragment 2 of 3 is the last one, as indices start at zero.
  tileHeader h{0x01020304, 7, 1920, 1080, 128, 2, 3, 2};
  std::vector<uint8_t> p(TileHeaderSize);
  h.put(p.data());
  p.push_back(0xAB);
  auto f = parseTileFragment(p);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Header.Seq, h.Seq);
  EXPECT_EQ(f->Header.Tile, 7);
  EXPECT_EQ(f->Header.W, 1920);
  EXPECT_EQ(f->Header.H, 1080);
  EXPECT_EQ(f->Header.TileSize, 128);
  EXPECT_EQ(f->Header.Frag, 2);
  EXPECT_EQ(f->Header.Frags, 3);
  EXPECT_EQ(f->Header.Scale, 2);
  ASSERT_EQ(f->Data.size(), 1u);
  EXPECT_EQ(f->Data[0], 0xAB);
  // Without a whole header there is no fragment.
  EXPECT_FALSE(parseTileFragment(std::span(p).first(TileHeaderSize - 1)));

  std::vector<uint8_t> end = {KindFrameEnd, 0,    0,    0, 9, 0, 0, 0, 0, 0,
                              0x0F,         0x42, 0x40, 0, 2, 0, 5, 0, 7};
  auto e = parseFrameEnd(end);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Seq, 9u);
  EXPECT_EQ(e->CapturedMicros, 1000000);
  ASSERT_EQ(e->Count(), 2u);
  EXPECT_EQ(e->Tile(1), 7);
  end.pop_back();  // one byte short of its second index
  EXPECT_FALSE(parseFrameEnd(end));

  auto fb = parseFeedback(MarshalFeedback({1, 95, 5, 4}));
  ASSERT_TRUE(fb);
  EXPECT_DOUBLE_EQ(fb->LossRate(), 0.05);
  EXPECT_EQ(MarshalKeyFrameRequest(), std::vector<uint8_t>{KindKeyFrameRequest});
  // More than one request can carry: 3 bytes of kind and count leave room for 598 indices in 1200.
  std::vector<uint16_t> many(700);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint16_t>(i);
  auto req = MarshalTileRequest(many);
  EXPECT_LE(req.size(), 1200u);
  auto list = parseTileList(req);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), (1200u - 3) / 2);
  // Entry 597 is the last that fits, so the list keeps the first 598 in order and drops the rest.
  EXPECT_EQ((*list)[597], 597);
}

TEST(Control, IsVideo) {
  EXPECT_FALSE(IsVideo({}));
  // An int counter, since a uint8_t would wrap at 255 and never end the loop.
  for (int k = 0; k < 256; ++k) {
    const uint8_t b = static_cast<uint8_t>(k);
    // The test is a plain range on the first byte, so kinds with no parser here, such as 0x18,
    // pass too.
    EXPECT_EQ(IsVideo(std::span(&b, 1)), k >= 0x10 && k <= 0x22) << k;
  }
}

}  // namespace
}  // namespace qd::video
