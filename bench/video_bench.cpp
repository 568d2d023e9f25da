// Tile encoder benchmarks: change detection of an unchanged picture against a plain memcmp of the
// same bytes, and whole-frame encoding against TurboJPEG alone on the same tiles.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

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

// The 2×2 downscale of a whole 1080p picture tile by tile into one half-tile scratch, as the
// encoder's workers do; arg 1 also copies each tile into a reference picture on the way (the
// encoder's pass over a changed tile).
void BM_Downscale2Tiles(benchmark::State& state) {
  const bool copy = state.range(0) != 0;
  RGBA pic = picture(1920, 1080, true), ref(1920, 1080), half(64, 64);
  for (auto _ : state) {
    for (int y = 0; y < 1080; y += 128) {
      for (int x = 0; x < 1920; x += 128) {
        const auto tile = pic.SubImage(x, y, std::min(128, 1920 - x), std::min(128, 1080 - y));
        if (copy) {
          qd::video::downscale2CopyTo(tile, half.Pix(), half.Stride(), ref.At(x, y), ref.Stride());
        } else {
          qd::video::downscale2To(tile, half.Pix(), half.Stride());
        }
        benchmark::DoNotOptimize(half.Pix());
      }
    }
  }
  state.SetBytesProcessed(state.iterations() * int64_t{4} * 1920 * 1080);
}
BENCHMARK(BM_Downscale2Tiles)->ArgName("copy")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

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
