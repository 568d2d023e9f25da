// The reliable channel in its ordered form: messages of any bytes arrive whole, once and in the
// order sent over a link that loses, repeats and reorders; refusals are told to the sender.
#include "channel/reliable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/lossy_link.h"

namespace qd::channel {
namespace {

using qd::testing::LossyLink;
using Bytes = std::vector<uint8_t>;

ReliableOptions ordered(size_t maxMessage = 0, int maxQueued = 0, int ahead = 0) {
  ReliableOptions o;
  o.Ahead = ahead;
  o.ChunkKind = 'R';
  o.AckKind = 'r';
  o.Ordered = true;
  o.MaxMessage = maxMessage;
  o.MaxQueued = maxQueued;
  return o;
}

std::string binary(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7) >> 3);
  return s;
}

struct Ends {
  core::FakeClock clock;
  LossyLink link;
  LossyLink::End toA, toB;
  std::vector<std::string> atB;
  Reliable a, b;

  // a sends with o, b receives with ob (o when absent).
  Ends(uint32_t seed, double drop, double dup, ReliableOptions o = ordered(),
       std::optional<ReliableOptions> ob = std::nullopt)
      : link(seed, drop, dup),
        a(toB, o, nullptr, clock),
        b(
            toA, ob.value_or(o), [this](std::string m) { atB.push_back(std::move(m)); }, clock) {
    toA.link = toB.link = &link;
    toA.to = 0;
    toB.to = 1;
  }
  // Passes of 10 ms, each a round trip, until a has sent everything; how many it took.
  int run(core::Duration limit) {
    int passes = 0;
    for (core::Duration t{}; t < limit && a.sending(); t += std::chrono::milliseconds(10)) {
      EXPECT_TRUE(a.pump());
      link.deliver([&](int to, const Bytes& p) { (to == 0 ? a : b).Handle(p); });
      clock.Advance(std::chrono::milliseconds(10));
      ++passes;
    }
    return passes;
  }
};

// Messages sent at once or one by one, between ends of either kind (an end of an older version
// assembles one message at a time and adds nothing to its acknowledgements).
TEST(ReliableOrdered, MessagesArriveWholeOnceAndInOrder) {
  const std::vector<std::string> msgs = {binary(5000, 1),  "",
                                         binary(1191, 2),  binary(1, 3),
                                         binary(60000, 4), std::string("\0\xFF\x80", 3),
                                         binary(40000, 5), binary(2400, 6)};
  const struct { int sender, receiver; } pairs[] = {{1, 1}, {2, 2}, {2, 1}, {1, 2}, {4, 3}};
  for (const auto& pr : pairs) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      Ends e(seed, 0.25, 0.1, ordered(0, 0, pr.sender), ordered(0, 0, pr.receiver));
      SCOPED_TRACE(::testing::Message()
                   << "seed " << seed << " ahead " << pr.sender << "/" << pr.receiver);
      std::vector<bool> done;
      for (const auto& m : msgs) {
        ASSERT_TRUE(e.a.Send(m, [&](bool ok) { done.push_back(ok); }));
      }
      e.run(std::chrono::seconds(60));
      EXPECT_EQ(e.atB, msgs);
      EXPECT_EQ(done, std::vector<bool>(msgs.size(), true));
      EXPECT_EQ(e.b.incomingBytes(), 0u);
    }
  }
}

// Sent at once, a message leaves behind the last chunk of the one before instead of a round
// trip later; only when the receiver says it assembles as many.
TEST(ReliableOrdered, MessagesAheadSaveTheRoundTripBetweenThem) {
  const struct { int sender, receiver, passes; } cases[] = {{1, 1, 20}, {2, 1, 20}, {2, 2, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ahead " << c.sender << "/" << c.receiver);
    Ends e(4, 0, 0, ordered(0, 0, c.sender), ordered(0, 0, c.receiver));
    // Ten messages of 34 chunks: 32 in flight, then 2, one message after the other.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(e.a.Send(binary(34 * 1191, i)));
    EXPECT_EQ(e.run(std::chrono::seconds(10)), c.passes);
    EXPECT_EQ(e.atB.size(), 10u);
  }
}

TEST(ReliableOrdered, RefusalsAreToldAndSendNothing) {
  std::atomic<int> refused = 0;  // told on tasks of their own
  auto note = [&](bool ok) { refused += ok ? 100 : 1; };
  auto e = std::make_unique<Ends>(7, 0, 0, ordered(/*maxMessage=*/4000, /*maxQueued=*/2));
  // Too long for the channel: refused at once, nothing sent.
  EXPECT_FALSE(e->a.Send(std::string(4001, 'x'), note));
  EXPECT_FALSE(e->a.sending());
  // One being sent, two waiting: a fourth finds the queue full.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(e->a.Send(std::string(10, char('a' + i))));
  EXPECT_FALSE(e->a.Send("lleno", note));
  e->run(std::chrono::seconds(5));
  EXPECT_EQ(e->atB, (std::vector<std::string>{std::string(10, 'a'), std::string(10, 'b'),
                                              std::string(10, 'c')}));
  e.reset();  // joins the tasks that tell the refusals
  EXPECT_EQ(refused.load(), 2);
}

// A message that cannot get through is given up after GiveUp, and the next ones still go: at once
// to a receiver of one message at a time, behind the next one to a receiver of two.
TEST(ReliableOrdered, AGivenUpMessageDoesNotBlockTheNext) {
  for (int ahead : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << "ahead " << ahead);
    Ends e(8, 1.0, 0, ordered(0, 0, ahead));  // everything lost
    std::vector<bool> done;
    for (const char* m : {"perdido", "después", "luego"}) {
      e.a.Send(m, [&](bool ok) { done.push_back(ok); });
    }
    for (int i = 0; i < 2100 && done.empty(); ++i) {
      ASSERT_TRUE(e.a.pump());
      e.link.deliver([&](int, const Bytes&) {});
      e.clock.Advance(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(done, (std::vector<bool>{false}));
    EXPECT_TRUE(e.a.sending());  // the second one is under way
    LossyLink good(9, 0, 0);
    e.toA.link = e.toB.link = &good;
    for (int i = 0; i < 100 && e.a.sending(); ++i) {
      ASSERT_TRUE(e.a.pump());
      good.deliver([&](int to, const Bytes& p) { (to == 0 ? e.a : e.b).Handle(p); });
      e.clock.Advance(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(e.atB, (std::vector<std::string>{"después", "luego"}));
    EXPECT_EQ(done, (std::vector<bool>{false, true, true}));
    EXPECT_EQ(e.b.incomingBytes(), 0u);
  }
}

}  // namespace
}  // namespace qd::channel
