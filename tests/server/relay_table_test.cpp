// The relay's pairing rules with a fake clock: binding and rebinding, routing, the end of a
// session, silence, and every limit that bounds it against abuse.
#include "server/relay_table.h"

#include <gtest/gtest.h>

namespace qd::server {
namespace {

using namespace std::chrono_literals;
using Result = RelayTable::BindResult;

Endpoint ep(const char* ip, uint16_t port) {
  return Endpoint(boost::asio::ip::make_address(ip), port);
}

class RelayTableTest : public ::testing::Test {
 protected:
  explicit RelayTableTest(RelayConfig cfg = {.SideIdle = 60s}) : table_(cfg, clock_, nullptr) {}

  // Where a datagram from `from` goes, or none.
  std::optional<Endpoint> route(const Endpoint& from) {
    RelayTarget to;
    if (!table_.Route(from, 100, &to)) return std::nullopt;
    EXPECT_EQ(to.sink, nullptr);
    return to.ep;
  }

  core::FakeClock clock_;
  RelayTable table_;
  const Endpoint a_ = ep("198.51.100.7", 40000), b_ = ep("203.0.113.9", 50000),
                 stranger_ = ep("192.0.2.66", 1234);
};

TEST_F(RelayTableTest, BoundEndsReachEachOtherAndNobodyElse) {
  table_.SessionStarted("s1", "tokA", "tokB");
  EXPECT_EQ(table_.Bind("tokA", a_), Result::kAccepted);
  EXPECT_EQ(route(a_), std::nullopt);  // the other end has not bound yet
  EXPECT_EQ(table_.Bind("tokB", b_), Result::kAccepted);
  EXPECT_EQ(route(a_), b_);
  EXPECT_EQ(route(b_), a_);
  EXPECT_EQ(route(stranger_), std::nullopt);
  // The keepalive repeats of the bind are accepted and change nothing.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(table_.Bind("tokB", b_), Result::kAccepted);
  EXPECT_EQ(route(a_), b_);

  // A NAT that rebinds: the agent's new endpoint replaces its old one.
  const Endpoint a2 = ep("198.51.100.7", 40001);
  EXPECT_EQ(table_.Bind("tokA", a2), Result::kAccepted);
  EXPECT_EQ(route(b_), a2);
  EXPECT_EQ(route(a_), std::nullopt);
  // An endpoint belongs to one end at most: binding it as the other end moves it there.
  EXPECT_EQ(table_.Bind("tokB", a2), Result::kAccepted);
  EXPECT_EQ(route(a2), std::nullopt);  // now the technician's, and the agent's end is unbound
  EXPECT_EQ(route(b_), std::nullopt);
  EXPECT_EQ(table_.BoundEndpoints(), 1u);

  RelayStats st = table_.Stats();
  EXPECT_EQ(st.Forwarded, 4u);
  EXPECT_EQ(st.Binds, 9u);
}

TEST_F(RelayTableTest, SessionEndForgetsThePairingAndItsTokens) {
  table_.SessionStarted("s1", "tokA", "tokB");
  table_.SessionStarted("s2", "tokC", "tokD");
  ASSERT_EQ(table_.Bind("tokA", a_), Result::kAccepted);
  ASSERT_EQ(table_.Bind("tokB", b_), Result::kAccepted);
  table_.SessionEnded("s1");
  table_.SessionEnded("s1");       // a second end is harmless
  table_.SessionEnded("unknown");  // and so is an unknown one
  EXPECT_EQ(route(a_), std::nullopt);
  EXPECT_EQ(table_.Bind("tokA", a_), Result::kRefused);
  EXPECT_EQ(table_.Bind("tokB", b_), Result::kRefused);
  EXPECT_EQ(table_.Pairings(), 1u);
  EXPECT_EQ(table_.BoundEndpoints(), 0u);
  EXPECT_EQ(table_.Bind("tokC", a_), Result::kAccepted);  // the other session is untouched
}

// A stream end records what reaches it.
struct RecordingSink : RelaySink {
  void Deliver(std::span<const uint8_t> p) override { got.emplace_back(p.begin(), p.end()); }
  void Ended() override { ended = true; }
  std::vector<std::vector<uint8_t>> got;
  bool ended = false;
};

TEST_F(RelayTableTest, StreamsPairWithEndpointsAndWithEachOther) {
  const auto from = boost::asio::ip::make_address("192.0.2.1");
  auto s1 = std::make_shared<RecordingSink>(), s2 = std::make_shared<RecordingSink>();
  table_.SessionStarted("s1", "tokA", "tokB");
  ASSERT_EQ(table_.BindStream("tokA", s1, from), Result::kAccepted);
  RelayTarget to;
  EXPECT_FALSE(table_.RouteStream(s1.get(), 100, &to));  // the other end has not bound yet
  EXPECT_FALSE(table_.RouteStream(s2.get(), 100, &to));  // nor is s2 bound at all

  // Bridged: the technician over UDP, the agent over the stream.
  ASSERT_EQ(table_.Bind("tokB", b_), Result::kAccepted);
  ASSERT_TRUE(table_.RouteStream(s1.get(), 100, &to));
  EXPECT_EQ(to.sink, nullptr);
  EXPECT_EQ(to.ep, b_);
  ASSERT_TRUE(table_.Route(b_, 100, &to));
  EXPECT_EQ(to.sink, s1);

  // The technician's end moves to a stream: its endpoint is unbound.
  ASSERT_EQ(table_.BindStream("tokB", s2, from), Result::kAccepted);
  EXPECT_EQ(route(b_), std::nullopt);
  ASSERT_TRUE(table_.RouteStream(s1.get(), 100, &to));
  EXPECT_EQ(to.sink, s2);
  EXPECT_EQ(table_.BoundStreams(), 2u);

  // A closed stream unbinds its end only; unknown tokens are refused as over UDP.
  table_.UnbindStream(s2.get());
  EXPECT_FALSE(table_.RouteStream(s1.get(), 100, &to));
  EXPECT_EQ(table_.BindStream("nope", s2, from), Result::kRefused);
  ASSERT_EQ(table_.BindStream("tokB", s2, from), Result::kAccepted);

  // The session's end tells both streams and forgets them.
  table_.SessionEnded("s1");
  EXPECT_TRUE(s1->ended);
  EXPECT_TRUE(s2->ended);
  EXPECT_EQ(table_.BoundStreams(), 0u);
  EXPECT_FALSE(table_.RouteStream(s1.get(), 100, &to));
}

TEST_F(RelayTableTest, UnknownEmptyAndOverlongTokensAreRefused) {
  std::string longToken(300, 'x');
  table_.SessionStarted("s1", "tokA", longToken);  // a token the relay will not even look up
  for (std::string_view t : {std::string_view("nope"), std::string_view(""),
                             std::string_view("tokA\0", 5), std::string_view(longToken)}) {
    clock_.Advance(10s);  // a full refusal budget each time
    EXPECT_EQ(table_.Bind(t, stranger_), Result::kRefused) << t.size();
  }
  EXPECT_EQ(table_.BoundEndpoints(), 0u);
}

TEST_F(RelayTableTest, SilentEndLosesItsEndpointButTrafficKeepsItAlive) {
  table_.SessionStarted("s1", "tokA", "tokB");
  ASSERT_EQ(table_.Bind("tokA", a_), Result::kAccepted);
  ASSERT_EQ(table_.Bind("tokB", b_), Result::kAccepted);
  // The agent's end talks every 20 s, the technician's stays silent.
  for (int i = 0; i < 2; ++i) {
    clock_.Advance(20s);
    ASSERT_TRUE(route(a_));
    table_.Sweep();
  }
  clock_.Advance(19s);  // 59 s of silence: still bound
  table_.Sweep();
  EXPECT_EQ(route(a_), b_);
  clock_.Advance(1s);  // the technician's end: 60 s; the agent's: 1 s
  table_.Sweep();
  EXPECT_EQ(route(a_), std::nullopt);
  EXPECT_EQ(route(b_), std::nullopt);
  EXPECT_EQ(table_.BoundEndpoints(), 1u);
  // The pairing itself stays: the silent end may bind again.
  EXPECT_EQ(table_.Bind("tokB", b_), Result::kAccepted);
  EXPECT_EQ(route(a_), b_);
}

TEST_F(RelayTableTest, BindsAreLimitedPerToken) {
  table_.SessionStarted("s1", "tokA", "tokB");
  int accepted = 0;
  for (int i = 0; i < 100; ++i) accepted += table_.Bind("tokA", a_) == Result::kAccepted;
  EXPECT_EQ(accepted, 32);
  EXPECT_EQ(table_.Bind("tokA", a_), Result::kSilent);
  // The other end's budget is its own.
  EXPECT_EQ(table_.Bind("tokB", b_), Result::kAccepted);
  // One more bind per 250 ms; the keepalive pace (one per 10 s) never meets the limit.
  clock_.Advance(250ms);
  EXPECT_EQ(table_.Bind("tokA", a_), Result::kAccepted);
  EXPECT_EQ(table_.Bind("tokA", a_), Result::kSilent);
  for (int i = 0; i < 10; ++i) {
    clock_.Advance(10s);
    EXPECT_EQ(table_.Bind("tokA", a_), Result::kAccepted);
  }
  // A limited bind neither moves the end nor drops its binding.
  EXPECT_EQ(route(b_), a_);
}

TEST_F(RelayTableTest, RefusalsAreLimitedPerSourceAddress) {
  const Endpoint otherPort = ep("192.0.2.66", 999), otherIP = ep("192.0.2.67", 1234);
  std::vector<Result> got;
  for (int i = 0; i < 6; ++i) got.push_back(table_.Bind("nope", i % 2 ? otherPort : stranger_));
  // The budget belongs to the IP address, whatever the port.
  EXPECT_EQ(got, (std::vector<Result>{Result::kRefused, Result::kRefused, Result::kRefused,
                                      Result::kRefused, Result::kSilent, Result::kSilent}));
  EXPECT_EQ(table_.Bind("nope", otherIP), Result::kRefused);
  // An IPv6 source's budget belongs to its /64: other low bits share it, another /64 does not.
  std::vector<Result> v6;
  for (const char* ip : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::9",
                         "2001:db8:1:2::1", "2001:db8:1:2::3", "2001:db8:1:3::1"}) {
    v6.push_back(table_.Bind("nope", ep(ip, 4000)));
  }
  EXPECT_EQ(v6, (std::vector<Result>{Result::kRefused, Result::kRefused, Result::kRefused,
                                     Result::kRefused, Result::kSilent, Result::kRefused}));
  clock_.Advance(1s);
  EXPECT_EQ(table_.Bind("nope", stranger_), Result::kRefused);
  EXPECT_EQ(table_.Bind("nope", stranger_), Result::kSilent);
  RelayStats st = table_.Stats();
  EXPECT_EQ(st.Refused, 15u);
  EXPECT_EQ(st.Limited, 4u);
}

class SmallRelayTableTest : public RelayTableTest {
 protected:
  SmallRelayTableTest() : RelayTableTest(RelayConfig{.MaxPairings = 2, .MaxRefusalSources = 3}) {}
};

TEST_F(SmallRelayTableTest, PairingsAndRefusalRecordsAreCapped) {
  table_.SessionStarted("s1", "t1", "t2");
  table_.SessionStarted("s2", "t3", "t4");
  table_.SessionStarted("s3", "t5", "t6");  // beyond the cap: not paired
  table_.SessionStarted("s1", "t7", "t8");  // a known session is never overwritten
  EXPECT_EQ(table_.Pairings(), 2u);
  EXPECT_EQ(table_.Bind("t5", a_), Result::kRefused);
  EXPECT_EQ(table_.Bind("t7", a_), Result::kRefused);
  EXPECT_EQ(table_.Bind("t1", a_), Result::kAccepted);
  table_.SessionEnded("s1");
  table_.SessionStarted("s3", "t5", "t6");  // room again
  EXPECT_EQ(table_.Bind("t5", b_), Result::kAccepted);

  // Three sources are tracked (a_ above); a fourth gets no refusal until the records refill and
  // the sweep forgets them.
  EXPECT_EQ(table_.Bind("nope", ep("192.0.2.1", 1)), Result::kRefused);
  EXPECT_EQ(table_.Bind("nope", ep("192.0.2.2", 1)), Result::kRefused);
  EXPECT_EQ(table_.Bind("nope", ep("192.0.2.3", 1)), Result::kSilent);
  clock_.Advance(4s);
  table_.Sweep();
  EXPECT_EQ(table_.Bind("nope", ep("192.0.2.3", 1)), Result::kRefused);
}

}  // namespace
}  // namespace qd::server
