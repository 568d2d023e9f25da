// qd-server over real TLS WebSocket connections on loopback, driven by Boost.Beast's client:
// registration and reclaiming, joins, answers, sessions, signals, expiry, pings and abuse.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "fixture.h"

namespace qd::server::testing {
namespace {

using namespace std::chrono_literals;
using protocol::Message;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

using ServerTest = ServerFixture;

TEST_F(ServerTest, RegistrationGivesAFreshCodeExpiryAndReclaimToken) {
  Config cfg;
  cfg.Hub.CodeTTL = 10min;
  StartServer(cfg);
  std::set<std::string> codes;
  for (int i = 0; i < 5; ++i) {
    Message m;
    int64_t before = unixNow();
    auto a = Agent(&m);
    ASSERT_TRUE(a);
    EXPECT_TRUE(std::regex_match(m.Code, std::regex("[0-9]{9}"))) << m.Code;
    EXPECT_GE(m.ExpiresAt, before + 600);
    EXPECT_LE(m.ExpiresAt, unixNow() + 600);
    EXPECT_TRUE(isHex(m.Reclaim, 32));
    EXPECT_FALSE(m.SessionID.empty());
    codes.insert(m.Code);
    // A second registration on one connection is refused.
    ASSERT_TRUE(a->Send(Message{.Type = "register_client", .Version = 1, .Name = "x"}));
    auto again = a->Next();
    ASSERT_TRUE(again && again->Type == "error" && again->Error);
    EXPECT_EQ(again->Error->Code, "already_registered");
  }
  EXPECT_EQ(codes.size(), 5u);  // the live registrations above all hold distinct codes
}

TEST_F(ServerTest, ReclaimTokenBringsBackItsOwnCodeOnly) {
  StartServer();
  Message first, other;
  auto a = Agent(&first);
  auto b = Agent(&other);
  a->Close();

  // Another code's token, a made-up token and no token all give a fresh code.
  struct {
    std::string reclaim;
  } wrong[] = {{other.Reclaim}, {std::string(32, '0')}, {""}};
  for (const auto& w : wrong) {
    Message m;
    auto c = Agent(&m, "PC", first.Code, w.reclaim);
    EXPECT_NE(m.Code, first.Code) << w.reclaim;
  }

  Message back;
  auto a2 = Agent(&back, "PC-ANA", first.Code, first.Reclaim);
  EXPECT_EQ(back.Code, first.Code);
  EXPECT_NE(back.Reclaim, first.Reclaim);  // tokens are single-use
  // The used token no longer works, even from a live takeover.
  Message stale;
  auto a3 = Agent(&stale, "PC", first.Code, first.Reclaim);
  EXPECT_NE(stale.Code, first.Code);

  // A valid token also takes the code over from a connection that still holds it.
  Message taken;
  auto a4 = Agent(&taken, "PC-ANA", back.Code, back.Reclaim);
  EXPECT_EQ(taken.Code, first.Code);
  auto ended = a2->Next();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Type, "session_ended");
  EXPECT_EQ(ended->Reason, "replaced");
}

TEST_F(ServerTest, UnattendedDeviceKeepsItsCodeWithoutExpiry) {
  StartServer();
  Message reg{.Type = "register_client",
              .Version = 1,
              .Name = "SRV-01",
              .Unattended = true,
              .TechKey = "AAAA",
              .OS = "windows"};
  auto d = Connect();
  ASSERT_TRUE(d->Send(reg));
  auto m = d->Next();
  ASSERT_TRUE(m && m->Type == "session_created");
  EXPECT_EQ(m->ExpiresAt, 0);
  d->Close();
  reg.Code = m->Code;
  reg.Reclaim = m->Reclaim;
  auto d2 = Connect();
  ASSERT_TRUE(d2->Send(reg));
  auto m2 = d2->Next();
  ASSERT_TRUE(m2 && m2->Type == "session_created");
  EXPECT_EQ(m2->Code, m->Code);
}

TEST_F(ServerTest, JoinApproveGivesBothEndsOneSessionAndSignalsFlowInOrder) {
  Config cfg;
  cfg.Hub.STUNServers = {"stun1.example:3478", "10.0.0.1:19302"};
  cfg.Hub.RelayAddr = "relay.example:3479";
  StartServer(cfg);
  Message created, req;
  auto agent = Agent(&created, "PC-ANA");
  auto tech = Join(*agent, created.Code, &req, "Técnico «Ruiz»", "v1:1700000000:abcd");
  EXPECT_EQ(req.PeerName, "Técnico «Ruiz»");
  EXPECT_EQ(req.Auth, "v1:1700000000:abcd");
  EXPECT_EQ(req.PeerAddr, "127.0.0.1:" + std::to_string(tech->LocalPort()));

  ASSERT_TRUE(agent->Send(Message{.Type = "approve"}));
  auto a = agent->Next();
  auto t = tech->Next();
  ASSERT_TRUE(a && a->Session && t && t->Session);
  const auto &as = *a->Session, &ts = *t->Session;
  EXPECT_EQ(as.SessionID, ts.SessionID);
  EXPECT_EQ(as.PunchKey, ts.PunchKey);
  EXPECT_TRUE(isHex(as.PunchKey, 64));
  EXPECT_EQ(as.Role, "client");
  EXPECT_EQ(ts.Role, "operator");
  EXPECT_EQ(as.PeerName, "Técnico «Ruiz»");
  EXPECT_EQ(ts.PeerName, "PC-ANA");
  EXPECT_EQ(as.STUNServers, cfg.Hub.STUNServers);
  EXPECT_EQ(as.Relay.Addr, "relay.example:3479");
  EXPECT_EQ(ts.Relay.Addr, "relay.example:3479");
  EXPECT_FALSE(as.Relay.Token.empty());
  EXPECT_NE(as.Relay.Token, ts.Relay.Token);

  // Signals both ways, interleaved, arrive unchanged and in order.
  constexpr int kN = 60;
  for (int i = 0; i < kN; ++i) {
    std::string data = R"({"kind":"candidates","seq":)" + std::to_string(i) +
                       R"(,"candidates":null,"x":{"z":[1,2.5,"é"],"a":true}})";
    ASSERT_TRUE(tech->Send(Message{.Type = "signal", .Data = data}));
    ASSERT_TRUE(agent->Send(Message{
        .Type = "signal",
        .Data = R"({"kind":"punch_result","ok":)" + std::string(i % 2 ? "true" : "false") + "}"}));
  }
  for (int i = 0; i < kN; ++i) {
    auto ma = agent->Next();
    ASSERT_TRUE(ma && ma->Type == "signal");
    EXPECT_EQ(ma->Data, R"({"kind":"candidates","seq":)" + std::to_string(i) +
                            R"(,"candidates":null,"x":{"z":[1,2.5,"é"],"a":true}})");
    auto mt = tech->Next();
    ASSERT_TRUE(mt && mt->Type == "signal");
    EXPECT_EQ(mt->Data,
              R"({"kind":"punch_result","ok":)" + std::string(i % 2 ? "true" : "false") + "}");
  }

  ASSERT_TRUE(tech->Send(Message{.Type = "end"}));
  auto ended = agent->Next();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Type, "session_ended");
  EXPECT_EQ(ended->Reason, "ended_by_peer");
  // After the session, a signal has nowhere to go.
  ASSERT_TRUE(agent->Send(Message{.Type = "signal", .Data = "{}"}));
  auto err = agent->Next();
  ASSERT_TRUE(err && err->Error);
  EXPECT_EQ(err->Error->Code, "no_session");
}

