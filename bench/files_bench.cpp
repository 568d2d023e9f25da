// File transfer while the picture streams, on loopback: qd-server (in this process), the agent's
// side (synthetic 1920×1080 source and the real sender, the capability exchange, the transfer
// engine answering yes) and the console's session. Measures, first without a transfer, then
// while the console sends a file and while it fetches one as large: the video's frames per
// second, the transfer's throughput, and the round trip of a probe sent every 50 ms through the
// same link (median and 95th percentile), which waits where input would.
//
//   files_bench [-mb 200] [-seconds 5] [-fps 25]
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <thread>

#include "capture/synthetic.h"
#include "channel/caps.h"
#include "core/flags.h"
#include "core/payload_kinds.h"
#include "loopback_server.h"
#include "session_window.h"
#include "signal/signal.h"
#include "tech/session.h"
#include "transfer/files.h"
#include "video/proto.h"
#include "video/sender.h"

using namespace qd;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// mb MiB that no compressor could shrink.
void randomFile(const fs::path& p, int mb, uint32_t seed) {
  // A fixed seed gives the same bytes on every run.
  std::mt19937 rng(seed);
  std::vector<uint32_t> block(1 << 16);
  std::ofstream out(p, std::ios::binary);
  // A block is 65536 words of 4 bytes, so four make one MiB: mb = 200 writes 800 blocks.
  for (int i = 0; i < mb * 4; ++i) {  // 256 KiB blocks
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), 1 << 18);
  }
}

