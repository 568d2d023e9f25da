// The stream path's delay probe: round trips against the least one seen, answers held back by a
// queue, the wait ahead of the socket, and answers that are no answer to a probe.
#include "agent/link_delay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/bytes.h"
#include "core/chan.h"
#include "core/event.h"

namespace qd::agent {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes pongFor(const Bytes& ping) {
  Bytes p = ping;
  std::copy_n("pong", 4, p.begin());
  return p;
}

TEST(LinkDelay, ReportsRoundTripAboveTheLeastPlusTheWaitAheadOfTheSocket) {
  core::Chan<Bytes> pings(1024);
  std::atomic<bool> answer{true};
  std::atomic<int> reports{0};
  core::Event quietSeen, heldSeen;
  linkDelay* probe = nullptr;
  linkDelay d(
      [&](std::span<const uint8_t> p) {
        Bytes b(p.begin(), p.end());
        if (answer.load()) {
          probe->HandlePong(pongFor(b));  // an answer at once: the least round trip
        } else {
          (void)pings.TrySend(std::move(b));
        }
        return core::Status{};
      },
      [] { return core::Duration(40ms); },
      [&](core::Duration q) {
        EXPECT_GE(q, 40ms);  // the wait ahead of the socket is always in it
        if (++reports >= 3 && q < 60ms) quietSeen.Fire();
        if (!answer.load() && q > 250ms) heldSeen.Fire();
      });
  probe = &d;
  auto ctx = core::Context::Background().WithCancel();
  std::jthread run([&] { d.Run(ctx); });
  ASSERT_TRUE(quietSeen.WaitFor(20s));
  ASSERT_TRUE(d.RTT());
  answer.store(false);  // a queue now holds the answers back
  ASSERT_TRUE(heldSeen.WaitFor(20s));
  ctx.Cancel();
}

TEST(LinkDelay, IgnoresWhatIsNoAnswerToAProbe) {
  Bytes sent;
  core::Event probed;
  linkDelay d(
      [&](std::span<const uint8_t> p) {
        sent.assign(p.begin(), p.end());
        probed.Fire();
        return core::Status{};
      },
      [] { return core::Duration::zero(); }, [](core::Duration) {});
  auto ctx = core::Context::Background().WithCancel();
  std::jthread run([&] { d.Run(ctx); });
  // A probe out, then the run ends (the probe stays outstanding).
  ASSERT_TRUE(probed.WaitFor(20s));
  ctx.Cancel();
  run.join();
  ASSERT_EQ(sent.size(), 12u);
  const Bytes good = pongFor(sent);
  Bytes otherID = good;
  otherID[11] ^= 1;
  Bytes longer = good;
  longer.push_back(0);
  Bytes ping = sent;
  for (const Bytes& bad : {otherID, longer, Bytes(good.begin(), good.end() - 1), ping}) {
    d.HandlePong(bad);
    EXPECT_FALSE(d.RTT());
  }
  d.HandlePong(good);
  EXPECT_TRUE(d.RTT());
  const auto first = *d.RTT();
  d.HandlePong(good);  // answered already
  EXPECT_EQ(*d.RTT(), first);
}

}  // namespace
}  // namespace qd::agent
