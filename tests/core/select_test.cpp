// Select wakes on whichever source becomes ready first, and loses no wake-up.
#include "core/select.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>

#include "core/chan.h"
#include "core/context.h"

namespace qd::core {
namespace {

TEST(Select, WakesOnWhicheverSourceIsReadyFirst) {
  for (size_t winner = 0; winner < 4; ++winner) {
    SCOPED_TRACE(winner);
    Chan<int> ch(0);
    Event ev;
    Context ctx = Context::Background().WithCancel();
    Chan<int>::RecvCase recv(ch);
    EventCase fired(ev);
    EventCase done(ctx.Done());
    // The timer is the winner only in round 3; otherwise it is far away.
    TimerCase timer = TimerCase::After(winner == 3 ? 30ms : 1h);
    std::function<void()> makeReady[] = {[&] { (void)ch.Send(42); }, [&] { ev.Fire(); },
                                         [&] { ctx.Cancel(); }, [] {}};
    std::jthread t([&] {
      std::this_thread::sleep_for(20ms);
      makeReady[winner]();
    });
    EXPECT_EQ(Select({&recv, &fired, &done, &timer}), winner);
    if (winner == 0) {
      EXPECT_EQ(recv.value, 42);
    }
  }
}

TEST(Select, ReportsClosedChannelAndPrefersEarlierReadyCase) {
  Chan<int> ch(1);
  Event ev;
  ev.Fire();
  ASSERT_TRUE(ch.TrySend(1));
  Chan<int>::RecvCase recv(ch);
  EventCase fired(ev);
  EXPECT_EQ(Select({&fired, &recv}), 0u);
  EXPECT_EQ(ch.Len(), 1u) << "a case that did not win takes nothing";
  EXPECT_EQ(Select({&recv, &fired}), 0u);
  EXPECT_EQ(recv.value, 1);
  ch.Close();
  EXPECT_EQ(Select({&recv}), 0u);
  EXPECT_EQ(recv.value, std::nullopt);
  Chan<int> empty(0);
  Chan<int>::RecvCase none(empty);
  EXPECT_EQ(TrySelect({&none}), std::nullopt);
}

// Many rounds in which the source becomes ready while the selecting thread is subscribing:
// a lost notification would hang here (ctest's timeout fails it) and ThreadSanitizer checks
// the hand-offs. One helper thread serves every round, meeting the selecting thread at a
// barrier before and after, so the race is repeated without starting a thread per round.
// (A plain mutex barrier: std::barrier's atomic waits hang under Wine with mingw's threads.)
class TwoPartyBarrier {
 public:
  void arrive_and_wait() {
    std::unique_lock lock(mu_);
    uint64_t gen = generation_;
    if (++arrived_ == 2) {
      arrived_ = 0;
      ++generation_;
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return generation_ != gen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  uint64_t generation_ = 0;
};

TEST(Select, NoLostWakeUps) {
  constexpr int kRounds = 3000;
  TwoPartyBarrier sync;
  Chan<int>* ch = nullptr;
  Event* ev = nullptr;
  std::jthread helper([&] {
    for (int round = 0; round < kRounds; ++round) {
      sync.arrive_and_wait();  // the round's sources exist
      if (round % 2) {
        ev->Fire();
      } else {
        (void)ch->Send(round);
      }
      sync.arrive_and_wait();  // the round is over
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    Chan<int> roundCh(0);
    Event roundEv;
    ch = &roundCh;
    ev = &roundEv;
    sync.arrive_and_wait();
    Chan<int>::RecvCase recv(roundCh);
    EventCase fired(roundEv);
    size_t i = Select({&recv, &fired});
    EXPECT_EQ(i, round % 2 ? 1u : 0u);
    sync.arrive_and_wait();
  }
}

}  // namespace
}  // namespace qd::core
