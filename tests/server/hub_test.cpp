// The hub's time-driven rules with a fake clock: expiry of unused codes, holding a code for
// reclaiming, and the refill of a source address's join budget; what it tells the relay of the
// sessions that start and end.
#include "server/hub.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include "recorder.h"

namespace qd::server {
namespace {

using namespace std::chrono_literals;
using protocol::Message;

// What the hub tells the relay, in order.
struct SessionLog : SessionObserver {
  // One line per call, "start" with its three arguments or "end" with its one, so a single
  // comparison checks content, order and number of calls.
  std::vector<std::string> events;
  void SessionStarted(const std::string& s, const std::string& a, const std::string& t) override {
    events.push_back("start " + s + " " + a + " " + t);
  }
  void SessionEnded(const std::string& s) override { events.push_back("end " + s); }
};

// Time stands still here until a test advances clock_, and the tests then call hub_.Sweep() to
// have expired codes dropped.
class HubTest : public ::testing::Test {
 protected:
  // The limits are small enough to trace by hand: a code lasts 10 minutes, an address may join
  // twice at once, and it gets one more join per 30 seconds.
  HubTest()
      : hub_(HubConfig{.CodeTTL = 10min, .JoinBurst = 2, .JoinRefill = 30s}, clock_, nullptr,
             &sessions_) {}

  // Takes the welcome off the queue, so the next Pop gives the answer to whatever the test does
  // first. The test shares the Recorder with the hub and can still read it after the hub has
  // closed the connection.
  uint64_t attach(std::shared_ptr<Recorder>& r, const std::string& ip = "10.0.0.1") {
    r = std::make_shared<Recorder>();
    uint64_t id = hub_.Attach(r, ip, ip + ":5000");
    EXPECT_EQ(r->Pop().Type, "welcome");
    return id;
  }
  // With code and reclaim empty this asks for a new code; with both taken from an earlier answer
  // it asks for that code back. The answer is already popped and returned, so callers must not pop
  // it again.
  Message registerAgent(uint64_t id, Recorder& r, const std::string& code = "",
                        const std::string& reclaim = "") {
    hub_.Handle(id, protocol::Marshal(Message{.Type = "register_client",
                                              .Version = 1,
                                              .Name = "PC",
                                              .Code = code,
                                              .Reclaim = reclaim})
                        .value());
    return r.Pop();
  }
  // Leaves the answer in the queue, because it differs by case: join_pending here and join_request
  // at the agent, or an error.
  void join(uint64_t id, const std::string& code) {
    hub_.Handle(id, protocol::Marshal(Message{.Type = "join", .Name = "T", .Code = code}).value());
  }

