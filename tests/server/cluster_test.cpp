// Several qd-server processes sharing one redis-server: a session across two instances, codes
// that outlive their instance, a restarted Redis, shared join budgets and relay pairings learned
// from Redis.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include "cluster_fixture.h"
#include "core/encoding.h"
#include "ops_client.h"
#include "relay/packets.h"
#include "server/redis_client.h"
#include "server/secrets.h"
#include "udp_peer.h"
#include "unattended/token.h"

namespace qd::server::testing {
namespace {

using protocol::Message;

class Cluster : public ClusterFixture {};

// The next message of c, skipping none; its type, or "nothing".
std::string nextType(WsClient& c, Message* got = nullptr,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto m = c.Next(limit);
  if (m && got) *got = *m;
  return m ? m->Type : "nothing";
}

TEST_F(Cluster, AgentOnOneInstanceTechnicianOnAnotherRunAWholeSession) {
  UseLimitedRedisUser();
  Instance* a = StartInstance();
  Instance* b = StartInstance();
  ASSERT_FALSE(HasFatalFailure());

  On(a);
  Message created;
  auto agent = Agent(&created);
  ASSERT_TRUE(agent);
  On(b);
  Message req;
  auto tech = Join(*agent, created.Code, &req, "Técnico Ruiz", "firma");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(req.PeerName, "Técnico Ruiz");
  EXPECT_EQ(req.Auth, "firma");
  EXPECT_EQ(req.PeerAddr.substr(0, 10), "127.0.0.1:");

  ASSERT_TRUE(agent->Send(Message{.Type = "approve"}));
  Message as, ts;
  ASSERT_EQ(nextType(*agent, &as), "session_started");
  ASSERT_EQ(nextType(*tech, &ts), "session_started");
  ASSERT_TRUE(as.Session && ts.Session);
  EXPECT_EQ(as.Session->SessionID, ts.Session->SessionID);
  EXPECT_EQ(as.Session->PunchKey, ts.Session->PunchKey);
  EXPECT_EQ(as.Session->Role, "client");
  EXPECT_EQ(ts.Session->Role, "operator");
  EXPECT_EQ(ts.Session->PeerName, "PC-ANA");

  // Signals both ways, in order, each once.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(tech->Send(fmt::format(R"({{"type":"signal","data":{{"n":{}}}}})", i)));
    ASSERT_TRUE(agent->Send(fmt::format(R"({{"type":"signal","data":{{"m":{}}}}})", i)));
  }
  for (int i = 0; i < 20; ++i) {
    Message m;
    ASSERT_EQ(nextType(*agent, &m), "signal");
    EXPECT_EQ(m.Data, fmt::format(R"({{"n":{}}})", i));
    ASSERT_EQ(nextType(*tech, &m), "signal");
    EXPECT_EQ(m.Data, fmt::format(R"({{"m":{}}})", i));
  }

  ASSERT_TRUE(tech->Send(Message{.Type = "end"}));
  Message ended;
  ASSERT_EQ(nextType(*tech, &ended), "session_ended");
  EXPECT_EQ(ended.Reason, "ended");
  // Next after the signals: none of them came twice.
  ASSERT_EQ(nextType(*agent, &ended), "session_ended");
  EXPECT_EQ(ended.Reason, "ended_by_peer");

  // The same technician connection may join again, and leaving cancels its request there.
  ASSERT_TRUE(tech->Send(Message{.Type = "join", .Name = "Técnico Ruiz", .Code = created.Code}));
  EXPECT_EQ(nextType(*tech), "join_pending");
  EXPECT_EQ(nextType(*agent), "join_request");
  tech->Close();
  ASSERT_EQ(nextType(*agent, &ended), "join_cancelled");
  EXPECT_EQ(ended.Reason, "technician_left");

