// Interoperability of the WebSocket client with a server written by others: the "ws" package
// of Node.js (installed by scripts/setup.sh into tests/ws/interop/node_modules).
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.h"
#include "ws/websocket.h"

namespace qd::ws {
namespace {

using core::Context;
using namespace std::chrono_literals;

std::string findNode() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto p = std::filesystem::path(dir) / "node";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

class Interop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    node_ = findNode();
    if (node_.empty()) return;
    std::string dir = QD_WS_INTEROP_DIR;
    if (!std::filesystem::exists(dir + "/node_modules/ws/package.json")) {
      setupError_ = "the ws package is missing in " + dir + "/node_modules: run scripts/setup.sh";
      return;
    }
    server_ = new testing::Process(node_, {dir + "/server.js"});
    if (!server_->WaitForOutput(" ready", 10000ms)) {
      setupError_ = "the ws server did not start: " + server_->Stdout() + server_->Stderr();
      return;
    }
    std::istringstream in(server_->Stdout());
    std::string word;
    in >> word >> port_;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (node_.empty()) GTEST_SKIP() << "node is not installed; the interoperability tests need Node.js";
    ASSERT_TRUE(setupError_.empty()) << setupError_;
  }
  std::unique_ptr<Conn> dial() {
    auto c = Dial(Context::Background().WithTimeout(10s), fmt::format("ws://127.0.0.1:{}/ws", port_));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  // Whether the server printed the line (each test's lines are unique by their reason text).
  bool serverSaid(const std::string& line) {
    bool ok = server_->WaitForOutput(line + "\n", 10000ms);
    if (!ok) ADD_FAILURE() << "server output:\n" << server_->Stdout() << server_->Stderr();
    return ok;
  }

  static inline std::string node_, setupError_;
  static inline testing::Process* server_ = nullptr;
  static inline int port_ = 0;
};

TEST_F(Interop, EchoesMessagesOfEveryLengthForm) {
  auto c = dial();
  ASSERT_TRUE(c);
  for (size_t size : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}, size_t{1} << 20}) {
    for (int type : {TextMessage, BinaryMessage}) {
      SCOPED_TRACE(fmt::format("{} bytes, type {}", size, type));
      std::string payload(size, '\0');
      for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(type == TextMessage ? 'a' + i % 26 : i * 31);
      ASSERT_TRUE(c->WriteMessage(type, payload));
      auto m = c->ReadMessage();
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(m->Type, type);
      EXPECT_EQ(m->Text(), payload);
    }
  }
  EXPECT_TRUE(c->CloseWithReason(1000, "fin del eco"));
  EXPECT_TRUE(serverSaid("closed 1000 fin del eco"));
}

TEST_F(Interop, ReassemblesFragmentsAndAnswersPings) {
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WriteMessage(TextMessage, "cmd:ping:latido"));
  ASSERT_TRUE(c->WriteMessage(TextMessage, "cmd:fragments:4:mañana será otro día, sin duda"));
  auto m = c->ReadMessage();  // also answers the ping on the way
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Type, TextMessage);
  EXPECT_EQ(m->Text(), "mañana será otro día, sin duda");
  EXPECT_TRUE(serverSaid("pong latido"));
  c->CloseWithReason(1000, "fragmentos");
  EXPECT_TRUE(serverSaid("closed 1000 fragmentos"));
}

TEST_F(Interop, CloseCodesTravelBothWays) {
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WriteMessage(TextMessage, "cmd:close:4001:adiós"));
  auto m = c->ReadMessage();
  ASSERT_FALSE(m);
  auto* ce = core::As<CloseError>(m.error());
  ASSERT_NE(ce, nullptr) << m.error().Message();
  EXPECT_EQ(ce->Code, 4001);
  EXPECT_EQ(ce->Reason, "adiós");
  EXPECT_EQ(m.error().Message(), "websocket cerrado: 4001 adiós");
  c->Close();  // the server reports its close once the TCP connection ends
  EXPECT_TRUE(serverSaid("closed 4001 "));  // our answer echoes the code without a reason

  auto big = dial();
  ASSERT_TRUE(big);
  ASSERT_TRUE(big->WriteMessage(TextMessage, fmt::format("cmd:big:{}", (1 << 20) + 1)));
  auto r = big->ReadMessage();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrMessageTooBig);
  big->Close();
  EXPECT_TRUE(serverSaid("closed 1009 mensaje demasiado grande"));
}

}  // namespace
}  // namespace qd::ws
