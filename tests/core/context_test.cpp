// Contexts: cancellation reaches every descendant with the cause, deadlines, and the waits; the
// shared timer thread behind deadlines.
#include "core/context.h"
#include "core/event.h"
#include "core/timer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qd::core {
namespace {

// The timer thread waits for its earliest deadline; stopping that timer while the thread waits,
// then scheduling another, must leave the thread reading nothing that was freed (the sanitizer
// builds catch it) and fire the new one.
TEST(Timer, StoppingTheTimerBeingWaitedForThenAddingAnother) {
  for (int i = 0; i < 3; ++i) {
    Timer far = AfterFunc(std::chrono::hours(1), [] {});
    Event started;
    Timer warm = AfterFunc(std::chrono::milliseconds(1), [&] { started.Fire(); });
    ASSERT_TRUE(started.WaitFor(std::chrono::seconds(10)));  // the thread now waits for `far`
    EXPECT_TRUE(far.Stop());
    Event fired;
    Timer soon = AfterFunc(std::chrono::milliseconds(5), [&] { fired.Fire(); });
    EXPECT_TRUE(fired.WaitFor(std::chrono::seconds(10)));
  }
}

TEST(Context, CancelReachesEveryDescendant) {
  Context root = Context::Background().WithCancel();
  std::vector<Context> all;
  // A tree of depth 4 and fan-out 3, with a deadline node in the middle.
  std::vector<Context> level{root};
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<Context> next;
    for (auto& c : level) {
      for (int i = 0; i < 3; ++i) {
        next.push_back(i == 1 ? c.WithTimeout(1h) : c.WithCancel());
      }
    }
    all.insert(all.end(), next.begin(), next.end());
    level = next;
  }
  for (auto& c : all) EXPECT_FALSE(c.IsDone());
  const Error cause("cerrado por el usuario");
  root.Cancel(cause);
  for (auto& c : all) {
    EXPECT_TRUE(c.Done().Fired());
    EXPECT_EQ(c.Err(), cause);
  }
}

TEST(Context, ChildCancelLeavesParentAndFirstReasonWins) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  const Error first("primero"), second("segundo");
  child.Cancel(first);
  child.Cancel(second);
  EXPECT_EQ(child.Err(), first);
  EXPECT_FALSE(parent.IsDone());
  parent.Cancel();
  EXPECT_EQ(parent.Err(), ErrCanceled);
  EXPECT_EQ(child.Err(), first);
  // A child of an ended context is born ended.
  EXPECT_EQ(parent.WithCancel().Err(), ErrCanceled);
}

TEST(Context, BackgroundCannotBeCancelled) {
  Context::Background().Cancel();
  EXPECT_FALSE(Context::Background().IsDone());
  EXPECT_FALSE(Context::Background().Deadline());
}

TEST(Context, DeadlineEndsContextAndChildrenInheritEarlierOne) {
  Context ctx = Context::Background().WithTimeout(30ms);
  Context later = ctx.WithTimeout(1h);
  ASSERT_TRUE(later.Deadline());
  EXPECT_EQ(*later.Deadline(), *ctx.Deadline());
  EXPECT_TRUE(later.Done().WaitFor(10s));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(later.Err(), ErrDeadlineExceeded);
}

TEST(Context, SleepAndWaitReturnTheReason) {
  Context ctx = Context::Background().WithCancel();
  EXPECT_TRUE(SleepFor(ctx, 1ms));
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  EXPECT_EQ(ErrorOf(SleepFor(ctx, 1h)), ErrCanceled);
  Event ev;
  EXPECT_EQ(ErrorOf(WaitEvent(ctx, ev)), ErrCanceled);
  ev.Fire();
  EXPECT_TRUE(WaitEvent(Context::Background(), ev));
}

}  // namespace
}  // namespace qd::core