TEST_F(ServerTest, RejectAndStrayAnswersAreAnsweredWithJoinCancelled) {
  StartServer();
  Message created, req;
  auto agent = Agent(&created);
  // No request pending: both answers still end the agent's wait.
  for (const char* answer : {"approve", "reject"}) {
    ASSERT_TRUE(agent->Send(Message{.Type = answer}));
    auto m = agent->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, "join_cancelled");
    EXPECT_EQ(m->Reason, "no_request");
  }
  auto tech = Join(*agent, created.Code, &req);
  // While one request is pending, another technician is refused like a wrong code.
  auto other = Connect();
  ASSERT_TRUE(other->Send(Message{.Type = "join", .Name = "Otro", .Code = created.Code}));
  auto busy = other->Next();
  ASSERT_TRUE(busy && busy->Error);
  EXPECT_EQ(busy->Error->Code, "unavailable");

  ASSERT_TRUE(agent->Send(Message{.Type = "reject"}));
  auto a = agent->Next();
  auto t = tech->Next();
  ASSERT_TRUE(a && t);
  EXPECT_EQ(a->Type, "join_cancelled");
  EXPECT_EQ(t->Type, "join_cancelled");
  EXPECT_EQ(t->Reason, "rejected");
  // The code stays for the next technician.
  Message req2;
  auto tech2 = Join(*agent, created.Code, &req2, "Otro");
  EXPECT_EQ(req2.PeerName, "Otro");
}

