// The capability exchange: two ends over a lossy link learn each other's channels and go quiet;
// an end that speaks none (today's peers) is given up on after a bounded number of tries; hostile
// announcements are bounded.
#include "channel/caps.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/payload_kinds.h"
#include "support/lossy_link.h"

namespace qd::channel {
namespace {

using qd::testing::LossyLink;
using Bytes = std::vector<uint8_t>;

// Counts and keeps what one end sends, and drops it: a peer that knows no capabilities.
struct Silent final : core::PayloadConn {
  std::vector<Bytes> sent;
  core::Status Send(std::span<const uint8_t> p) override {
    sent.emplace_back(p.begin(), p.end());
    return {};
  }
};

TEST(Capabilities, BothEndsLearnEachOtherOverALossyLinkAndGoQuiet) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    core::FakeClock clock;
    LossyLink link(seed, 0.4, 0.2);
    LossyLink::End toA, toB;
    toA.link = toB.link = &link;
    toA.to = 0;
    toB.to = 1;
    Capabilities a(toB, 0b101, clock), b(toA, 0b110, clock);
    for (int i = 0; i < 2000 && !(a.Settled() && b.Settled()); ++i) {
      ASSERT_TRUE(a.pump());
      ASSERT_TRUE(b.pump());
      link.deliver([&](int to, const Bytes& p) { (to == 0 ? a : b).Handle(p); });
      clock.Advance(std::chrono::milliseconds(10));
    }
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    ASSERT_TRUE(a.Settled() && b.Settled());
    EXPECT_EQ(a.Peer(), 0b110u);
    EXPECT_EQ(b.Peer(), 0b101u);
    EXPECT_TRUE(a.PeerSpeaks(0b100));
    EXPECT_FALSE(a.PeerSpeaks(0b001));
    EXPECT_FALSE(a.PeerSpeaks(0));
    // Settled ends send nothing more.
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(a.pump());
      ASSERT_TRUE(b.pump());
      clock.Advance(kCapsEvery);
    }
    int after = 0;
    link.deliver([&](int, const Bytes&) { ++after; });
    EXPECT_EQ(after, 0);
  }
}

TEST(Capabilities, APeerThatSpeaksNoneIsGivenUpOnAndAnsweredIfItSpeaksLate) {
  core::FakeClock clock;
  Silent old;
  Capabilities c(old, 0b1, clock);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(c.pump());
    clock.Advance(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(old.sent.size(), static_cast<size_t>(kCapsTries));
  EXPECT_EQ(old.sent[0], (Bytes{core::kinds::Capabilities, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(c.Peer(), 0u);
  EXPECT_FALSE(c.PeerSpeaks(0b1));

  // A peer heard after that gets one answer, with the flag that says it was heard.
  c.Handle(CapsPayload(0b10, false, false));
  ASSERT_TRUE(c.pump());
  ASSERT_EQ(old.sent.size(), static_cast<size_t>(kCapsTries) + 1);
  EXPECT_EQ(old.sent.back(), (Bytes{core::kinds::Capabilities, 1, kCapsHaveYours, 0, 0, 0, 1}));
  EXPECT_TRUE(c.PeerSpeaks(0b10));
}

TEST(Capabilities, HostileAnnouncements) {
  struct {
    Bytes in;
    uint32_t peer;  // what the end then takes the peer to speak
  } cases[] = {
      {{}, 0},
      {{core::kinds::Capabilities, 1, 0, 0, 0, 1}, 0},              // short
      {{core::kinds::Capabilities, 0, 0, 0, 0, 0, 1}, 0},           // version 0
      {{'X', 1, 0, 0, 0, 0, 1}, 0},                                 // another kind
      {{core::kinds::Capabilities, 9, 0xFF, 0, 0, 0, 3, 7, 7}, 3},  // a later version, longer
      {{core::kinds::Capabilities, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    core::FakeClock clock;
    Silent out;
    Capabilities caps(out, 0, clock);
    caps.Handle(c.in);
    EXPECT_EQ(caps.Peer(), c.peer) << ::testing::PrintToString(c.in);
  }

  // A flood of announcements that lack ours is answered at most once per kCapsEvery / 5.
  core::FakeClock clock;
  Silent out;
  Capabilities caps(out, 0, clock);
  for (int i = 0; i < 1000; ++i) {
    caps.Handle(CapsPayload(1, false, false));
    ASSERT_TRUE(caps.pump());
    clock.Advance(std::chrono::milliseconds(1));
  }
  EXPECT_LE(out.sent.size(), 1000u / 50 + 1);
}

}  // namespace
}  // namespace qd::channel
