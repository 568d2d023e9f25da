// The console's session against the agent's real sender, controller and clipboard over a real
// peer link on loopback, with and without random payload loss.
#include "tech/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "agent_side.h"
#include "transport/link_fixture.h"

namespace qd::tech {
namespace {

using namespace std::chrono_literals;
using transport::testlink::establishBoth;
using transport::testlink::SignalPipe;

// Mean absolute difference per channel (R, G, B), per 128-pixel tile; the largest and the mean
// over the picture. Pictures of different sizes differ by 255.
struct Diff {
  double worstTile = 255, mean = 255;
};

Diff compare(const capture::RGBA& a, const capture::RGBA& b) {
  if (a.W() != b.W() || a.H() != b.H() || a.W() == 0) return {};
  constexpr int T = 128;
  Diff d{0, 0};
  double total = 0;
  for (int ty = 0; ty < a.H(); ty += T) {
    for (int tx = 0; tx < a.W(); tx += T) {
      double sum = 0;
      int n = 0;
      for (int y = ty; y < std::min(ty + T, a.H()); ++y) {
        for (int x = tx; x < std::min(tx + T, a.W()); ++x) {
          for (int c = 0; c < 3; ++c) sum += std::abs(a.At(x, y)[c] - b.At(x, y)[c]);
          n += 3;
        }
      }
      total += sum;
      d.worstTile = std::max(d.worstTile, sum / n);
    }
  }
  d.mean = total / (3.0 * a.W() * a.H());
  return d;
}

// JPEG error allowed: about 2.5 times what qualities 70 to 85 give on this picture (4 in the
// worst tile); a tile left stale by a step of the source differs by far more (checked for every
// step).
constexpr double kTileTolerance = 10, kMeanTolerance = 3;

struct Linked {
  SignalPipe pipe;
  transport::testlink::Ends ends;
  std::unique_ptr<testing::AgentSide> agent;
  std::unique_ptr<Session> tech;
  std::mutex mu;
  std::vector<SessionEvent> events;
  core::Chan<int> eventCount{1024};

  explicit Linked(int w, int h, testing::AgentOptions opts = {}) {
    transport::Options a, t;
    a.IncludeLoopback = t.IncludeLoopback = true;
    ends = establishBoth(pipe, std::move(a), std::move(t));
    if (!ends.agent || !ends.tech) return;
    agent = std::make_unique<testing::AgentSide>(*ends.agent, w, h, opts);
    tech = Session::Start(std::move(ends.tech), nullptr, [this](const SessionEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
      (void)eventCount.TrySend(1);
    });
  }
  ~Linked() {
    if (tech) tech->Close();
    if (agent) agent->Stop();
  }

  // Waits until the console's picture matches the source's; the last difference seen.
  Diff waitMatch(core::Duration limit) {
    const capture::RGBA want = agent->Source().Current();
    capture::RGBA got;
    Diff d;
    const auto until = core::SteadyClock::now() + limit;
    while (core::SteadyClock::now() < until) {
      tech->Video().Snapshot(got);
      d = compare(got, want);
      if (d.worstTile <= kTileTolerance && d.mean <= kMeanTolerance) return d;
      std::this_thread::sleep_for(10ms);
    }
    return d;
  }