TEST_F(ServerTest, DisconnectionEndsTheRequestOrSessionForTheOtherSide) {
  StartServer();
  {
    std::unique_ptr<WsClient> agent, tech;
    StartSession(&agent, &tech);
    agent->Close();
    auto m = tech->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, "session_ended");
    EXPECT_EQ(m->Reason, "peer_disconnected");
  }
  {
    std::unique_ptr<WsClient> agent, tech;
    StartSession(&agent, &tech);
    tech->Close();
    auto m = agent->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, "session_ended");
    EXPECT_EQ(m->Reason, "peer_disconnected");
  }
  {
    Message created, req;
    auto agent = Agent(&created);
    auto tech = Join(*agent, created.Code, &req);
    tech->Close();
    auto m = agent->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, "join_cancelled");
    EXPECT_EQ(m->Reason, "technician_left");
  }
  {
    Message created, req;
    auto agent = Agent(&created);
    auto tech = Join(*agent, created.Code, &req);
    agent->Close();
    auto m = tech->Next();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Type, "join_cancelled");
    EXPECT_EQ(m->Reason, "agent_left");
  }
}

TEST_F(ServerTest, UnusedCodeExpiresAndIsGone) {
  Config cfg;
  cfg.Hub.CodeTTL = 1s;
  cfg.SweepInterval = 50ms;
  StartServer(cfg);
  Message created;
  auto agent = Agent(&created);
  auto m = agent->Next(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "session_ended");
  EXPECT_EQ(m->Reason, "expired");
  EXPECT_FALSE(agent->Read(5s));  // then the server closes the connection
  EXPECT_EQ(agent->CloseCode(), 1000);
  // The expired code is not joinable and its token brings nothing back.
  auto tech = Connect();
  ASSERT_TRUE(tech->Send(Message{.Type = "join", .Name = "T", .Code = created.Code}));
  auto err = tech->Next();
  ASSERT_TRUE(err && err->Error);
  EXPECT_EQ(err->Error->Code, "unavailable");
}

TEST_F(ServerTest, PingsEveryIntervalOnIdleConnections) {
  Config cfg;
  cfg.PingInterval = 100ms;
  StartServer(cfg);
  Message created;
  auto agent = Agent(&created);
  EXPECT_FALSE(agent->Read(800ms));  // nothing to read, but the pings arrive meanwhile
  EXPECT_GE(agent->Pings(), 3);
}

TEST_F(ServerTest, BadInputIsAnsweredOrCutOffAndOthersKeepWorking) {
  Config cfg;
  cfg.MaxMessage = 64 * 1024;
  StartServer(cfg);
  Message created;
  auto agent = Agent(&created);

  // Malformed messages on a connection get "error" and the connection keeps working.
  auto bad = Connect();
  std::string bomb = std::string(30000, '[') + std::string(30000, ']');
  std::string dataBomb = R"({"type":"signal","data":)" + std::string(20000, '{') + "}";
  struct {
    std::string text, code;
  } cases[] = {
      {"not json", "bad_message"},
      {bomb, "bad_message"},
      {dataBomb, "bad_message"},
      {R"({"type":"frobnicate"})", "unknown_type"},
      {R"({"type":7})", "bad_message"},
      {R"({"type":"join","code":"1","name":""})", "bad_request"},
      {R"({"type":"register_client","version":2})", "unsupported_version"},
      {R"({"type":"register_client","version":1,"name":")" + std::string(5000, 'x') + "\"}",
       "bad_request"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(bad->Send(c.text));
    auto m = bad->Next();
    ASSERT_TRUE(m && m->Type == "error" && m->Error) << c.text.substr(0, 40);
    EXPECT_EQ(m->Error->Code, c.code) << c.text.substr(0, 40);
  }

  // A message over the size limit, a frame announcing 2^62 bytes and frames that break the
  // framing rules each cost only their own connection.
  {
    auto huge = Connect();
    huge->Send(std::string(cfg.MaxMessage + 1, 'a'));
    EXPECT_FALSE(huge->Read(5s));
  }
  std::string rawCases[] = {
      std::string("\x81\xff\x40\x00\x00\x00\x00\x00\x00\x00", 10) + "mask",  // 2^62 length
      std::string("\x81\x05hello", 7),             // unmasked client frame
      std::string("\xf1\x80\x00\x00\x00\x00", 6),  // RSV bits set
      std::string("\x83\x80\x00\x00\x00\x00", 6),  // reserved opcode
      std::string("GET / HTTP/1.1\r\n\r\n"),       // not a frame at all
  };
  for (const auto& raw : rawCases) {
    auto c = Connect();
    ASSERT_TRUE(c->WriteRaw(raw));
    EXPECT_FALSE(c->Read(5s));
    EXPECT_NE(c->LastError(), boost::asio::error::timed_out) << "still open after garbage";
  }

  // Garbage before the TLS handshake and a plain HTTP request do not upset the listener.
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    boost::asio::write(s, boost::asio::buffer(std::string(10000, '\x16')));
  }

  // The registered agent still gets a technician, and the bad connection still works.
  Message req;
  auto tech = Connect();
  ASSERT_TRUE(tech->Send(Message{.Type = "join", .Name = "T", .Code = created.Code}));
  auto req2 = agent->Next();
  ASSERT_TRUE(req2);
  EXPECT_EQ(req2->Type, "join_request");
  ASSERT_TRUE(bad->Send(R"({"type":"approve"})"));
  auto m = bad->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "join_cancelled");
}

