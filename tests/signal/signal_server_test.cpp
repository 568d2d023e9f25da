// The WebSocket client and the signalling client against a real qd-server (in process, TLS on
// loopback, certificates from the server's own certificate helper), with the technician's side
// played by a second WebSocket client of ours.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "server/certs.h"
#include "server/server.h"
#include "signal/signal.h"
#include "ws/websocket.h"

namespace qd::signal {
namespace {

using core::Context;
using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class QdServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qd-signal-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  void start(server::Config cfg = {}) {
    auto files = server::EnsureCertificates(dir_ + "/certs");
    ASSERT_TRUE(files) << files.error().Message();
    ca_ = readFile(files->CAFile);
    cfg.Listen = "127.0.0.1:0";
    cfg.CertFile = files->CertFile;
    cfg.KeyFile = files->KeyFile;
    if (cfg.Hub.JoinBurst == 0) cfg.Hub.JoinBurst = 100;
    auto s = server::Server::Start(cfg);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    std::string addr = server_->Addr();
    url_ = "wss://localhost:" + addr.substr(addr.rfind(':') + 1) + "/ws";
  }

  Settings settings() const { return Settings{net::TLSConfig{"", ca_}}; }

  std::unique_ptr<Signal> agent() {
    Settings s = settings();
    auto sig = Signal::Dial(Context::Background().WithTimeout(10s), url_, &s);
    EXPECT_TRUE(sig) << sig.error().Message();
    return sig ? std::move(*sig) : nullptr;
  }

  // The technician's end: a bare WebSocket with JSON messages.
  struct Tech {
    std::unique_ptr<ws::Conn> conn;
    void send(protocol::Message m) { ASSERT_TRUE(conn->WriteMessage(ws::TextMessage, protocol::Marshal(m).value())); }
    protocol::Message next() {
      for (;;) {
        auto m = conn->ReadMessage();
        if (!m) {
          ADD_FAILURE() << "technician: " << m.error().Message();
          return {};
        }
        auto msg = protocol::ParseMessage(m->Text());
        if (msg && msg->Type != "welcome") return *msg;
      }
    }
  };
  Tech tech() {
    ws::DialOptions opts;
    opts.TLSConfig = net::TLSConfig{"", ca_};
    auto c = ws::Dial(Context::Background().WithTimeout(10s), url_, &opts);
    EXPECT_TRUE(c) << c.error().Message();
    Tech t{c ? std::move(*c) : nullptr};
    if (t.conn) t.conn->ReadTimeout = 10s;
    return t;
  }
  std::string dir_, ca_, url_;
  std::unique_ptr<server::Server> server_;
};

protocol::Message joinMsg(const std::string& code, const std::string& name, const std::string& auth = "") {
  return {.Type = "join", .Name = name, .Code = code, .Auth = auth};
}

TEST_F(QdServer, WebSocketClientSpeaksToTheServerOverTLS) {
  server::Config cfg;
  cfg.PingInterval = 50ms;
  cfg.IdleTimeout = 300ms;
  cfg.MaxMessage = 4096;
  start(cfg);
  ws::DialOptions opts;
  opts.TLSConfig = net::TLSConfig{"", ca_};
  auto c = ws::Dial(Context::Background().WithTimeout(10s), url_, &opts);
  ASSERT_TRUE(c) << c.error().Message();
  auto welcome = (*c)->ReadMessage();
  ASSERT_TRUE(welcome) << welcome.error().Message();
  EXPECT_EQ(protocol::ParseMessage(welcome->Text())->Version, 1);

  // Our reader answers the server's pings, which keeps the connection alive well past the
  // server's idle limit although we send nothing ourselves.
  auto quiet = std::async(std::launch::async, [&] { return (*c)->ReadMessage(); });
  if (quiet.wait_for(1s) != std::future_status::timeout) {
    auto early = quiet.get();
    FAIL() << "the server dropped a client that answered its pings: "
           << (early ? std::string(early->Text()) : early.error().Message());
  }
  // A message over the server's limit: it closes with 1009, which our reader reports.
  ASSERT_TRUE((*c)->WriteMessage(ws::TextMessage, std::string(8192, 'x')));
  ASSERT_EQ(quiet.wait_for(10s), std::future_status::ready);
  auto r = quiet.get();
  ASSERT_FALSE(r);
  auto* ce = core::As<ws::CloseError>(r.error());
  ASSERT_NE(ce, nullptr) << r.error().Message();
  EXPECT_EQ(ce->Code, 1009);
}

TEST_F(QdServer, RegistersAndGetsTheSameCodeBackWithTheReclaimToken) {
  start();
  auto a = agent();
  ASSERT_TRUE(a);
  auto reg = a->RegisterClientKeep(Context::Background(), "PC-ANA", "", "");
  ASSERT_TRUE(reg) << reg.error().Message();
  EXPECT_EQ(reg->Code.size(), 9u);
  EXPECT_FALSE(reg->Reclaim.empty());
  EXPECT_GT(reg->ExpiresAt, std::chrono::system_clock::now());
  ASSERT_TRUE(a->Close());

  auto b = agent();
  ASSERT_TRUE(b);
  auto again = b->RegisterClientKeep(Context::Background(), "PC-ANA", reg->Code, reg->Reclaim);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Code, reg->Code);

