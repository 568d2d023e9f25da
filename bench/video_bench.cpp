// Tile encoder benchmarks: change detection of an unchanged picture against a plain memcmp of the
// same bytes, and whole-frame encoding against TurboJPEG alone on the same tiles.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "capture/synthetic.h"
#include "video/encoder.h"

namespace {

using qd::capture::RGBA;
using qd::capture::Synthetic;
using qd::video::Encoder;

// A synthetic picture (desktop or full motion) copied into a picture of its own.
RGBA picture(int w, int h, bool motion) {
  Synthetic s(w, h);
  s.SetFullMotion(motion);
  const RGBA& src = **s.Capture();
  RGBA out(w, h);
  std::memcpy(out.Pix(), src.Pix(), static_cast<size_t>(src.Stride()) * h);
  return out;
}

void BM_ChangeDetectionUnchanged(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  RGBA pic = picture(w, h, false);
  // No refresh steps: an unchanged picture lists nothing and compresses nothing.
  Encoder e({.Workers = 1, .RefreshPeriod = std::chrono::hours(1000000)});
  (void)e.EncodeScaled(pic.View(), false, 70, 1);
  for (auto _ : state) {
    auto f = e.EncodeScaled(pic.View(), false, 70, 1);
    if (!f || !f->Tiles.empty()) state.SkipWithError("tiles listed on an unchanged picture");
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(state.iterations() * int64_t{4} * w * h);
}
BENCHMARK(BM_ChangeDetectionUnchanged)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Unit(benchmark::kMicrosecond);

void BM_Memcmp(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  RGBA a = picture(w, h, false), b = picture(w, h, false);
  const size_t n = static_cast<size_t>(a.Stride()) * h;
  for (auto _ : state) {
    int r = std::memcmp(a.Pix(), b.Pix(), n);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_Memcmp)->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMicrosecond);

// The memory traffic a scale-2 frame cannot avoid, apart from compression. Args:
// - pass: 0 reads the picture's 8.3 MB and does nothing else; 1 halves it band by band (a row of
//   128-pixel tiles as one rectangle) into a half-band scratch, as the encoder's workers do on a
//   complete frame; 2 also copies each band into a reference picture on the way (the encoder's
//   pass over changed tiles);
// - cold: 0 works on the same picture every time (in the cache after the first pass); 1 on the
//   next of 64 pictures (530 MB) in an order that jumps between them, so the picture comes from
//   memory, as it does for the encoder between two frames.
void BM_PicturePass(benchmark::State& state) {
  const int pass = static_cast<int>(state.range(0));
  const bool cold = state.range(1) != 0;
  std::vector<RGBA> pics;
  pics.push_back(picture(1920, 1080, true));
  const size_t bytes = static_cast<size_t>(pics[0].Stride()) * 1080;
  for (int i = 1; i < (cold ? 64 : 1); i++) {
    pics.emplace_back(1920, 1080);
    std::memcpy(pics.back().Pix(), pics[0].Pix(), bytes);
  }
  RGBA ref(1920, 1080), half(960, 64);
  size_t next = 0;
  for (auto _ : state) {
    const RGBA& pic = pics[next];
    next = (next + 29) % pics.size();
    if (pass == 0) {
      const auto* p = reinterpret_cast<const uint64_t*>(pic.Pix());
      const size_t words = bytes / sizeof(uint64_t);
      uint64_t acc = 0;
      for (size_t i = 0; i < words; i += 4) acc += (p[i] ^ p[i + 1]) + (p[i + 2] ^ p[i + 3]);
      benchmark::DoNotOptimize(acc);
      continue;
    }
    for (int y = 0; y < 1080; y += 128) {
      const auto band = pic.SubImage(0, y, 1920, std::min(128, 1080 - y));
      if (pass == 2) {
        qd::video::downscale2CopyTo(band, half.Pix(), half.Stride(), ref.At(0, y), ref.Stride());
      } else {
        qd::video::downscale2To(band, half.Pix(), half.Stride());
      }
      benchmark::DoNotOptimize(half.Pix());
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PicturePass)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"pass", "cold"})
    ->Unit(benchmark::kMicrosecond);

// args: motion (0 desktop, 1 full motion), quality, scale, workers
void BM_EncodeFrame(benchmark::State& state) {
  const bool motion = state.range(0) != 0;
  const int q = static_cast<int>(state.range(1)), scale = static_cast<int>(state.range(2));
  const int workers = static_cast<int>(state.range(3));
  RGBA pic = picture(1920, 1080, motion);
  Encoder e({.Workers = workers});
  int64_t bytes = 0;
  for (auto _ : state) {
    auto f = e.EncodeScaled(pic.View(), /*force=*/true, q, scale);
    if (!f) state.SkipWithError("encoding failed");
    bytes = f->Bytes;
  }
  state.counters["bytes/frame"] = static_cast<double>(bytes);
}

// TurboJPEG alone on the same 135 tiles, one thread, from the picture with its stride (for
// scale 2, from tiles halved beforehand).
void BM_TurboJPEGAlone(benchmark::State& state) {
  const bool motion = state.range(0) != 0;
  const int q = static_cast<int>(state.range(1)), scale = static_cast<int>(state.range(2));
  RGBA pic = picture(1920, 1080, motion);
  struct Tile {
    RGBA half;
    qd::capture::RGBAView view;
  };
  std::vector<Tile> tiles;
  for (int y = 0; y < 1080; y += 128) {
    for (int x = 0; x < 1920; x += 128) {
      Tile t;
      t.view = pic.SubImage(x, y, std::min(128, 1920 - x), std::min(128, 1080 - y));
      if (scale == 2) {
        qd::video::downscale2(t.half, t.view);
        t.view = t.half.View();
      }
      tiles.push_back(std::move(t));
    }
  }
  tjhandle tj = tjInitCompress();
  std::vector<unsigned char> buf(tjBufSize(128, 128, TJSAMP_420));
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const Tile& t : tiles) {
      unsigned char* out = buf.data();
      unsigned long size = buf.size();
      tjCompress2(tj, t.view.Pix, t.view.W, t.view.Stride, t.view.H, TJPF_RGBA, &out, &size,
                  TJSAMP_420, q, TJFLAG_NOREALLOC);
      bytes += static_cast<int64_t>(size);
    }
  }
  tjDestroy(tj);
  state.counters["bytes/frame"] = static_cast<double>(bytes);
}

void encodeArgs(benchmark::internal::Benchmark* b) {
  for (int motion : {0, 1}) {
    for (int q : {25, 50, 70, 85}) {
      for (int scale : {1, 2}) {
        for (int workers : {1, 2}) b->Args({motion, q, scale, workers});
      }
    }
  }
}
void aloneArgs(benchmark::internal::Benchmark* b) {
  for (int motion : {0, 1}) {
    for (int q : {25, 50, 70, 85}) {
      for (int scale : {1, 2}) b->Args({motion, q, scale});
    }
  }
}
BENCHMARK(BM_EncodeFrame)
    ->Apply(encodeArgs)
    ->ArgNames({"motion", "q", "scale", "workers"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TurboJPEGAlone)
    ->Apply(aloneArgs)
    ->ArgNames({"motion", "q", "scale"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