// Sets up both ends in this process: the agent's side registers and approves, the console joins
// from a second thread, and the agent's tasks then serve the connection while this thread
// measures. The three measurements run one after another over the same session, so their figures
// can be compared. Returns 0 only when both transfers ended as "done".
int run(int mb, int seconds, int fps) {
  auto srv = bench::startLoopbackServer("files-bench");
  if (!srv) return 1;
  const fs::path dir = fs::path(srv->dir) / "files";
  fs::create_directories(dir / "in");
  fs::create_directories(dir / "fetched");
  // Different seeds give two files of the same size with different contents.
  randomFile(dir / "bench.bin", mb, 1);  // the console's, sent
  randomFile(dir / "agent.bin", mb, 2);  // the agent's, fetched
  const signal::Settings settings{net::TLSConfig{"localhost", srv->caPEM}};
  // One deadline covers the setup and both transfers, so a stalled run does not wait forever.
  auto ctx = core::Context::Background().WithTimeout(10min);
  auto sig = signal::Signal::Dial(ctx, srv->url, &settings);
  if (!sig) return 1;
  auto reg = (*sig)->RegisterClientKeep(ctx, "bench-agent", "", "");
  if (!reg) return 1;

  bench::transferWatch watch;
  // Holds an error until the joiner replaces it, and is declared before that thread so that it
  // outlives it.
  core::Result<std::unique_ptr<tech::Session>> console = core::Fail(core::Error("not joined"));
  // Joining needs the approval given below on this thread, so it runs on its own.
  std::jthread joiner([&] {
    tech::JoinOptions opts;
    opts.Server = srv->url;
    opts.Name = "bench";
    opts.Code = reg->Code;
    opts.Signal = settings;
    console = tech::Session::Join(ctx, std::move(opts), [&](const tech::SessionEvent& e) {
      if (e.Type == tech::SessionEvent::kFile) watch.Handle(e.File);
    });
  });
  if (!(*sig)->WaitJoinRequest(ctx)) return 1;
  auto info = (*sig)->Approve(ctx);
  if (!info || !*info) return 1;
  transport::Options o;
  // Both ends are on this machine, so loopback addresses have to be offered.
  o.IncludeLoopback = true;
  auto conn = (*sig)->Connect(ctx, **info, std::move(o));
  if (!conn) return 1;

  capture::Synthetic src(1920, 1080);
  video::StreamConfig sc;
  sc.FPS = fps;
  auto sender = video::NewSender(src, **conn, sc);
  channel::Capabilities caps(**conn, channel::kChannelFiles);
  transfer::FilesOptions fo;
  fo.Folder = [&]() -> core::Result<fs::path> { return dir / "in"; };
  fo.Spent = [&](size_t n) { sender->Spent(n); };
  // The event handler needs the engine, but the engine is built from the options that hold the
  // handler. The pointer closes this circle and is set before the tasks that feed the engine
  // start.
  transfer::Files* files = nullptr;
  fo.OnEvent = [&](const transfer::Event& e) {
    // Offered covers the file the console sends, requested the one it fetches; both are accepted
    // at once, so no person is needed.
    if (e.Type == transfer::Event::kOffered || e.Type == transfer::Event::kRequested) {
      files->Answer(e.ID, true);
    }
  };
  transfer::Files agentFiles(**conn, std::move(fo));
  files = &agentFiles;
  auto live = ctx.WithCancel();
  std::vector<std::jthread> tasks;
  tasks.emplace_back([&] { (void)sender->Run(live); });
  tasks.emplace_back([&] { caps.Run(live); });
  tasks.emplace_back([&] { agentFiles.Run(live); });
  // The connection's single receive loop, which hands each payload on by its first byte. It ends
  // when Recv fails, as after the cancel of live, or on an empty payload.
  tasks.emplace_back([&] {
    for (;;) {
      auto p = (*conn)->Recv(live);
      if (!p || p->empty()) return;
      const uint8_t k = (*p)[0];
      if (video::IsVideo(*p)) {
        sender->HandleControl(*p);
      } else if (k == core::kinds::Capabilities) {
        caps.Handle(*p);
      } else if (k >= core::kinds::FileChunk && k <= core::kinds::FileDataAck) {
        agentFiles.Handle(*p);
      } else if (p->size() >= 4 && std::equal(p->begin(), p->begin() + 4, "ping")) {
        // Only the first four bytes change, so whatever follows "ping" goes back to the prober as
        // it came.
        std::copy_n("pong", 4, p->begin());
        (void)(*conn)->Send(*p);
      }
    }
  });
  // The joiner writes console, so it may be read only after this join.
  joiner.join();
  if (!console) {
    fmt::print(stderr, "join: {}\n", console.error().Message());
    return 1;
  }
  tech::Session& s = **console;
  std::this_thread::sleep_for(3s);  // the first complete frame and the rate settling

  // The baseline is taken before any file moves, with the same 50 ms probe period as the
  // transfers.
  const auto until = core::SteadyClock::now() + std::chrono::seconds(seconds);
  const bench::sessionWindow idle = bench::measureWindow(
      s, [&] { return core::SteadyClock::now() >= until; }, 50ms);

  s.SetFilesFolder(dir / "fetched");
  const auto sent = bench::measureTransfer(
      s, watch, [&] { return s.SendFile(ctx, dir / "bench.bin"); }, 50ms);
  const auto fetched = bench::measureTransfer(
      s, watch, [&] { return s.FetchFile(ctx, (dir / "agent.bin").string()); }, 50ms);
  // Clearing tasks joins its threads, and their loops run on live, so the cancel has to come
  // first.
  live.Cancel();
  s.Close();
  tasks.clear();
  (*sig)->Close();

  fmt::print("{:<22} {:>7} {:>12} {:>10} {:>9}\n", "window", "fps", "file Mbit/s", "rtt p50",
             "rtt p95");
  fmt::print("{:<22} {:>7.1f} {:>12} {:>10.1f} {:>9.1f}\n", "video only", idle.fps, "-", idle.p50(),
             idle.p95());
  bool ok = true;
  for (const auto& [way, t] : {std::pair{"send", &sent}, std::pair{"fetch", &fetched}}) {
    // t points to a Result: the first test catches a transfer that gave no figures, the second one
    // that ended in another way than "done". The other direction's row is still printed.
    if (!*t || t->value().outcome != "done") {
      fmt::print(stderr, "{}: {}\n", way, *t ? t->value().outcome : t->error().Message());
      ok = false;
      continue;
    }
    const bench::transferFigures& f = t->value();
    fmt::print("{:<22} {:>7.1f} {:>12.1f} {:>10.1f} {:>9.1f}\n",
               fmt::format("video + {} MiB {}", mb, way), f.window.fps, f.mbps, f.window.p50(),
               f.window.p95());
  }
  return ok ? 0 : 1;
}

}  // namespace

// Exits with 2 on bad flags, a request for help or a size that is not positive, otherwise with the
// result of run. Inside main, fs is the flag set and hides the filesystem alias.
int main(int argc, char** argv) {
  core::FlagSet fs("files_bench");
  int mb = 200, seconds = 5, fps = 25;
  fs.Int("mb", &mb, 200, "MiB of the file sent");
  fs.Int("seconds", &seconds, 5, "measuring time without a transfer");
  fs.Int("fps", &fps, 25, "the agent's frame rate");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto p = fs.Parse(args); !p || *p == core::FlagSet::kHelp || mb <= 0) {
    fmt::print(stderr, "{}", fs.Usage());
    return 2;
  }
  return run(mb, seconds, fps);
}