  auto c = agent();  // a wrong token does not bring the code back
  ASSERT_TRUE(c);
  ASSERT_TRUE(b->Close());
  auto stolen = c->RegisterClientKeep(Context::Background(), "PC-X", reg->Code, "not-the-token");
  ASSERT_TRUE(stolen) << stolen.error().Message();
  EXPECT_NE(stolen->Code, reg->Code);
}

TEST_F(QdServer, JoinRequestRejectApproveAndSignalsInOrder) {
  start();
  auto a = agent();
  ASSERT_TRUE(a);
  auto reg = a->RegisterClientKeep(Context::Background(), "PC-ANA", "", "");
  ASSERT_TRUE(reg) << reg.error().Message();

  Tech t1 = tech();
  t1.send(joinMsg(reg->Code, "Técnico Uno", "firma"));
  auto j1 = a->WaitJoinRequest(Context::Background().WithTimeout(10s));
  ASSERT_TRUE(j1) << j1.error().Message();
  EXPECT_EQ(j1->OperatorName, "Técnico Uno");
  EXPECT_EQ(j1->Auth, "firma");
  EXPECT_TRUE(j1->OperatorAddr.starts_with("127.0.0.1:")) << j1->OperatorAddr;
  ASSERT_TRUE(a->Reject(Context::Background().WithTimeout(10s)));

  Tech t2 = tech();
  t2.send(joinMsg(reg->Code, "Técnico Dos"));
  ASSERT_TRUE(a->WaitJoinRequest(Context::Background().WithTimeout(10s)));
  auto info = a->Approve(Context::Background().WithTimeout(10s));
  ASSERT_TRUE(info) << info.error().Message();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->Role, "client");
  EXPECT_EQ((*info)->PeerName, "Técnico Dos");
  EXPECT_GE((*info)->PunchKey.size(), 32u);

  protocol::Message started;
  do started = t2.next(); while (started.Type == "join_pending");
  ASSERT_EQ(started.Type, "session_started");
  ASSERT_TRUE(started.Session);
  EXPECT_EQ(started.Session->SessionID, (*info)->SessionID);
  EXPECT_EQ(started.Session->PunchKey, (*info)->PunchKey);

  // Signals both ways, in order, the agent's reader sorting them from control messages.
  for (int i = 0; i < 20; ++i) {
    t2.send({.Type = "signal", .Data = fmt::format(R"({{"kind":"candidates","n":{}}})", i)});
    ASSERT_TRUE(a->SendSignal(fmt::format(R"({{"kind":"punch_result","n":{}}})", i)));
  }
  for (int i = 0; i < 20; ++i) {
    auto s = a->RecvSignal(Context::Background().WithTimeout(10s));
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(*s, fmt::format(R"({{"kind":"candidates","n":{}}})", i));
    protocol::Message m = t2.next();
    EXPECT_EQ(m.Type, "signal");
    EXPECT_EQ(m.Data, fmt::format(R"({{"kind":"punch_result","n":{}}})", i));
  }

  // The technician leaves: the session ends for the agent with the server's reason.
  t2.conn->Close();
  auto end = a->RecvSignal(Context::Background().WithTimeout(10s));
  ASSERT_FALSE(end);
  EXPECT_TRUE(core::Is(end.error(), ErrEnded)) << end.error().Message();
  EXPECT_EQ(a->EndReason(), "peer_disconnected");
}

