// Input-side benchmarks: parsing and applying a full input batch through the controller, and
// reassembling clipboard texts up to the largest one.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "input/clipsync.h"
#include "input/controller.h"
#include "input/proto.h"

namespace qd::input {
namespace {

class NullConn final : public Conn {
 public:
  core::Status Send(std::span<const uint8_t>) override { return {}; }
};

// Accepts everything and does nothing, so that the figures are the controller's own cost.
class NullInjector final : public Injector {
 public:
  core::Status BlockLocal(bool) override { return {}; }
  core::Status Close() override { return {}; }
  CursorPosition CursorPos() override { return {}; }
  core::Status Key(const input::Key&, bool) override { return {}; }
  core::Status MouseButton(Button, bool) override { return {}; }
  core::Status MouseMove(int x, int y) override {
    benchmark::DoNotOptimize(x + y);
    return {};
  }
  std::string Name() const override { return "null"; }
  core::Status Scroll(int, int) override { return {}; }
  core::Status Text(std::string_view) override { return {}; }
};

// 255 events as a technician's console sends them while typing and moving: mostly moves, some
// keys and buttons, a few short texts.
std::vector<uint8_t> fullBatch() {
  std::vector<uint8_t> b;
  core::ByteWriter w(b);
  w.U8(KindInput).U32(1).U8(255);
  for (int i = 0; i < 255; ++i) {
    switch (i % 8) {
      case 0:
        w.U8(EventKey).U16(0x04 + i % 26).U8(i % 16 < 8);
        break;
      case 1:
        w.U8(EventButton).U16(i).U16(i).U8(1).U8(i % 16 < 8);
        break;
      case 2:
        w.U8(EventText).U8(3).Text("añ");
        break;
      default:
        w.U8(EventMove).U16(i * 7).U16(i * 3);
    }
  }
  return b;
}

void BM_ParseEvents255(benchmark::State& state) {
  std::vector<uint8_t> b = fullBatch();
  for (auto _ : state) {
    auto ev = parseEvents(std::span(b).subspan(kBatchHeader), 255);
    benchmark::DoNotOptimize(ev);
  }
  state.SetItemsProcessed(state.iterations() * 255);
}
BENCHMARK(BM_ParseEvents255);

// The whole path of one batch: receiver, controller (permission, bucket, mapping, tracking),
// injector call, acknowledgement.
void BM_HandleBatch255(benchmark::State& state) {
  NullConn conn;
  ControllerConfig cfg{.AllowControl = true,
                       .AllowLocalLock = false,
                       .Bounds = {},
                       .Origin = {},
                       .MaxEventsPerSec = 1'000'000'000,
                       .OnInject = {},
                       .Logf = {}};
  cfg.Bounds = [] { return std::pair{1920, 1080}; };
  auto c = NewController(std::make_shared<NullInjector>(), conn, cfg);
  std::vector<uint8_t> b = fullBatch();
  uint32_t seq = 1;
  for (auto _ : state) {
    core::PutU32(&b[1], seq++);
    c->Handle(b);
  }
  if (c->Injected() != static_cast<int64_t>(state.iterations()) * 255) {
    state.SkipWithError("events were not all injected");
  }
  state.SetItemsProcessed(state.iterations() * 255);
}
BENCHMARK(BM_HandleBatch255);

// Reassembly of a text of the given size from 1191-byte chunks, arriving in order.
void BM_ClipReassemble(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t chunk = kClipDefaultPayload - kClipHeader;
  const size_t count = size == 0 ? 1 : (size + chunk - 1) / chunk;
  std::string text(size, 'x');
  std::vector<std::vector<uint8_t>> chunks;
  for (size_t j = 0; j < count; ++j) {
    std::vector<uint8_t> p;
    core::ByteWriter(p)
        .U8(KindClipChunk)
        .U32(0)
        .U16(static_cast<uint16_t>(j))
        .U16(static_cast<uint16_t>(count))
        .Text(std::string_view(text).substr(j * chunk, chunk));
    chunks.push_back(std::move(p));
  }
  NullConn conn;
  size_t got = 0;
  ClipSync cs(conn, 1200, [&](std::string t) { got += t.size(); });
  uint32_t id = 1;
  for (auto _ : state) {
    for (auto& p : chunks) {
      core::PutU32(&p[1], id);
      cs.Handle(p);
    }
    ++id;
  }
  if (got != size * state.iterations()) state.SkipWithError("texts were not all delivered");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ClipReassemble)->Arg(32768)->Arg(65536)->Arg(131072)->Arg(262144);

}  // namespace
}  // namespace qd::input
