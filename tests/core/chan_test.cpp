// Channels: hand-over delivers each value to exactly one receiver, buffering, closing, and
// cancellation of a blocked sender.
#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qd::core {
namespace {

// Each sender sends its own range, s * 2000 to s * 2000 + 1999, so all 8000 values differ. A count
// above 1 in the map is then a double delivery, and a missing key is a lost value.
TEST(Chan, HandOverDeliversEachValueToExactlyOneReceiver) {
  constexpr int kSenders = 4, kReceivers = 4, kPerSender = 2000;
  Chan<int> ch(0);
  std::mutex mu;
  std::map<int, int> seen;
  std::vector<std::jthread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      while (auto v = ch.Recv()) {
        std::lock_guard lock(mu);
        seen[*v]++;
      }
    });
  }
  {
    // The inner block joins the senders before the channel closes; closing sooner would make a
    // pending Send fail its assertion.
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(ch.Send(s * kPerSender + i));
      });
    }
  }
  ch.Close();
  // Close ends each Recv loop and this joins the receivers, so the map can be read below without
  // the lock.
  receivers.clear();
  ASSERT_EQ(seen.size(), size_t{kSenders * kPerSender});
  for (auto& [v, n] : seen) EXPECT_EQ(n, 1) << "value " << v;
}

TEST(Chan, HandOverSendWaitsForReceiver) {
  Chan<int> ch(0);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    ASSERT_TRUE(ch.Send(1));
    sent = true;
  });
  // The sender cannot finish until somebody takes the value.
  std::this_thread::sleep_for(20ms);
  // The pause gives a Send that wrongly returns early time to show itself. A slow machine cannot
  // fail a correct channel here.
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 1);
  // Recv may return before the sender has stored its flag, so the join has to come before the
  // check.
  sender.join();
  EXPECT_TRUE(sent.load());
  int v = 0;
  EXPECT_EQ(ch.TryRecv(v), RecvState::kEmpty);
  EXPECT_FALSE(ch.TrySend(2)) << "a hand-over has no room";
}

TEST(Chan, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Len(), 3u);
  ch.Close();
  // Closing refuses new values but keeps the three already buffered, which still come out in order
  // below.
  EXPECT_EQ(ErrorOf(ch.Send(5)), ErrChanClosed);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  // Once drained, the overload with a context reports the closing as an error, where the plain one
  // returns nullopt.
  EXPECT_EQ(ErrorOf(ch.Recv(Context::Background())), ErrChanClosed);
}

TEST(Chan, FullBufferSenderMovesInWhenRoomAppears) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::jthread blocked([&] { ASSERT_TRUE(ch.Send(2)); });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ch.Recv(), 1);
  // The join proves that 2 got into the slot freed by the first Recv.
  blocked.join();
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(Chan, CloseFailsBlockedSender) {
  Chan<std::string> ch(0);
  std::jthread closer([&] {
    std::this_thread::sleep_for(10ms);
    ch.Close();
  });
  EXPECT_EQ(ErrorOf(ch.Send("x")), ErrChanClosed);
  EXPECT_EQ(ch.Recv(), std::nullopt) << "a value that failed to send is never received";
}

TEST(Chan, CancelledSendIsWithdrawn) {
  Chan<int> ch(0);
  Context ctx = Context::Background().WithCancel();
  const Error cause("adiós");
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel(cause);
  });
  // Nobody receives, so only the cancellation can end this Send, and it returns the very error
  // given to Cancel.
  EXPECT_EQ(ErrorOf(ch.Send(ctx, 9)), cause);
  int v = 0;
  EXPECT_EQ(ch.TryRecv(v), RecvState::kEmpty) << "the withdrawn value must not reach anybody";
}

TEST(Chan, RecvWithContext) {
  Chan<int> ch(0);
  Context ctx = Context::Background().WithTimeout(20ms);
  EXPECT_EQ(ErrorOf(ch.Recv(ctx)), ErrDeadlineExceeded);
  std::jthread sender([&] { (void)ch.Send(4); });
  auto got = ch.Recv(Context::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 4);
}

}  // namespace
}  // namespace qd::core