  // No secret and no password in either log.
  for (Instance* in : {a, b}) {
    for (const std::string& s : {created.Reclaim, as.Session->PunchKey, as.Session->Relay.Token,
                                 ts.Session->Relay.Token, std::string(kPassword)}) {
      EXPECT_EQ(in->proc->Stderr().find(s), std::string::npos) << s;
    }
  }
}

TEST_F(Cluster, EitherSidesLeavingReachesTheOtherInstance) {
  Instance* a = StartInstance();
  Instance* b = StartInstance();
  ASSERT_FALSE(HasFatalFailure());
  On(a);
  Message created;
  auto agent = Agent(&created);
  On(b);
  auto tech = Join(*agent, created.Code, nullptr);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(agent->Send(Message{.Type = "approve"}));
  ASSERT_EQ(nextType(*tech), "session_started");
  agent->Close();
  Message ended;
  ASSERT_EQ(nextType(*tech, &ended), "session_ended");
  EXPECT_EQ(ended.Reason, "peer_disconnected");

  // The technician's whole instance dies while its request waits: the agent learns it when the
  // instance's lease runs out (10 s).
  On(a);
  auto agent2 = Agent(&created);
  On(b);
  auto tech2 = Join(*agent2, created.Code, nullptr);
  ASSERT_FALSE(HasFatalFailure());
  b->proc->Signal(SIGKILL);
  ASSERT_EQ(nextType(*agent2, &ended, 30s), "join_cancelled");
  EXPECT_EQ(ended.Reason, "technician_left");
}

TEST_F(Cluster, UnattendedCodeSurvivesARestartOfEveryInstance) {
  UseLimitedRedisUser();
  Instance* a = StartInstance();
  StartInstance();
  ASSERT_FALSE(HasFatalFailure());
  On(a);
  auto device = Connect();
  auto first = Register(*device, registration("", "", true));
  ASSERT_TRUE(first && first->Type == "session_created");
  instances_.clear();  // both gone (the processes are killed)
  device.reset();

  Instance* a2 = StartInstance();
  Instance* b2 = StartInstance();
  ASSERT_FALSE(HasFatalFailure());
  On(b2);
  device = Connect();
  auto back = Register(*device, registration(first->Code, first->Reclaim, true));
  ASSERT_TRUE(back && back->Type == "session_created");
  EXPECT_EQ(back->Code, first->Code);
  // Each token works once.
  auto other = Connect();
  auto again = Register(*other, registration(first->Code, first->Reclaim, true));
  ASSERT_TRUE(again && again->Type == "session_created");
  EXPECT_NE(again->Code, first->Code);

  // And it is reachable from the other instance.
  On(a2);
  auto tech = Join(*device, first->Code, nullptr);
  EXPECT_FALSE(HasFatalFailure());
}

TEST_F(Cluster, AnAgentWhoseInstanceDiesGetsItsCodeBackElsewhereAndOnlyThere) {
  Instance* a = StartInstance();
  Instance* b = StartInstance();
  ASSERT_FALSE(HasFatalFailure());
  On(a);
  Message created;
  auto agent = Agent(&created);
  ASSERT_TRUE(agent);

  a->proc->Signal(SIGKILL);
  a->proc->Wait(10s);
  // A join for the dead instance's code is refused at once instead of waiting for it.
  On(b);
  auto tech = Connect();
  ASSERT_TRUE(tech->Send(Message{.Type = "join", .Name = "T", .Code = created.Code}));
  Message err;
  ASSERT_EQ(nextType(*tech, &err), "error");
  EXPECT_EQ(err.Error->Code, "unavailable");

  auto back = Connect();
  auto again = Register(*back, registration(created.Code, created.Reclaim));
  ASSERT_TRUE(again && again->Type == "session_created");
  EXPECT_EQ(again->Code, created.Code);
  auto tech2 = Join(*back, created.Code, nullptr);
  EXPECT_FALSE(HasFatalFailure());
}

uint16_t metricsPortOf(Instance& in) {
  if (!in.proc->WaitForOutput("/metrics\n", 20s, true)) return 0;
  std::smatch m;
  std::string log = in.proc->Stderr();
  if (!std::regex_search(log, m, std::regex("http://127\\.0\\.0\\.1:([0-9]+)/metrics"))) return 0;
  return static_cast<uint16_t>(std::stoi(m[1]));
}

TEST_F(Cluster, AStoppingInstanceSendsItsAgentsToAnotherThatKeepsTheirCodes) {
  Instance* a = StartInstance({"-metrics", "127.0.0.1:0"});
  Instance* b = StartInstance();
  ASSERT_FALSE(HasFatalFailure());
  uint16_t metricsPort = metricsPortOf(*a);
  ASSERT_NE(metricsPort, 0);
  // With Redis the page carries Redis's figures, and promtool accepts it.
  std::string page = HttpGet(metricsPort, "/metrics").body;
  EXPECT_NE(page.find("\nqd_redis_up 1\n"), std::string::npos) << page;
  EXPECT_NE(page.find("\nqd_redis_ready 1\n"), std::string::npos) << page;
  EXPECT_TRUE(PromtoolAccepts(page, dir_)) << page;
  EXPECT_EQ(HttpGet(metricsPort, "/healthz").status, 200);

  On(a);
  Message created;
  auto agent = Agent(&created);
  ASSERT_TRUE(agent);
  a->proc->Signal(SIGTERM);
  auto away = agent->Next(10s);
  ASSERT_TRUE(away);
  EXPECT_EQ(away->Reason, "server_stopping");
  EXPECT_EQ(a->proc->Wait(20s), std::optional<int>(0)) << a->proc->Stderr();

  // Registering again elsewhere with its token, it keeps its code, and a technician reaches it.
  On(b);
  auto back = Connect();
  auto again = Register(*back, registration(created.Code, created.Reclaim));
  ASSERT_TRUE(again && again->Type == "session_created");
  EXPECT_EQ(again->Code, created.Code);
  auto tech = Join(*back, created.Code, nullptr);
  EXPECT_FALSE(HasFatalFailure());
}

TEST_F(Cluster, HealthFailsWhileRedisIsAway) {
  Instance* a = StartInstance({"-metrics", "127.0.0.1:0"});
  ASSERT_FALSE(HasFatalFailure());
  uint16_t metricsPort = metricsPortOf(*a);
  ASSERT_NE(metricsPort, 0);
  EXPECT_EQ(HttpGet(metricsPort, "/healthz").status, 200);
  redis_->Kill();
  // The probe asks again at most once a second: wait for its verdict, bounded.
  HttpAnswer h;
  bool down = false;
  for (int i = 0; i < 100 && !down; ++i) {
    h = HttpGet(metricsPort, "/healthz");
    down = h.status == 503 &&
           HttpGet(metricsPort, "/metrics").body.find("\nqd_redis_up 0\n") != std::string::npos;
    if (!down) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(down) << h.status << " " << h.body;
  EXPECT_TRUE(h.body.starts_with("redis")) << h.body;
  ASSERT_TRUE(redis_->Start());
  for (int i = 0; i < 100 && h.status != 200; ++i) {
    h = HttpGet(metricsPort, "/healthz");
    if (h.status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(h.status, 200) << h.body;
}

TEST_F(Cluster, AStalledInstanceNeverGetsTheRequestsOfACodeReclaimedElsewhere) {
  Instance* a = StartInstance();
  Instance* b = StartInstance();
  ASSERT_FALSE(HasFatalFailure());
  On(a);
  Message created;
  auto stale = Agent(&created);
  ASSERT_TRUE(stale);

  a->proc->Signal(SIGSTOP);
  On(b);
  auto fresh = Connect();
  auto again = Register(*fresh, registration(created.Code, created.Reclaim));
  ASSERT_TRUE(again && again->Type == "session_created");
  EXPECT_EQ(again->Code, created.Code);
  auto tech = Join(*fresh, created.Code, nullptr);
  ASSERT_FALSE(HasFatalFailure());

  // Running again, the old instance lets its agent go as replaced; it never saw the request.
  a->proc->Signal(SIGCONT);
  Message m;
  ASSERT_EQ(nextType(*stale, &m, 20s), "session_ended");
  EXPECT_EQ(m.Reason, "replaced");
  EXPECT_EQ(a->proc->Stderr().find("solicitud de"), std::string::npos) << a->proc->Stderr();
}

TEST_F(Cluster, InstancesRecoverFromARestartedRedisByThemselves) {
  Instance* a = StartInstance();
  Instance* b = StartInstance();
  ASSERT_FALSE(HasFatalFailure());
  On(a);
  Message created;
  auto agent = Agent(&created);
  ASSERT_TRUE(agent);

  redis_->Kill();
  EXPECT_TRUE(a->WaitLog("redis: sin conexión"));
  EXPECT_TRUE(b->WaitLog("redis: sin conexión"));
  // Refused with a clear error meanwhile, registrations and joins alike.
  On(b);
  auto refused = Connect();
  auto r = Register(*refused, registration());
  ASSERT_TRUE(r && r->Type == "error");
  EXPECT_EQ(r->Error->Code, "service_unavailable");
  auto tech = Connect();
  ASSERT_TRUE(tech->Send(Message{.Type = "join", .Name = "T", .Code = created.Code}));
  Message m;
  ASSERT_EQ(nextType(*tech, &m), "error");
  EXPECT_EQ(m.Error->Code, "service_unavailable");

  // Redis comes back empty; the instances write their codes again without being told.
  ASSERT_TRUE(redis_->Start());
  EXPECT_TRUE(a->WaitLog("redis: conectado"));
  EXPECT_TRUE(b->WaitLog("redis: conectado"));
  auto tech2 = Join(*agent, created.Code, nullptr);
  ASSERT_FALSE(HasFatalFailure());
  auto newcomer = Connect();
  auto ok = Register(*newcomer, registration());
  ASSERT_TRUE(ok && ok->Type == "session_created");
  EXPECT_NE(ok->Code, created.Code);
}

TEST_F(Cluster, ASignedMessageBetweenInstancesIsAppliedOnceAndUnsignedOnesAreDropped) {
  Instance* a = StartInstance();
  Instance* b = StartInstance();
  ASSERT_FALSE(HasFatalFailure());
  std::smatch id;
  std::string log = a->proc->Stderr();
  ASSERT_TRUE(std::regex_search(log, id, std::regex("instancia ([0-9a-f]+)")));
  std::string channel = "qd:inst:" + id[1].str();
  On(a);
  Message first, second;
  auto agent1 = Agent(&first);
  auto agent2 = Agent(&second);
  ASSERT_TRUE(agent1 && agent2);

  auto addr = ParseRedisURL(redis_->URL());
  ASSERT_TRUE(addr);
  addr->Password = kPassword;
  RedisClient redis(*addr, {});
  auto replaced = [&](const std::string& code, int seq) {
    return fmt::format(R"({{"t":"replaced","from":"prueba","seq":{},"code":"{}"}})", seq, code);
  };
  auto sign = [&](const std::string& key, const std::string& ch, const std::string& body) {
    return HmacSha256Hex(key, ch + "\n" + body) + body;
  };
  const std::string forged = replaced(second.Code, 1);
  for (const std::string& payload :
       {std::string("no es JSON"), sign(kClusterKey, channel, "no es JSON"),
        std::string(R"({"t":"replaced","code":")") + first.Code + R"("})",
        forged,                                                // unsigned
        sign("otra-clave-cualquiera-de-16", channel, forged),  // another key
        sign(kClusterKey, "qd:inst:otra", forged),             // signed for another instance
        sign(kClusterKey, channel, replaced(second.Code, 1)).replace(0, 1, "0"),
        sign(kClusterKey, channel, replaced(first.Code, 7)),
        sign(kClusterKey, channel, replaced(second.Code, 7))}) {
    auto r = redis.Command({"PUBLISH", channel, payload});
    ASSERT_TRUE(r && r->integer == 1);
  }
  // The first signed numbered message is applied; its repeat (same sender and number) is not,
  // nor is anything unsigned or signed otherwise.
  Message m;
  ASSERT_EQ(nextType(*agent1, &m), "session_ended");
  EXPECT_EQ(m.Reason, "replaced");
  On(b);
  auto tech = Join(*agent2, second.Code, nullptr);
  EXPECT_FALSE(HasFatalFailure());
  EXPECT_TRUE(a->WaitLog("sin firma válida"));
}

TEST_F(Cluster, HeldCodesCountAgainstTheirAddressOnEveryInstance) {
  Instance* a = StartInstance({"-max-codes-per-addr", "3"});
  Instance* b = StartInstance({"-max-codes-per-addr", "3"});
  ASSERT_FALSE(HasFatalFailure());
  // Three unattended devices from 127.0.0.1 register and leave: their codes stay held.
  std::vector<Message> held(3);
  for (auto& created : held) {
    On(a);
    auto c = Connect();
    auto r = Register(*c, registration("", "", true));
    ASSERT_TRUE(r && r->Type == "session_created");
    created = *r;
  }
  // A fourth is refused on either instance with the code that means "again, after a pause";
  // another address still registers.
  for (Instance* in : {a, b}) {
    On(in);
    auto c = Connect();
    auto r = Register(*c, registration("", "", true));
    ASSERT_TRUE(r && r->Type == "error");
    EXPECT_EQ(r->Error->Code, "try_later");
  }
  auto other = Connect("127.0.0.3");
  auto ok = Register(*other, registration());
  ASSERT_TRUE(ok && ok->Type == "session_created");
  // A held device coming back takes its own code again: that is no new code.
  On(a);
  auto back = Connect();
  auto r = Register(*back, registration(held[0].Code, held[0].Reclaim, true));
  ASSERT_TRUE(r && r->Type == "session_created");
  EXPECT_EQ(r->Code, held[0].Code);
}

TEST_F(Cluster, AnAddressFloodingJoinsIsStoppedBeforeRedis) {
  Instance* a = StartInstance();
  ASSERT_FALSE(HasFatalFailure());
  On(a);
  auto t = Connect();
  ASSERT_TRUE(t);
  redis_->Kill();
  // Without Redis every join is refused as "service_unavailable", until the address has spent
  // its burst here: then it is refused at once, without asking Redis at all.
  std::vector<std::string> got;
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(t->Send(Message{.Type = "join", .Name = "T", .Code = "123456789"}));
    Message m;
    ASSERT_EQ(nextType(*t, &m), "error");
    got.push_back(m.Error->Code);
  }
  std::vector<std::string> want(10, "service_unavailable");
  want.push_back("rate_limited");
  EXPECT_EQ(got, want);
}

TEST_F(Cluster, ASlowRedisHoldsUpOnlyTheMessagesThatNeedIt) {
  Instance* a = StartInstance({"-threads", "2"});
  ASSERT_FALSE(HasFatalFailure());
  On(a);
  std::unique_ptr<WsClient> agent, tech;
  StartSession(&agent, &tech);
  ASSERT_FALSE(HasFatalFailure());
  auto stranger = Connect();
  ASSERT_TRUE(stranger);
  redis_->Signal(SIGSTOP);
  // The stranger's join waits on Redis (its time limit, then a refusal that is logged); meanwhile
  // the running session's signal goes through, so it arrives while the join is still unanswered.
  ASSERT_TRUE(stranger->Send(Message{.Type = "join", .Name = "T", .Code = "123456789"}));
  ASSERT_TRUE(tech->Send(Message{.Type = "signal", .Data = R"({"n":1})"}));
  Message m;
  EXPECT_EQ(nextType(*agent, &m), "signal");
  EXPECT_EQ(a->proc->Stderr().find("solicitud rechazada"), std::string::npos)
      << "the join was answered before the signal went through";
  redis_->Signal(SIGCONT);
  EXPECT_EQ(nextType(*stranger, &m), "error");
}

TEST_F(Cluster, JoinAttemptsSpreadOverInstancesShareOneBudget) {
  Instance* a = StartInstance();
  Instance* b = StartInstance();
  ASSERT_FALSE(HasFatalFailure());
  // Each instance alone allows 10 at once; together they still allow 10 (and one more per 3 s).
  int allowed = 0, limited = 0;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    On(i % 2 ? b : a);
    auto t = Connect();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->Send(Message{.Type = "join", .Name = "T", .Code = "123456789"}));
    Message m;
    ASSERT_EQ(nextType(*t, &m), "error");
    (m.Error->Code == "rate_limited" ? limited : allowed)++;
  }
  auto refills = (std::chrono::steady_clock::now() - started) / 3s;
  EXPECT_GE(allowed, 10);
  EXPECT_LE(allowed, 10 + refills + 1);
  EXPECT_EQ(allowed + limited, 20);
}

TEST_F(Cluster, ASessionsRelayTokensWorkOnAnyInstancesRelay) {
  Instance* a = StartInstance();
  Instance* b = StartInstance();
  ASSERT_FALSE(HasFatalFailure());
  On(a);
  std::unique_ptr<WsClient> agent, tech;
  Message as, ts;
  StartSession(&agent, &tech, &as, &ts);
  ASSERT_FALSE(HasFatalFailure());

  // The session started on A; B's relay learns it from Redis at the first bind.
  UdpPeer pa(b->udpPort), pt(b->udpPort);
  auto got = pa.Ask(relay::BuildBind(as.Session->Relay.Token));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, ToBytes(std::string_view("QDR1\x02", 5)));
  got = pt.Ask(relay::BuildBind(ts.Session->Relay.Token));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, ToBytes(std::string_view("QDR1\x02", 5)));
  pa.Send(ToBytes("QDP1 de la persona"));
  got = pt.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, ToBytes("QDP1 de la persona"));
  // A token nobody was given is refused as before.
  got = pa.Ask(relay::BuildBind("0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data[4], 3);

  // The session's end reaches B's relay too.
  tech->Send(Message{.Type = "end"});
  ASSERT_EQ(nextType(*agent), "session_ended");
  ASSERT_TRUE(b->WaitLog("relay: sesión " + ts.Session->SessionID + " olvidada"));
  got = pt.Ask(relay::BuildBind(ts.Session->Relay.Token));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data[4], 3) << "the ended session's token still binds";
}

}  // namespace
}  // namespace qd::server::testing

