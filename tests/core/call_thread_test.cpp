// The call thread: calls from many threads run one at a time on the one thread, each caller
// waiting for its own; Stop runs its last call once and later calls are refused.
#include "core/call_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qd::core {
namespace {

TEST(CallThread, CallsFromManyThreadsRunOneAtATimeOnOneThread) {
  CallThread t;
  std::thread::id runner;
  int inside = 0, total = 0;  // touched only on the call thread
  bool overlapped = false, otherThread = false;
  std::vector<std::jthread> callers;
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        int seen = -1;
        ASSERT_TRUE(t.Run([&] {
          if (runner == std::thread::id()) runner = std::this_thread::get_id();
          otherThread |= runner != std::this_thread::get_id();
          overlapped |= ++inside != 1;
          seen = ++total;
          --inside;
        }));
        // The caller returns only after its call ran.
        EXPECT_GT(seen, 0);
      }
    });
  }
  callers.clear();
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(otherThread);
  EXPECT_NE(runner, std::this_thread::get_id());
  EXPECT_EQ(total, 800);
}

TEST(CallThread, StopRunsTheLastCallOnceAndLaterCallsAreRefused) {
  CallThread t;
  int lasts = 0;
  std::thread::id ranOn;
  ASSERT_TRUE(t.Run([&] { ranOn = std::this_thread::get_id(); }));
  t.Stop([&] {
    ++lasts;
    EXPECT_EQ(std::this_thread::get_id(), ranOn);
  });
  t.Stop([&] { ++lasts; });
  EXPECT_EQ(lasts, 1);
  bool ran = false;
  EXPECT_FALSE(t.Run([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(CallThread, CallersRacingStopAreEitherServedOrRefused) {
  CallThread t;
  std::atomic<int> ran = 0, served = 0, refused = 0;
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < 4; ++c) {
      callers.emplace_back([&] {
        for (int i = 0; i < 300; ++i) ++(t.Run([&] { ++ran; }) ? served : refused);
      });
    }
    t.Stop();
  }
  // A call that reported success ran, and one refused did not: nothing is lost or run twice.
  EXPECT_EQ(ran.load(), served.load());
  EXPECT_EQ(served + refused, 1200);
}

}  // namespace
}  // namespace qd::core