  // Waits until an event of this kind arrived; a copy of the first one after skip such events.
  std::optional<SessionEvent> waitEvent(SessionEvent::Kind kind, core::Duration limit,
                                        size_t skip = 0) {
    auto ctx = core::Context::Background().WithTimeout(limit);
    for (;;) {
      {
        std::lock_guard lock(mu);
        size_t seen = 0;
        for (const auto& e : events) {
          if (e.Type == kind && seen++ == skip) return e;
        }
      }
      if (!eventCount.Recv(ctx)) return std::nullopt;
    }
  }
};

void streamSteps(double loss, uint32_t seed) {
  Linked l(640, 480, {.Loss = loss, .Seed = seed});
  ASSERT_TRUE(l.tech);
  EXPECT_EQ(l.tech->VerificationCode(), l.ends.agent->VerificationCode());
  Diff first = l.waitMatch(20s);
  ASSERT_LE(first.worstTile, kTileTolerance) << "first picture, mean " << first.mean;
  for (int step = 1; step <= 8; ++step) {
    const capture::RGBA before = l.agent->Source().Current();
    l.agent->Source().Step();
    ASSERT_GT(compare(before, l.agent->Source().Current()).worstTile, 2 * kTileTolerance)
        << "the step must change the picture beyond JPEG error";
    Diff d = l.waitMatch(20s);
    EXPECT_LE(d.worstTile, kTileTolerance) << "step " << step << ", mean " << d.mean << [&] {
      video::VideoStats v = l.tech->GetStats().Video;
      return fmt::format(" frames {} lost {} tile requests {} key requests {} bad {} scale {}",
                         v.Frames, v.Lost, v.TileRequests, v.KeyRequests, v.BadTiles, v.Scale);
    }();
    EXPECT_LE(d.mean, kMeanTolerance) << "step " << step;
  }
  video::VideoStats v = l.tech->GetStats().Video;
  EXPECT_GT(v.Frames, 0u);
  EXPECT_EQ(v.BadTiles, 0u);
  if (loss > 0) {
    EXPECT_GT(v.Lost, 0u);
    EXPECT_GT(v.TileRequests + v.KeyRequests, 0u)
        << "recovery must come from the console's requests";
  }
}

TEST(TechSession, ComposedPictureFollowsTheSource) { streamSteps(0, 1); }

TEST(TechSession, ComposedPictureRecoversFromFivePercentLoss) {
  for (uint32_t seed : {7u, 1234u}) {
    SCOPED_TRACE(seed);
    streamSteps(0.05, seed);
  }
}

TEST(TechSession, InputUnderLossIsAppliedOnceAndInOrder) {
  Linked l(640, 480, {.Loss = 0.05, .Seed = 99});
  ASSERT_TRUE(l.tech);
  // The controller clamps to the picture's size, known once the first frame went out.
  ASSERT_LE(l.waitMatch(20s).worstTile, kTileTolerance);
  std::vector<std::string> want;
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(l.tech->Move(i, 2 * i));
    want.push_back(fmt::format("move {} {}", i, 2 * i));
    if (i % 25 == 0) {
      ASSERT_TRUE(l.tech->KeyPress("KeyA"));
      want.push_back("key KeyA down");
      want.push_back("key KeyA up");
    }
  }
  ASSERT_TRUE(l.tech->Wheel(-3, 5));
  want.push_back("scroll -3 5");
  ASSERT_TRUE(l.tech->Type("añadir «texto» ●"));
  want.push_back("text añadir «texto» ●");
  ASSERT_TRUE(l.tech->Click(input::ButtonRight));
  want.push_back("move 149 298");
  want.push_back("button 3 down");
  want.push_back("move 149 298");
  want.push_back("button 3 up");
  EXPECT_FALSE(l.tech->Key("NoSuchKey", true));

  std::vector<std::string> got;
  const auto until = core::SteadyClock::now() + 30s;
  while (core::SteadyClock::now() < until && !(l.tech->InputIdle() && got.size() >= want.size())) {
    for (auto& c : l.agent->Injector().Take()) got.push_back(std::move(c));
    std::this_thread::sleep_for(10ms);
  }
  for (auto& c : l.agent->Injector().Take()) got.push_back(std::move(c));
  EXPECT_TRUE(l.tech->InputIdle());
  EXPECT_EQ(got, want);
}

TEST(TechSession, ClipboardBothWaysUnderLoss) {
  Linked l(320, 240, {.Loss = 0.05, .Seed = 5});
  ASSERT_TRUE(l.tech);
  std::string toAgent;
  for (int i = 0; i < 400; ++i) toAgent += fmt::format("línea {} «ñ» ●\n", i);
  std::promise<bool> done;
  l.tech->SendClipboard(toAgent, [&](bool ok) { done.set_value(ok); });
  auto got = l.agent->Clips().Recv(core::Context::Background().WithTimeout(30s));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, toAgent);
  EXPECT_TRUE(done.get_future().get());