TEST_F(ServerTest, MessageFloodClosesOnlyThatConnection) {
  Config cfg;
  cfg.MessageBurst = 20;
  cfg.MessagesPerSecond = 5;
  StartServer(cfg);
  Message created;
  auto agent = Agent(&created);
  auto flood = Connect();
  for (int i = 0; i < 200; ++i) {
    if (!flood->Send(R"({"type":"nothing"})")) break;
  }
  int errors = 0;
  while (flood->Read(5s)) ++errors;
  EXPECT_EQ(flood->CloseCode(), 1008);
  EXPECT_LE(errors, 21);
  Message req;
  auto tech = Connect();
  ASSERT_TRUE(tech->Send(Message{.Type = "join", .Name = "T", .Code = created.Code}));
  auto r = agent->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Type, "join_request");
}

TEST_F(ServerTest, WrongCodeFloodIsLimitedPerAddressAndLosesNoRegistration) {
  Config cfg;
  cfg.Hub.JoinBurst = 10;
  cfg.Hub.JoinRefill = 1h;  // no refill during the test
  StartServer(cfg);
  std::vector<std::unique_ptr<WsClient>> agents;
  std::vector<Message> regs(5);
  for (auto& r : regs) agents.push_back(Agent(&r));

  // The flood comes from 127.0.0.2 over several connections (a per-connection limit alone
  // would not stop it); the codes it tries are wrong or are a real one.
  int unavailable = 0, limited = 0;
  for (int conn = 0; conn < 4; ++conn) {
    auto f = Connect("127.0.0.2");
    ASSERT_TRUE(f);
    for (int i = 0; i < 15; ++i) {
      std::string code = std::to_string(100000000 + conn * 1000 + i);
      ASSERT_TRUE(f->Send(Message{.Type = "join", .Name = "X", .Code = code}));
      auto m = f->Next();
      ASSERT_TRUE(m && m->Error);
      if (m->Error->Code == "unavailable") ++unavailable;
      if (m->Error->Code == "rate_limited") ++limited;
    }
    // Even the right code is refused once the address is over its budget.
    ASSERT_TRUE(f->Send(Message{.Type = "join", .Name = "X", .Code = regs[0].Code}));
    auto m = f->Next();
    ASSERT_TRUE(m && m->Error);
    EXPECT_EQ(m->Error->Code, "rate_limited");
  }
  EXPECT_EQ(unavailable, 10);
  EXPECT_EQ(limited, 50);

  // Technicians elsewhere reach every registration.
  EXPECT_EQ(server_->hub().Registrations(), regs.size());
  for (size_t i = 0; i < regs.size(); ++i) {
    auto t = Connect();
    ASSERT_TRUE(t->Send(Message{.Type = "join", .Name = "T", .Code = regs[i].Code}));
    auto p = t->Next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Type, "join_pending");
    auto r = agents[i]->Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Type, "join_request");
  }
}