  // The order of these members matters: hub_ is built with clock_ and the address of sessions_, so
  // both must be declared before it, and they are then destroyed after it.
  core::FakeClock clock_;
  SessionLog sessions_;
  Hub hub_;
};

TEST_F(HubTest, UnusedCodeExpiresAtItsTimeButNotWhileARequestWaits) {
  std::shared_ptr<Recorder> a, b, t;
  uint64_t ida = attach(a), idb = attach(b), idt = attach(t, "10.0.0.9");
  Message ra = registerAgent(ida, *a), rb = registerAgent(idb, *b);
  join(idt, rb.Code);
  EXPECT_EQ(t->Pop().Type, "join_pending");
  EXPECT_EQ(b->Pop().Type, "join_request");

  // At 9 min 59 s the sweep must leave the unused code alone; one second more makes exactly 10
  // minutes, and that is already enough to expire it.
  clock_.Advance(10min - 1s);
  hub_.Sweep();
  EXPECT_TRUE(a->got.empty());
  clock_.Advance(1s);
  hub_.Sweep();
  Message ended = a->Pop();
  EXPECT_EQ(ended.Type, "session_ended");
  EXPECT_EQ(ended.Reason, "expired");
  EXPECT_TRUE(a->closed);
  EXPECT_TRUE(b->got.empty());  // its code is in use by the pending request
  EXPECT_FALSE(b->closed);
  // The one left is b's; the expired registration is no longer counted.
  EXPECT_EQ(hub_.Registrations(), 1u);

  // The expired code's token no longer brings it back.
  std::shared_ptr<Recorder> a2;
  uint64_t ida2 = attach(a2);
  EXPECT_NE(registerAgent(ida2, *a2, ra.Code, ra.Reclaim).Code, ra.Code);
}

TEST_F(HubTest, CodeIsHeldForReclaimingUntilItsHoldEnds) {
  std::shared_ptr<Recorder> a;
  uint64_t id = attach(a);
  Message first = registerAgent(id, *a);
  hub_.Detach(id);
  // 9 minutes is within the 10-minute hold that follows the detach, so this sweep must keep the
  // code.
  clock_.Advance(9min);
  hub_.Sweep();
  std::shared_ptr<Recorder> a2;
  uint64_t id2 = attach(a2);
  Message back = registerAgent(id2, *a2, first.Code, first.Reclaim);
  EXPECT_EQ(back.Code, first.Code);
  hub_.Detach(id2);
  clock_.Advance(10min);
  hub_.Sweep();
  EXPECT_EQ(hub_.Registrations(), 0u);
  std::shared_ptr<Recorder> a3;
  uint64_t id3 = attach(a3);
  // Uses the token from the latest registration, so the refusal comes from the hold having ended
  // and not from an outdated token.
  EXPECT_NE(registerAgent(id3, *a3, back.Code, back.Reclaim).Code, back.Code);
}

TEST_F(HubTest, JoinBudgetRefillsWithTimePerAddress) {
  std::shared_ptr<Recorder> t, other;
  uint64_t id = attach(t, "10.0.0.7"), idOther = attach(other, "10.0.0.8");
  // Nobody has registered this code, so "unavailable" means the join got past the budget and
  // failed on the code, while "rate_limited" means the budget stopped it.
  auto attempt = [&](uint64_t who, Recorder& r) {
    join(who, "000000000");
    Message m = r.Pop();
    return m.Error ? m.Error->Code : m.Type;
  };
  EXPECT_EQ(attempt(id, *t), "unavailable");
  EXPECT_EQ(attempt(id, *t), "unavailable");
  EXPECT_EQ(attempt(id, *t), "rate_limited");
  EXPECT_EQ(attempt(idOther, *other), "unavailable");  // budgets are per address
  // At 29 s nothing has come back yet; at 30 s exactly one join has, which the next attempt
  // spends, so the one after it is limited again. The refused attempt at 29 s does not put the
  // refill off.
  clock_.Advance(29s);
  EXPECT_EQ(attempt(id, *t), "rate_limited");
  clock_.Advance(1s);
  EXPECT_EQ(attempt(id, *t), "unavailable");
  EXPECT_EQ(attempt(id, *t), "rate_limited");
}

TEST_F(HubTest, RelayIsToldOfEachSessionStartAndOfItsEndWhateverEndsIt) {
  struct {
    const char* way;
    // Ends the session; a new connection it needs comes from attach.
    std::function<void(uint64_t agent, uint64_t tech, const Message& created)> end;
  } cases[] = {
      {"technician ends",
       [&](uint64_t, uint64_t t, const Message&) { hub_.Handle(t, R"({"type":"end"})"); }},
      {"agent ends",
       [&](uint64_t a, uint64_t, const Message&) { hub_.Handle(a, R"({"type":"end"})"); }},
      {"technician leaves", [&](uint64_t, uint64_t t, const Message&) { hub_.Detach(t); }},
      {"agent leaves", [&](uint64_t a, uint64_t, const Message&) { hub_.Detach(a); }},
      {"code reclaimed elsewhere",
       [&](uint64_t, uint64_t, const Message& created) {
         std::shared_ptr<Recorder> r;
         uint64_t id = attach(r);
         // Reclaiming moves the code to this new connection while the old one is still attached,
         // and that must end the session running there.
         registerAgent(id, *r, created.Code, created.Reclaim);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    sessions_.events.clear();
    std::shared_ptr<Recorder> a, t;
    uint64_t ida = attach(a), idt = attach(t, "10.0.1." + std::to_string(++n));
    Message created = registerAgent(ida, *a);
    join(idt, created.Code);
    t->Pop();  // join_pending
    a->Pop();  // join_request
    // A rejected request is no session.
    hub_.Handle(ida, R"({"type":"reject"})");
    EXPECT_TRUE(sessions_.events.empty());
    // Drops whatever the rejection sent, so the pops below read the answers to the second join.
    // The same code serves again after a rejected request.
    t->got.clear();
    a->got.clear();
    join(idt, created.Code);
    t->Pop();
    a->Pop();
    hub_.Handle(ida, R"({"type":"approve"})");
    Message as = a->Pop(), ts = t->Pop();
    ASSERT_TRUE(as.Session && ts.Session);
    const std::string& id = as.Session->SessionID;
    ASSERT_EQ(sessions_.events.size(), 1u);
    // The agent's token comes first, then the technician's; the relay is told both, while each
    // side is given only its own.
    EXPECT_EQ(sessions_.events[0],
              "start " + id + " " + as.Session->Relay.Token + " " + ts.Session->Relay.Token);
    EXPECT_NE(as.Session->Relay.Token, ts.Session->Relay.Token);

    c.end(ida, idt, created);
    // Whatever follows, the end is told once.
    hub_.Detach(idt);
    // In the two "leaves" cases one of these detaches repeats the one the case already made, so
    // detaching an id that is gone must do nothing and add no second "end" line.
    hub_.Detach(ida);
    EXPECT_EQ(sessions_.events, (std::vector<std::string>{sessions_.events[0], "end " + id}));
  }
}

// A store that says every well-formed code belongs to instance "otra" and records what the hub
// forwards there. Each call checks that the hub's lock is free (another thread can take it).
struct ElsewhereStore : SharedState {
  // Differs from what Owner answers, so the hub sees each code as belonging to another instance
  // and forwards the join.
  std::string self = "yo";
  std::vector<std::string> sent;
  // Stays null until the hub exists, since the hub needs the store to be built; probe does nothing
  // until then.
  Hub* hub = nullptr;
  // Counts the probes that ran out of time; the test expects 0 at the end.
  int underLock = 0;
  // Has a second thread call Connections(), which needs the hub's lock. If the caller of this
  // store method holds that lock, the thread cannot finish within 200 waits of 10 ms, about 2
  // seconds, and the call is counted.
  void probe() {
    if (!hub) return;
    // Shared with the thread, which may set the flag after this function has given up waiting and
    // returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([h = hub, done] {
      h->Connections();
      *done = true;
    });
    for (int i = 0; i < 200 && !*done; ++i) std::this_thread::sleep_for(10ms);
    if (!*done) ++underLock;
    // The lock is let go once this call returns; the prober finishes then.
    std::thread([t = std::move(t)]() mutable { t.join(); }).detach();
  }
  const std::string& Self() const override { return self; }
  core::Result<ClaimResult> Claim(const SharedReg&, core::Duration) override {
    probe();
    return ClaimResult::kClaimed;
  }
  core::Result<std::optional<std::string>> Reclaim(const std::string&, const SharedReg&,
                                                   core::Duration) override {
    return std::optional<std::string>();
  }
  void Release(const std::string&, core::Duration) override {}
  void Forget(const std::string&) override {}
  core::Result<std::string> Owner(const std::string&) override {
    probe();
    return std::string("otra");
  }
  // Allows each join, so the four joins the test makes from one address are not stopped here.
  core::Result<bool> AllowJoin(const std::string&) override {
    probe();
    return true;
  }
  core::Result<bool> Alive(const std::string&) override { return true; }
  core::Result<std::vector<protocol::DeviceInfo>> Devices(const std::string&) override {
    return std::vector<protocol::DeviceInfo>{};
  }
  // Keeps only the owner and the link number, which tells apart the successive joins of one
  // technician.
  bool ForwardJoin(const std::string& owner, uint64_t, uint64_t link, const std::string&,
                   const std::string&, std::string_view) override {
    probe();
    sent.push_back(fmt::format("join {} {}", owner, link));
    return true;
  }
  // Keeps the text as it came, so the test can check that the hub passes it on unchanged.
  void ForwardMessage(const std::string& owner, uint64_t, uint64_t link,
                      std::string_view text) override {
    probe();
    sent.push_back(fmt::format("msg {} {} {}", owner, link, text));
  }
  void ForwardGone(const std::string& owner, uint64_t, uint64_t link) override {
    sent.push_back(fmt::format("gone {} {}", owner, link));
  }
  void Replaced(const std::string&, const std::string&) override {}
  std::shared_ptr<Outbox> RemoteOutbox(const std::string&, uint64_t, uint64_t) override {
    return std::make_shared<Recorder>();
  }
};

TEST(HubShared, ATechniciansLinkToTheAgentsInstanceEndsOnceAndLateNewsOfItIsDropped) {
  core::FakeClock clock;
  ElsewhereStore store;
  Hub hub(HubConfig{}, clock, nullptr, nullptr, &store);
  // Only from here on can the store probe the hub.
  store.hub = &hub;
  auto t = std::make_shared<Recorder>();
  uint64_t id = hub.Attach(t, "10.0.0.9", "10.0.0.9:5000");
  EXPECT_EQ(t->Pop().Type, "welcome");
  auto join = protocol::Marshal(Message{.Type = "join", .Name = "T", .Code = "123456789"}).value();
  auto text = [](const Message& m) { return protocol::Marshal(m).value(); };

  hub.Handle(id, join);
  ASSERT_EQ(store.sent, std::vector<std::string>{"join otra 1"});
  EXPECT_TRUE(t->got.empty());  // the owner answers
  hub.FromOwner("otra", id, 1, text(Message{.Type = "join_pending", .Code = "123456789"}), false);
  // Connection id and link number are right and only the instance is wrong; if this were let
  // through, a session_ended would follow the join_pending below.
  hub.FromOwner("tercera", id, 1, text(Message{.Type = "session_ended"}), false);  // not its owner
  EXPECT_EQ(t->Pop().Type, "join_pending");
  EXPECT_TRUE(t->got.empty());
  hub.Handle(id, R"({"type":"signal","data":{"n":1}})");
  EXPECT_EQ(store.sent.back(), R"(msg otra 1 {"type":"signal","data":{"n":1}})");

  // The end reaches the technician, which joins again at once; the owner's unlink of the first
  // link arrives only then and must not cut the second.
  hub.FromOwner("otra", id, 1, text(Message{.Type = "session_ended", .Reason = "ended"}), false);
  EXPECT_EQ(t->Pop().Type, "session_ended");
  // The session_ended message closed link 1 by itself, although its last argument was false, so
  // this join is accepted at once and gets number 2.
  hub.Handle(id, join);
  EXPECT_EQ(store.sent.back(), "join otra 2");
  // Both the unlink and the message after it name link 1 while link 2 is current, so both are
  // dropped; the join_pending on link 2 then shows that it survived.
  hub.FromOwner("otra", id, 1, {}, true);
  hub.FromOwner("otra", id, 1, text(Message{.Type = "join_pending"}), false);
  EXPECT_TRUE(t->got.empty());
  hub.FromOwner("otra", id, 2, text(Message{.Type = "join_pending"}), false);
  EXPECT_EQ(t->Pop().Type, "join_pending");

  // A refused join ends the link too; leaving during a link tells the owner which one.
  hub.FromOwner("otra", id, 2, text(Message{.Type = "join_cancelled", .Reason = "rejected"}),
                false);
  EXPECT_EQ(t->Pop().Type, "join_cancelled");
  hub.Handle(id, join);
  hub.FromOwner("otra", id, 3,
                text(Message{.Type = "error", .Error = protocol::ErrorInfo{"unavailable", "x"}}),
                false);
  EXPECT_EQ(t->Pop().Type, "error");
  // The error closed link 3 just as join_cancelled closed link 2, so this join opens link 4, which
  // is still open when the technician leaves.
  hub.Handle(id, join);
  hub.Detach(id);
  // Comparing the whole list also shows that links 1 to 3, ended by the owner's messages, sent no
  // "gone"; only link 4 did.
  EXPECT_EQ(store.sent, (std::vector<std::string>{
                            "join otra 1", R"(msg otra 1 {"type":"signal","data":{"n":1}})",
                            "join otra 2", "join otra 3", "join otra 4", "gone otra 4"}));
  // Nothing of it was asked or told while the hub's lock was held.
  EXPECT_EQ(store.underLock, 0);
}

}  // namespace
}  // namespace qd::server