  const std::string toTech = "contraseña: «1234» ●";
  l.agent->Clip().Send(toTech);
  auto e = l.waitEvent(SessionEvent::kClipboard, 30s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Text, toTech);
}

TEST(TechSession, ReportsGrantMonitorsAndPing) {
  Linked l(320, 240);
  ASSERT_TRUE(l.tech);
  // The controller reports its state within a second; control was allowed from the start.
  auto ctl = l.waitEvent(SessionEvent::kControl, 10s);
  ASSERT_TRUE(ctl);
  EXPECT_TRUE(ctl->Allowed);
  l.agent->Controller().SetAllowed(false);
  auto off = l.waitEvent(SessionEvent::kControl, 10s, 1);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Allowed);
  // Every change of the report is an event with the whole state, the local lock included.
  ASSERT_TRUE(l.agent->Link().Send(input::MarshalState(true, true, false)));
  std::optional<SessionEvent> locked;
  for (size_t i = 0; !locked; ++i) {
    auto st = l.waitEvent(SessionEvent::kState, 10s, i);
    ASSERT_TRUE(st) << "no state event with the lock";
    if (st->State.Locked) locked = st;
  }
  EXPECT_TRUE(locked->State.Allowed);
  EXPECT_FALSE(locked->State.Clipboard);

  const std::vector<uint8_t> secret(16, 0xab);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l.agent->Link().Send(input::MarshalGrant(secret, true)));
  auto g = l.waitEvent(SessionEvent::kGrant, 10s);
  ASSERT_TRUE(g);
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += "ab";
  EXPECT_EQ(g->Text, hex);
  EXPECT_EQ(l.tech->Grant(), g->Text);
  ASSERT_TRUE(l.agent->Link().Send(input::MarshalRevoke()));
  ASSERT_TRUE(l.waitEvent(SessionEvent::kRevoked, 10s));
  EXPECT_EQ(l.tech->Grant(), "");
  {
    std::lock_guard lock(l.mu);
    int grants = 0;
    for (const auto& e : l.events) grants += e.Type == SessionEvent::kGrant;
    EXPECT_EQ(grants, 1) << "a repeated grant is one event";
  }

  ASSERT_TRUE(l.waitEvent(SessionEvent::kMonitors, 10s));
  auto mons = l.tech->Monitors();
  ASSERT_TRUE(mons);
  ASSERT_EQ(mons->Monitors.size(), 2u);
  EXPECT_EQ(mons->Selected, 0);
  EXPECT_EQ(mons->Monitors[0].W, 320);
  EXPECT_FALSE(l.tech->SelectMonitor(5));
  ASSERT_TRUE(l.tech->SelectMonitor(-1));
  auto whole = l.waitEvent(SessionEvent::kMonitors, 10s, 1);
  ASSERT_TRUE(whole);
  EXPECT_EQ(l.tech->Monitors()->Selected, -1);
  // The whole desktop is wider: the console's picture takes the new size and fills it.
  Diff d = l.waitMatch(20s);
  EXPECT_LE(d.worstTile, kTileTolerance);
  EXPECT_EQ(l.tech->Video().Stats().Width, 320 + 320 * 4 / 5);

  auto rtt = l.tech->Ping(core::Context::Background().WithTimeout(10s));
  ASSERT_TRUE(rtt) << rtt.error().Message();
  EXPECT_GT(rtt->count(), 0);
  EXPECT_EQ(l.tech->GetStats().RTT, *rtt);
}