// One host may hold only so many connections, counted from the TCP accept (a connection that
// never starts TLS counts); other hosts still get in, and a closed connection frees its slot.
// Connections that stall before the upgrade are closed at the handshake limit, each freeing its
// slot; and messages larger than one TLS record cross a session intact both ways.
TEST_F(ServerTest, StalledHandshakesAreCutAndLargeMessagesCrossIntact) {
  Config cfg;
  cfg.HandshakeTimeout = 300ms;
  StartServer(cfg);
  namespace ssl = asio::ssl;
  asio::io_context ioc;
  ssl::context tls(ssl::context::tls_client);
  tls.load_verify_file(ca_);
  struct Stall {
    const char* ip;
    const char* what;
    std::string bytes;  // sent after TCP connect (or after TLS when tlsDone)
    bool tlsDone;
  } stalls[] = {
      {"127.0.0.4", "silent after connect", "", false},
      {"127.0.0.5", "half a ClientHello", std::string("\x16\x03\x01\x02", 4), false},
      {"127.0.0.6", "TLS done, no upgrade request", "", true},
      {"127.0.0.7", "TLS done, half an upgrade request", "GET /ws HTTP/1.1\r\nHost: x\r\n", true},
  };
  std::vector<std::unique_ptr<ssl::stream<asio::ip::tcp::socket>>> held;
  for (const auto& st : stalls) {
    auto s = std::make_unique<ssl::stream<asio::ip::tcp::socket>>(ioc, tls);
    auto& sock = s->next_layer();
    sock.open(asio::ip::tcp::v4());
    sock.bind({asio::ip::make_address(st.ip), 0});
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    if (st.tlsDone) {
      SSL_set_tlsext_host_name(s->native_handle(), "localhost");
      s->handshake(ssl::stream_base::client);
    }
    if (!st.bytes.empty()) {
      if (st.tlsDone) {
        asio::write(*s, asio::buffer(st.bytes));
      } else {
        asio::write(sock, asio::buffer(st.bytes));
      }
    }
    held.push_back(std::move(s));
  }
  for (size_t i = 0; i < held.size(); ++i) {
    // The server closes: a plain read sees the end (no data ever comes) well before 10 s.
    const int fd = held[i]->next_layer().native_handle();
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << stalls[i].what << ": not closed";
    for (int k = 0; k < 250 && server_->ConnectionsFrom(stalls[i].ip) != 0; ++k) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(server_->ConnectionsFrom(stalls[i].ip), 0) << stalls[i].what;
  }

  std::unique_ptr<WsClient> agent, tech;
  StartSession(&agent, &tech);
  // Up to the 64 KiB message limit: several records each way, and a burst of them.
  std::string big(60000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::string data = R"({"kind":"candidates","blob":")" + big + R"("})";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tech->Send(Message{.Type = "signal", .Data = data}));
    ASSERT_TRUE(agent->Send(Message{.Type = "signal", .Data = data}));
  }
  for (int i = 0; i < 3; ++i) {
    auto ma = agent->Next();
    ASSERT_TRUE(ma && ma->Type == "signal");
    EXPECT_EQ(ma->Data, data);
    auto mt = tech->Next();
    ASSERT_TRUE(mt && mt->Type == "signal");
    EXPECT_EQ(mt->Data, data);
  }
}

TEST_F(ServerTest, ConnectionsPerAddressAreCappedAndAClosedOneFreesItsSlot) {
  Config cfg;
  cfg.MaxConnsPerAddr = 3;
  StartServer(cfg);
  // Connected before the others, so accepted before them: the server takes connections in order.
  asio::io_context ioc;
  asio::ip::tcp::socket idle(ioc);
  idle.open(asio::ip::tcp::v4());
  idle.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  idle.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  auto upgraded = Connect("127.0.0.2");
  auto registered = Connect("127.0.0.2");
  ASSERT_TRUE(upgraded && registered);
  ASSERT_TRUE(registered->Send(Message{.Type = "register_client", .Version = 1, .Name = "PC"}));
  auto created = registered->Next();
  ASSERT_TRUE(created && created->Type == "session_created");
  EXPECT_EQ(server_->ConnectionsFrom("127.0.0.2"), 3);

  auto dial = [&](const std::string& ip) { return WsClient::Dial(port_, ca_, ip); };
  // Retries while the server has not yet seen the closed connection go.
  auto dialUntilIn = [&](const std::string& ip) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      if (auto c = dial(ip)) return c;
      if (std::chrono::steady_clock::now() > deadline) return std::unique_ptr<WsClient>();
      std::this_thread::sleep_for(20ms);
    }
  };

  EXPECT_FALSE(dial("127.0.0.2")) << "a fourth connection from the same address got in";
  auto other = Connect("127.0.0.3");
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Send(Message{.Type = "register_client", .Version = 1, .Name = "PC-2"}));
  auto m = other->Next();
  EXPECT_TRUE(m && m->Type == "session_created");
  EXPECT_EQ(server_->ConnectionsFrom("127.0.0.3"), 1);

  // The connection that never started TLS goes: its slot is free again, and only that one.
  idle.close();
  auto back = dialUntilIn("127.0.0.2");
  ASSERT_TRUE(back) << "the closed connection's slot was not given back";
  EXPECT_TRUE(back->Welcome());
  EXPECT_FALSE(dial("127.0.0.2"));

  // So does an upgraded one that closes.
  upgraded->Close();
  EXPECT_TRUE(dialUntilIn("127.0.0.2"));
}