TEST_F(QdServer, AnUnusedCodeExpires) {
  server::Config cfg;
  cfg.Hub.CodeTTL = 300ms;
  cfg.SweepInterval = 50ms;
  start(cfg);
  auto a = agent();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->RegisterClientKeep(Context::Background(), "PC", "", ""));
  auto r = a->WaitJoinRequest(Context::Background().WithTimeout(10s));
  ASSERT_FALSE(r);
  auto* e = core::As<EndedError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->Reason, "expired");
  EXPECT_EQ(a->EndReason(), "expired") << "the server's close after it keeps the first reason";
}

TEST_F(QdServer, ALostServerEndsTheWaitWithConnectionLost) {
  start();
  auto a = agent();
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->RegisterClientKeep(Context::Background(), "PC", "", ""));
  auto waiting = std::async(std::launch::async, [&] { return a->WaitJoinRequest(Context::Background()); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  server_.reset();  // the whole server goes away
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  auto* e = core::As<EndedError>(r.error());
  ASSERT_NE(e, nullptr) << r.error().Message();
  EXPECT_EQ(e->Reason, "connection_lost");
}

TEST_F(QdServer, FortyControlMessagesWithNoReaderKeepTheLast32) {
  start();
  auto a = agent();
  ASSERT_TRUE(a);
  auto reg = a->RegisterClientKeep(Context::Background(), "PC", "", "");
  ASSERT_TRUE(reg) << reg.error().Message();
  // 1: an answer with nothing pending ("join_cancelled" no_request); 2–37: 18 technicians who
  // ask and withdraw; 38: one more request; 39: "session_started" after our approve; 40:
  // "session_ended" when that technician ends. Each step waits for the server's answer to
  // the technician, so the agent's messages are queued in this order.
  ASSERT_TRUE(a->Send({.Type = "reject"}));
  for (int i = 0; i < 18; ++i) {
    Tech t = tech();
    t.send(joinMsg(reg->Code, fmt::format("t{}", i)));
    ASSERT_EQ(t.next().Type, "join_pending");
    t.send({.Type = "end"});
    ASSERT_EQ(t.next().Type, "join_cancelled");
  }
  Tech last = tech();
  last.send(joinMsg(reg->Code, "t18"));
  ASSERT_EQ(last.next().Type, "join_pending");
  ASSERT_TRUE(a->Send({.Type = "approve"}));
  ASSERT_EQ(last.next().Type, "session_started");
  last.send({.Type = "end"});
  // The reader marks the end before it queues "session_ended"; closing joins the reader, so
  // all 40 are queued (and kept after the close) when Close returns.
  ASSERT_TRUE(a->Ended().WaitFor(10s));
  a->Close();

  std::vector<std::string> got;
  for (int i = 0; i < 32; ++i) {
    auto m = a->Next(Context::Background().WithTimeout(5s));
    ASSERT_TRUE(m) << m.error().Message();
    got.push_back(m->Type + ":" + (m->Type == "join_request" ? m->PeerName : m->Reason));
  }
  std::vector<std::string> want;
  for (int i = 4; i < 18; ++i) {
    want.push_back(fmt::format("join_request:t{}", i));
    want.push_back("join_cancelled:cancelled");
  }
  want.insert(want.end(), {"join_request:t18", "session_started:", "session_ended:ended_by_peer"});
  ASSERT_EQ(want.size(), 31u);
  // 40 - 8 = 32 kept: the first kept is the withdrawal of t3.
  want.insert(want.begin(), "join_cancelled:cancelled");
  EXPECT_EQ(got, want);
  auto none = a->Next(Context::Background().WithTimeout(5s));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "sesión terminada: ended_by_peer");
}

}  // namespace
}  // namespace qd::signal