// The capability exchange against an agent that announces channels and one that knows none:
// the console learns what the agent speaks, or keeps to none, and the session works either way.
TEST(TechSession, LearnsTheAgentsChannelsOrKeepsToNone) {
  const std::optional<uint32_t> announced[] = {0b1010, std::nullopt};
  for (const auto& agentChannels : announced) {
    testing::AgentOptions opts;
    opts.Loss = 0.2;
    opts.Channels = agentChannels;
    Linked l(160, 120, opts);
    ASSERT_TRUE(l.tech);
    SCOPED_TRACE(agentChannels ? "agent speaks channels" : "agent speaks none");
    if (agentChannels) {
      for (int i = 0; i < 1000 && !(l.tech->PeerChannels() && l.agent->Caps()->Settled()); ++i) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(l.tech->PeerChannels(), agentChannels);
      EXPECT_TRUE(l.agent->Caps()->Heard());
      EXPECT_EQ(l.agent->Caps()->Peer(),
                channel::kChannelFiles | channel::kChannelPointerShape | channel::kChannelListing);
    }
    // Neither agent announced file transfer: the console refuses to start one.
    for (bool fetch : {false, true}) {
      const auto ctx = core::Context::Background().WithTimeout(agentChannels ? 2s : 200ms);
      auto id =
          fetch ? l.tech->FetchFile(ctx, "/etc/hostname") : l.tech->SendFile(ctx, "/etc/hostname");
      ASSERT_FALSE(id);
      EXPECT_TRUE(core::Is(id.error(), ErrNoFiles));
    }
    // Nor the folder listing: no request goes out.
    auto list =
        l.tech->ListFolder(core::Context::Background().WithTimeout(agentChannels ? 2s : 200ms), "");
    ASSERT_FALSE(list);
    EXPECT_TRUE(core::Is(list.error(), ErrNoListing));
    Diff d = l.waitMatch(20s);
    EXPECT_LE(d.worstTile, kTileTolerance) << "the picture did not arrive";
    EXPECT_EQ(l.agent->ListChunks(), 0u);  // by now a request sent would have arrived
    if (!agentChannels) {
      EXPECT_FALSE(l.tech->PeerChannels());
    }
  }
}

TEST(TechSession, AnElevatedWindowInFrontIsToldAndWhatTheTechnicianHoldsIsReleased) {
  Linked l(320, 240);
  ASSERT_TRUE(l.tech);
  ASSERT_TRUE(l.waitEvent(SessionEvent::kControl, 10s));
  auto& inj = l.agent->Injector();
  inj.SetForeground(1, false);
  ASSERT_TRUE(l.tech->Key("ControlLeft", true));
  // Waits until the injector saw these calls (in this order, others around them).
  auto saw = [&](std::vector<std::string> want) {
    const auto until = core::SteadyClock::now() + 20s;
    size_t i = 0;
    while (i < want.size() && core::SteadyClock::now() < until) {
      for (const auto& c : inj.Take()) {
        if (i < want.size() && c == want[i]) ++i;
      }
      if (i < want.size()) std::this_thread::sleep_for(10ms);
    }
    return i == want.size();
  };
  ASSERT_TRUE(saw({"key ControlLeft down"}));
  // An administrator's window comes to the front on the agent's desktop.
  inj.SetForeground(2, true);
  auto on = l.waitEvent(SessionEvent::kElevated, 10s);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->State.Elevated);
  EXPECT_TRUE(on->State.Allowed);
  EXPECT_TRUE(l.tech->Control()->Elevated);
  EXPECT_TRUE(saw({"key ControlLeft up"}));
  // The technician lets Ctrl go (the system drops it), then a window that takes input is in front.
  ASSERT_TRUE(l.tech->Key("ControlLeft", false));
  inj.SetForeground(3, false);
  auto off = l.waitEvent(SessionEvent::kElevated, 10s, 1);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->State.Elevated);
  EXPECT_TRUE(saw({"key ControlLeft up"}));
}

TEST(TechSession, EndsWhenTheAgentClosesTheLink) {
  Linked l(320, 240);
  ASSERT_TRUE(l.tech);
  l.agent->Stop();
  l.ends.agent->Close();
  ASSERT_TRUE(l.tech->Done().WaitFor(20s));
  EXPECT_EQ(l.tech->EndReason(), "peer_closed");
}

}  // namespace
}  // namespace qd::tech
