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

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = TempDir(); }
  void TearDown() override {
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts the server; cfg's certificate fields are filled in.
  void StartServer(Config cfg = {}) {
    auto files = EnsureCertificates(dir_ + "/certs");
    ASSERT_TRUE(files.has_value()) << files.error().Message();
    ca_ = files->CAFile;
    cfg.Listen = "127.0.0.1:0";
    if (cfg.Threads == 0) cfg.Threads = 2;  // connections really run side by side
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
    EXPECT_TRUE(c->Send(protocol::Message{.Type = "register_client", .Version = 1, .Name = name,
                                          .Code = code, .Reclaim = reclaim}));
    auto m = c->Next();
    EXPECT_TRUE(m && m->Type == "session_created") << (m ? m->Type : "nothing");
    if (m && created) *created = *m;
    return c;
  }

  std::string dir_, ca_;
  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
};

}  // namespace qd::server::testing