namespace qd::server::testing {
namespace {

// A technician's key and its sign-in on a connection; the list it is then given.
struct TechKey {
  unattended::PrivateKey priv = unattended::GenerateKey().value();
  std::string pub = unattended::PublicText(unattended::PublicOf(priv).value());

  bool SignIn(WsClient& c) {
    if (!c.Send(Message{.Type = "sign_in", .TechKey = pub})) return false;
    auto ch = c.Next();
    if (!ch || ch->Type != "sign_in_challenge") return false;
    auto sig = unattended::SignSignIn(priv, ch->Challenge).value();
    if (!c.Send(Message{.Type = "sign_in",
                        .TechKey = pub,
                        .Sig = core::HexEncode(sig),
                        .Challenge = ch->Challenge})) {
      return false;
    }
    auto ok = c.Next();
    return ok && ok->Type == "signed_in";
  }
};

// code -> "online user" as a list shows them.
std::map<std::string, std::string> listed(WsClient& c) {
  std::map<std::string, std::string> out;
  if (!c.Send(Message{.Type = "devices"})) return out;
  auto m = c.Next();
  if (!m || m->Type != "devices") return {{"error", m && m->Error ? m->Error->Code : "none"}};
  for (const auto& d : m->Devices) out[d.Code] = (d.Online ? "online " : "offline ") + d.User;
  return out;
}

TEST_F(Cluster, ATechniciansComputersAreListedTheSameFromEveryInstance) {
  Instance* a = StartInstance();
  Instance* b = StartInstance();
  ASSERT_FALSE(HasFatalFailure());
  TechKey ana, luis;
  auto device = [&](Instance* in, const TechKey& k, const std::string& user) {
    On(in);
    auto c = Connect();
    Message m = registration("", "", true);
    m.TechKey = k.pub;
    m.User = user;
    auto r = Register(*c, m);
    EXPECT_TRUE(r && r->Type == "session_created");
    return std::make_pair(std::move(c), r ? r->Code : "");
  };
  auto [d1, c1] = device(a, ana, "marta");
  auto [d2, c2] = device(b, ana, "jose");
  auto [d3, c3] = device(b, luis, "otro");

  const std::map<std::string, std::string> both = {{c1, "online marta"}, {c2, "online jose"}};
  std::vector<std::unique_ptr<WsClient>> techs;
  for (Instance* in : {a, b}) {
    On(in);
    techs.push_back(Connect());
    ASSERT_TRUE(ana.SignIn(*techs.back()));
    EXPECT_EQ(listed(*techs.back()), both);
  }
  On(a);
  auto other = Connect();
  ASSERT_TRUE(luis.SignIn(*other));
  EXPECT_EQ(listed(*other), (std::map<std::string, std::string>{{c3, "online otro"}}));

  // The computer on b stops: once b has let its code go in the store, both instances list it
  // offline.
  d2.reset();
  ASSERT_TRUE(b->WaitLog(" desconectado; código reservado"));
  auto addr = ParseRedisURL(redis_->URL());
  ASSERT_TRUE(addr);
  addr->Password = kPassword;
  RedisClient redis(*addr, {});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    auto owner = redis.Command({"HGET", "qd:code:" + c2, "owner"});
    ASSERT_TRUE(owner && owner->type == RedisReply::Type::kString) << (owner ? owner->str : "");
    if (owner->str.empty()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the code is still owned";
    std::this_thread::yield();
  }
  for (auto& t : techs) {
    EXPECT_EQ(listed(*t),
              (std::map<std::string, std::string>{{c1, "online marta"}, {c2, "offline jose"}}));
  }
}

}  // namespace
}  // namespace qd::server::testing
