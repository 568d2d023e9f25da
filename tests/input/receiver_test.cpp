// The ordered receiver: in-order application, the store window, cumulative acknowledgements,
// rejection of malformed batches, and order under concurrent callers.
#include "input/receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "fakes.h"

namespace qd::input {
namespace {

using testing::Batch;
using testing::Bytes;
using testing::RecordingConn;

Bytes ack(uint32_t n) {
  Bytes b;
  core::ByteWriter(b).U8('1').U32(n);
  return b;
}

// Each batch carries one move whose X is its sequence number, so the applied list shows which
// batches were applied and in what order.
struct ReceiverTest : ::testing::Test {
  RecordingConn conn;
  std::vector<int> applied;
  Receiver rx{conn, [this](const Event& e) { applied.push_back(e.X); }};

  core::Status send(uint32_t seq) {
    return rx.Handle(Batch(seq).Move(static_cast<int>(seq), 0).Build());
  }
};

TEST_F(ReceiverTest, EarlyBatchesWaitAndApplyInOrder) {
  ASSERT_TRUE(send(3));
  ASSERT_TRUE(send(2));
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(rx.Stored(), 2u);
  ASSERT_TRUE(send(1));
  EXPECT_EQ(applied, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(conn.Take(), (std::vector<Bytes>{ack(0), ack(0), ack(3)}));
  EXPECT_EQ(rx.Stored(), 0u);
}

TEST_F(ReceiverTest, RepeatsAndOldBatchesAreNotAppliedTwice) {
  ASSERT_TRUE(send(1));
  ASSERT_TRUE(send(2));
  ASSERT_TRUE(send(1));
  ASSERT_TRUE(send(2));
  ASSERT_TRUE(send(0));  // batch 0 is never valid
  EXPECT_EQ(applied, (std::vector<int>{1, 2}));
  EXPECT_EQ(conn.Take(), (std::vector<Bytes>{ack(1), ack(2), ack(2), ack(2), ack(2)}));
}

TEST_F(ReceiverTest, AStoredBatchIsReplacedByALaterCopy) {
  ASSERT_TRUE(rx.Handle(Batch(2).Move(20, 0).Build()));
  ASSERT_TRUE(rx.Handle(Batch(2).Move(21, 0).Build()));
  ASSERT_TRUE(send(1));
  EXPECT_EQ(applied, (std::vector<int>{1, 21}));
}

TEST_F(ReceiverTest, WindowStoresUpTo511Ahead) {
  ASSERT_TRUE(send(512));
  ASSERT_TRUE(send(513));
  EXPECT_EQ(rx.Stored(), 1u);
  EXPECT_EQ(conn.Take(), (std::vector<Bytes>{ack(0), ack(0)}));
  for (uint32_t s = 1; s <= 511; ++s) ASSERT_TRUE(send(s));
  EXPECT_EQ(applied.size(), 512u);
  EXPECT_EQ(applied.back(), 512);
  EXPECT_EQ(rx.Expected(), 513u);
  EXPECT_EQ(conn.Take().back(), ack(512));
}

TEST_F(ReceiverTest, EmptyBatchConsumesItsNumber) {
  ASSERT_TRUE(rx.Handle(Batch(1).Build()));
  ASSERT_TRUE(send(2));
  EXPECT_EQ(applied, (std::vector<int>{2}));
  EXPECT_EQ(conn.Take(), (std::vector<Bytes>{ack(1), ack(2)}));
}

TEST_F(ReceiverTest, MalformedBatchChangesNothingAndIsNotAcknowledged) {
  std::vector<Bytes> bad = {
      Batch(1).Move(1, 0).Button(1, 1, 9, true).Build(),  // good event, then a bad one
      Batch(2).Move(2, 0).Count(2).Build(),               // stored-ahead batch cut short
      Bytes{'0', 0, 0, 0, 1},                             // shorter than the header
      [] {
        Bytes b = Batch(1).Move(1, 0).Build();
        b[0] = '1';
        return b;
      }(),
  };
  for (const auto& b : bad) {
    auto st = rx.Handle(b);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), ErrBadPacket);
  }
  EXPECT_TRUE(applied.empty());
  EXPECT_TRUE(conn.Take().empty());
  EXPECT_EQ(rx.Expected(), 1u);
  EXPECT_EQ(rx.Stored(), 0u);
}

TEST_F(ReceiverTest, SendFailureIsReturnedAfterApplying) {
  core::Error down("transport: enlace cerrado");
  conn.fail = down;
  auto st = send(1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), down);
  EXPECT_EQ(applied, (std::vector<int>{1}));
  EXPECT_EQ(rx.Expected(), 2u);
}

// A hostile peer: random sequence numbers and random bytes. Stored batches stay within the
// window and every applied batch is applied whole.
TEST(ReceiverHostile, StoreIsBoundedAndBatchesApplyWhole) {
  RecordingConn conn;
  int events = 0;
  Receiver rx(conn, [&](const Event&) { ++events; });
  std::mt19937 rng(7);
  size_t maxStored = 0;
  for (int i = 0; i < 30000; ++i) {
    Bytes b;
    if (i % 3 == 0) {
      b.resize(rng() % 40);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      if (!b.empty()) b[0] = '0';
    } else {
      uint32_t seq = (i % 3 == 1) ? rng() : 1 + rng() % 2000;
      int n = static_cast<int>(rng() % 4);
      Batch batch(seq);
      for (int k = 0; k < n; ++k) batch.Move(k, k);
      b = batch.Build();
    }
    int before = events;
    uint32_t expBefore = rx.Expected();
    auto st = rx.Handle(b);
    if (!st) {
      ASSERT_EQ(events, before);
      ASSERT_EQ(rx.Expected(), expBefore);
    }
    maxStored = std::max(maxStored, rx.Stored());
  }
  EXPECT_LE(maxStored, kReceiveWindow);
  EXPECT_GT(rx.Expected(), 1u);
}

// Several tasks hand in the batches 1..N shuffled; each batch is applied once, in order.
TEST(ReceiverConcurrent, AppliesInOrderWhateverTheCaller) {
  RecordingConn conn;
  std::vector<int> applied;  // guarded by the receiver's lock, which apply runs under
  Receiver rx(conn, [&](const Event& e) { applied.push_back(e.X); });
  constexpr int kN = 400, kThreads = 4;
  std::vector<uint32_t> seqs;
  for (int s = 1; s <= kN; ++s) seqs.push_back(s);
  std::shuffle(seqs.begin(), seqs.end(), std::mt19937(99));
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (size_t i = t; i < seqs.size(); i += kThreads) {
          // Every batch twice: repeats must not be applied again.
          for (int r = 0; r < 2; ++r) {
            ASSERT_TRUE(rx.Handle(Batch(seqs[i]).Move(static_cast<int>(seqs[i]), 0).Build()));
          }
        }
      });
    }
  }
  ASSERT_EQ(applied.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; ++i) ASSERT_EQ(applied[i], i + 1);
}

}  // namespace
}  // namespace qd::input
