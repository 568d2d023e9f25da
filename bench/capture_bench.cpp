// X11 capture benchmarks on a private 1920×1080 Xvfb: one whole frame read and converted with each
// pixel transport, a capture of a screen nobody drew on (damage tracking), and the BGRX to RGBA
// conversion alone with each code path.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "capture/bgrx.h"
#include "capture/x11/x11_capturer.h"
#include "support/x11/xvfb.h"

namespace {

using qd::capture::x11::Options;
using qd::capture::x11::Transport;
using qd::capture::x11::X11Capturer;

qd::testing::Xvfb* xvfb = nullptr;

std::unique_ptr<X11Capturer> open(benchmark::State& state, Options o) {
  o.Display = xvfb->Display();
  auto c = X11Capturer::Open(o);
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return nullptr;
  }
  return std::move(*c);
}

// Every capture reads the whole screen (no damage tracking).
void BM_CaptureFrame(benchmark::State& state) {
  auto t = static_cast<Transport>(state.range(0));
  auto c = open(state, {.Damage = false, .Best = t});
  if (!c) return;
  if (c->InUse() != t) state.SkipWithError("transport not available");
  for (auto _ : state) {
    auto img = c->Capture();
    if (!img) state.SkipWithError(img.error().Message().c_str());
    benchmark::DoNotOptimize(img);
  }
  state.SetLabel(t == Transport::Memfd ? "memfd" : t == Transport::SysV ? "sysv" : "getimage");
  state.SetBytesProcessed(state.iterations() * int64_t{4} * 1920 * 1080);
}
BENCHMARK(BM_CaptureFrame)
    ->Arg(static_cast<int>(Transport::Memfd))
    ->Arg(static_cast<int>(Transport::SysV))
    ->Arg(static_cast<int>(Transport::GetImage))
    ->Unit(benchmark::kMillisecond);

// A static screen with damage tracking: the previous picture, no read.
void BM_CaptureStatic(benchmark::State& state) {
  auto c = open(state, {});
  if (!c) return;
  (void)c->Capture();
  uint64_t reads = c->Reads();
  for (auto _ : state) benchmark::DoNotOptimize(c->Capture());
  if (c->Reads() != reads) state.SkipWithError("a static screen was read");
}
BENCHMARK(BM_CaptureStatic)->Unit(benchmark::kMicrosecond);

void BM_ConvertBGRX(benchmark::State& state) {
  auto paths = qd::capture::BGRXPaths();
  if (static_cast<size_t>(state.range(0)) >= paths.size()) {
    state.SkipWithError("path not available on this processor");
    return;
  }
  const auto& path = paths[static_cast<size_t>(state.range(0))];
  const int w = 1920, h = 1080;
  std::vector<uint8_t> src(size_t(4) * w * h, 0x5A), dst(src.size());
  for (auto _ : state) {
    path.Convert(dst.data(), 4 * w, src.data(), 4 * w, w, h);
    benchmark::ClobberMemory();
  }
  state.SetLabel(std::string(path.Name));
  state.SetBytesProcessed(state.iterations() * int64_t{4} * w * h);
}
BENCHMARK(BM_ConvertBGRX)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qd::testing::Xvfb x(1920, 1080);
  xvfb = &x;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
