// The console line reader and the final wait.
#include "agent/console_lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace qd::agent {
namespace {

using namespace std::chrono_literals;

// A read function that returns the given chunks one per call, then end of input.
readFn chunks(std::vector<std::string> parts) {
  // The list and the position sit behind a shared pointer, so copies of the returned function
  // continue the same input instead of starting again.
  auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(parts), 0);
  return [state](std::span<char> buf) -> core::Result<size_t> {
    auto& [list, i] = *state;
    // Zero bytes mean end of input. An empty chunk gives the same result, so the reader cannot
    // tell the two apart.
    if (i == list.size()) return size_t{0};
    std::string& s = list[i++];
    // A chunk is handed over whole, never split over two calls, so it has to fit the reader's
    // buffer.
    EXPECT_LE(s.size(), buf.size());
    std::memcpy(buf.data(), s.data(), s.size());
    return s.size();
  };
}

std::vector<std::string> readAll(readFn read) {
  core::Chan<std::string> lines(0);
  std::jthread reader([&] { readLines(read, lines); });
  std::vector<std::string> got;
  while (auto l = lines.Recv()) got.push_back(*l);
  return got;
}

TEST(ConsoleLines, TrimsLowersAndSplits) {
  // "Ño" and "ño" arrive in separate reads and form one line, "ñoño". Blank lines are kept as
  // empty strings, inner spaces survive, and the last line counts even without a newline.
  auto got = readAll(chunks({"   \n C \r\nSÍ\nÑo", "ño\n\t\n", "ver  cosas", ""}));
  std::vector<std::string> want = {"", "c", "sí", "ñoño", "", "ver  cosas"};
  EXPECT_EQ(got, want);
}

TEST(ConsoleLines, ReadErrorAndClosedInputCloseTheQueueAtOnce) {
  EXPECT_TRUE(readAll(chunks({})).empty());
  readFn failing = [](std::span<char>) -> core::Result<size_t> {
    return core::Fail(core::Error("roto"));
  };
  EXPECT_TRUE(readAll(failing).empty());
}

TEST(ConsoleLines, LineWaitsForItsConsumer) {
  core::Chan<std::string> lines(0);
  std::atomic<bool> handed{false};
  std::jthread reader([&] {
    readLines(chunks({"s\n"}), lines);
    handed = true;
  });
  // The pause gives the reader time to reach its blocked send. A slow thread start cannot fail the
  // check, because handed is still false then.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(handed.load()) << "the reader keeps the line until somebody takes it";
  EXPECT_EQ(lines.Recv(), "s");
  EXPECT_EQ(lines.Recv(), std::nullopt);
}

TEST(ConsoleLines, FinalWaitEnds) {
  std::string out;
  auto sink = [&](std::string_view s) { out += s; };
  int started = 0;
  auto start = [&] { ++started; };
  core::Context bg = core::Context::Background();

  core::Chan<std::string> closed(0);
  closed.Close();
  waitBeforeExit(start, closed, sink, 1h, bg);  // returns at once
  EXPECT_EQ(out, "\nPulse Enter para cerrar esta ventana…");
  EXPECT_EQ(started, 1);

  core::Chan<std::string> lines(0);
  std::jthread typist([&] { (void)lines.Send(""); });
  waitBeforeExit(start, lines, sink, 1h, bg);

  core::Chan<std::string> silent(0);
  // Nobody sends on this queue and it stays open, so the 10 ms limit is what ends the wait.
  waitBeforeExit(start, silent, sink, 10ms, bg);

  core::Context cancelled = bg.WithCancel();
  cancelled.Cancel();
  waitBeforeExit(start, silent, sink, 1h, cancelled);
  // The start function ran once in each of the four waits, even with the queue closed or the
  // context cancelled.
  EXPECT_EQ(started, 4);
}

}  // namespace
}  // namespace qd::agent
