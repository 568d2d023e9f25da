// Shared fixture of the server tests: a temporary folder with test certificates and an
// in-process qd-server on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "server/certs.h"
#include "server/server.h"
#include "ws_client.h"

namespace qd::server::testing {

inline std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qd-server-test-XXXXXX").string();
  char* dir = ::mkdtemp(tmpl.data());
  EXPECT_NE(dir, nullptr);
  return tmpl;
}

// A register_client of an agent (attended) or of an unattended device.
inline protocol::Message registration(const std::string& code = "", const std::string& reclaim = "",
                                      bool unattended = false) {
  protocol::Message m{
      .Type = "register_client", .Version = 1, .Name = "PC-ANA", .Code = code, .Reclaim = reclaim};
  if (unattended) {
    m.Unattended = true;
    m.TechKey = std::string(64, 'a');
    m.OS = "windows";
  }
  return m;
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = TempDir(); }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Clients go to a server that runs elsewhere (a qd-server process): its port and the
  // authority its clients trust ("" for the system's, which SSL_CERT_FILE may name).
  void UseServerAt(uint16_t port, std::string ca) {
    port_ = port;
    ca_ = std::move(ca);
  }

  // Starts the server; cfg's certificate fields are filled in.
  void StartServer(Config cfg = {}) {
    auto files = EnsureCertificates(dir_ + "/certs");
    ASSERT_TRUE(files.has_value()) << files.error().Message();
    ca_ = files->CAFile;
    cfg.Listen = "127.0.0.1:0";
    if (cfg.UDP.empty()) cfg.UDP = "127.0.0.1:0";  // tests run side by side
    if (cfg.Threads == 0) cfg.Threads = 2;         // connections really run side by side
    cfg.CertFile = files->CertFile;
    cfg.KeyFile = files->KeyFile;
    auto s = Server::Start(cfg);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    std::string addr = server_->Addr();
    port_ = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
  }

  // A connected client past the "welcome".
  std::unique_ptr<WsClient> Connect(const std::string& bindIP = "") {
    std::string err;
    auto c = WsClient::Dial(port_, ca_, bindIP, &err);
    EXPECT_TRUE(c) << err;
    if (c) {
      EXPECT_TRUE(c->Welcome());
    }
    return c;
  }

  // An agent registered with an attended registration; fills the session_created message.
  std::unique_ptr<WsClient> Agent(protocol::Message* created, const std::string& name = "PC-ANA",
                                  const std::string& code = "", const std::string& reclaim = "") {
    auto c = Connect();
    if (!c) return c;
    EXPECT_TRUE(c->Send(protocol::Message{
        .Type = "register_client", .Version = 1, .Name = name, .Code = code, .Reclaim = reclaim}));
    auto m = c->Next();
    EXPECT_TRUE(m && m->Type == "session_created") << (m ? m->Type : "nothing");
    if (m && created) *created = *m;
    return c;
  }

  // A technician that asked to join code; the agent's join_request goes to *req.
  std::unique_ptr<WsClient> Join(WsClient& agent, const std::string& code, protocol::Message* req,
                                 const std::string& name = "Técnico Ruiz",
                                 const std::string& auth = "") {
    auto t = Connect();
    EXPECT_TRUE(
        t->Send(protocol::Message{.Type = "join", .Name = name, .Code = code, .Auth = auth}));
    auto pending = t->Next();
    EXPECT_TRUE(pending && pending->Type == "join_pending")
        << (pending ? pending->Type : "nothing");
    auto r = agent.Next();
    EXPECT_TRUE(r && r->Type == "join_request");
    if (r && req) *req = *r;
    return t;
  }

  // Agent and technician in a started session; their session_started messages and the agent's
  // session_created.
  void StartSession(std::unique_ptr<WsClient>* agent, std::unique_ptr<WsClient>* tech,
                    protocol::Message* agentStart = nullptr, protocol::Message* techStart = nullptr,
                    protocol::Message* agentCreated = nullptr) {
    protocol::Message created, req;
    *agent = Agent(&created);
    ASSERT_TRUE(*agent);
    *tech = Join(**agent, created.Code, &req);
    ASSERT_TRUE((*agent)->Send(protocol::Message{.Type = "approve"}));
    auto a = (*agent)->Next();
    auto t = (*tech)->Next();
    ASSERT_TRUE(a && a->Type == "session_started" && a->Session);
    ASSERT_TRUE(t && t->Type == "session_started" && t->Session);
    if (agentStart) *agentStart = *a;
    if (techStart) *techStart = *t;
    if (agentCreated) *agentCreated = created;
  }

  std::string dir_, ca_;
  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
};

}  // namespace qd::server::testing