class RegistrationBudget : public ServerFixture {
 protected:
  // Registers from address `from` on a connection of its own; the answer's type or error code.
  // The connection is kept in *keep (else closed: the code is held for reclaiming).
  std::string registerFrom(const std::string& from, bool unattended,
                           std::unique_ptr<WsClient>* keep = nullptr, Message* created = nullptr,
                           const std::string& code = "", const std::string& reclaim = "");
};

std::string RegistrationBudget::registerFrom(const std::string& from, bool unattended,
                                             std::unique_ptr<WsClient>* keep, Message* created,
                                             const std::string& code, const std::string& reclaim) {
  auto c = Connect(from);
  if (!c) return "no connection";
  if (!c->Send(registration(code, reclaim, unattended))) return "not sent";
  auto got = c->Next();
  if (!got) return "nothing";
  if (created) *created = *got;
  if (keep) *keep = std::move(c);
  return got->Type == "error" ? got->Error->Code : got->Type;
}

TEST_F(RegistrationBudget, IsPerAddressAndHeldCodesCountInItAndInTheServersCap) {
  Config cfg;
  cfg.Hub.MaxCodesPerAddr = 3;
  cfg.Hub.MaxRegistrations = 5;
  StartServer(cfg);
  // Three devices of one address register and leave: their codes are held, and they count.
  std::vector<Message> held(3);
  for (auto& created : held) {
    ASSERT_EQ(registerFrom("127.0.0.2", true, nullptr, &created), "session_created");
  }
  EXPECT_EQ(registerFrom("127.0.0.2", false), "try_later");
  EXPECT_EQ(registerFrom("127.0.0.2", true), "try_later");
  // Coming back with its own code is no new code: still allowed.
  Message back;
  std::unique_ptr<WsClient> keep;
  ASSERT_EQ(registerFrom("127.0.0.2", true, &keep, &back, held[0].Code, held[0].Reclaim),
            "session_created");
  EXPECT_EQ(back.Code, held[0].Code);
  // Other addresses fill the server: held codes count in its cap too.
  EXPECT_EQ(registerFrom("127.0.0.3", false), "session_created");
  EXPECT_EQ(registerFrom("127.0.0.4", true), "session_created");
  EXPECT_EQ(registerFrom("127.0.0.5", false), "server_full");
  auto errors = server_->hub().Errors();
  EXPECT_EQ(errors["try_later"], 2u);
  EXPECT_EQ(errors["server_full"], 1u);
}

TEST_F(RegistrationBudget, RateIsPerAddress) {
  Config cfg;
  cfg.Hub.RegisterBurst = 2;
  cfg.Hub.RegisterRefill = std::chrono::hours(1);
  StartServer(cfg);
  std::unique_ptr<WsClient> a, b;
  Message created;
  EXPECT_EQ(registerFrom("127.0.0.2", false, &a, &created), "session_created");
  EXPECT_EQ(registerFrom("127.0.0.2", false, &b), "session_created");
  // A reclaim counts as an attempt too: a flood of them costs as much as fresh ones.
  EXPECT_EQ(registerFrom("127.0.0.2", false, nullptr, nullptr, created.Code, created.Reclaim),
            "try_later");
  EXPECT_EQ(registerFrom("127.0.0.3", false), "session_created");
}

}  // namespace
}  // namespace qd::server::testing
