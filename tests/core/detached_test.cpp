// Detached threads: every start runs its function, also when each start comes while the thread
// before it is still ending (the pattern in which a detached thread of the mingw-w64 library
// sometimes never ran), and the function's captures go with the thread.
#include "core/detached.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "core/event.h"

namespace qd::core {
namespace {

using namespace std::chrono_literals;

TEST(StartDetached, EveryStartRunsItsFunctionWhileEarlierThreadsEnd) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 3000; ++i) {
    auto started = std::make_shared<Event>();
    ASSERT_TRUE(StartDetached([started, i, &ran] {
      ran.fetch_add(1);
      started->Fire();
      // The thread goes on a little after the caller has moved on to the next start.
      volatile int spin = 0;
      for (int k = 0; k < 100 * (i % 7); ++k) spin = spin + k;
    }));
    ASSERT_TRUE(started->WaitFor(30s)) << "start " << i << " never ran its function";
  }
  EXPECT_EQ(ran.load(), 3000);
}

TEST(StartDetached, TheFunctionsCapturesAreReleasedWhenItEnds) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  Event finished;
  ASSERT_TRUE(StartDetached([held = std::move(held), &finished] { finished.Fire(); }));
  ASSERT_TRUE(finished.WaitFor(30s));
  // The thread drops the function after it returns: wait for that, bounded.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
    Event().WaitFor(1ms);
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace qd::core
