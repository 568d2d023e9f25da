// The reconnect grant: the question, creation, matching, the hand-over "6" and withdrawal "7".
#include "agent/reconnect_grant.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/encoding.h"
#include "transport/crypto.h"

namespace qd::agent {
namespace {

using Bytes = std::vector<uint8_t>;

// Records payloads; runs onSend after each (with no lock held); fails while fail is set.
class recordingConn final : public input::Conn {
 public:
  // The payload is stored before the failure is returned, so a sending that fails still counts in
  // Sent().
  core::Status Send(std::span<const uint8_t> p) override {
    {
      // The inner block releases the mutex before onSend runs. A hook may call Sent(), which takes
      // the same non-recursive mutex and would deadlock if it were still held.
      std::lock_guard lock(mu_);
      sent_.emplace_back(p.begin(), p.end());
    }
    if (onSend) onSend();
    if (fail) return core::Fail(fail);
    return {};
  }
  // Returns a copy made under the lock, so a test can examine it while a sender on another thread
  // goes on recording.
  std::vector<Bytes> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::function<void()> onSend;
  core::Error fail;

 private:
  std::mutex mu_;
  std::vector<Bytes> sent_;
};

struct console {
  std::string out;
  // The sink captures this, so the console must stay alive and in place for as long as the sink is
  // used.
  core::TextSink sink() {
    return [this](std::string_view s) { out += s; };
  }
};

// A queue that holds one answer line, or none and closed.
core::Chan<std::string> answer(std::optional<std::string> line) {
  // Room for one line lets TrySend succeed with no receiver waiting yet.
  core::Chan<std::string> ch(1);
  if (line) {
    EXPECT_TRUE(ch.TrySend(*line));
  }
  // Closing after the send leaves the queued line readable, and a reader then meets the end
  // instead of blocking. With no line, the reader meets the end at once, which must count as no.
  ch.Close();
  return ch;
}

const std::string kQuestion =
    "¿Permite que «Ana» vuelva a conectarse SIN PREGUNTARLE si se corta la conexión,\n"
    "mientras esta ventana siga abierta? (útil si va a ausentarse) [s/N]: ";

// The whole line has to match: "sí, claro" and "sii" begin like a yes and are still refused, as is
// an English "y".
TEST(AskReconnect, YesOnlyForSSiOrSí) {
  struct {
    std::optional<std::string> line;
    bool yes;
  } cases[] = {{"s", true},  {"si", true},         {"sí", true},         {"", false},
               {"n", false}, {"no", false},        {"sí, claro", false}, {"sii", false},
               {"y", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    console con;
    EXPECT_EQ(askReconnect(core::Context::Background(), "Ana", answer(c.line), con.sink()), c.yes)
        << c.line.value_or("(cerrada)");
    EXPECT_EQ(con.out, kQuestion);
  }
  // A cancelled context is no, without waiting for a line.
  auto ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  console con;
  // This queue is open and has no sender, so waiting for a line here would hang the test.
  EXPECT_FALSE(askReconnect(ctx, "Ana", core::Chan<std::string>(0), con.sink()));
}

TEST(OfferReconnect, YesReplacesTheGrantNoOrNoRandomnessKeepsIt) {
  auto earlier = std::make_shared<reconnectGrant>();
  earlier->operatorName = "Luis";
  std::shared_ptr<reconnectGrant> grant = earlier;
  // Predictable bytes, 0xA0 plus the index, so that the 16-byte secret can be checked below as a0
  // to af.
  auto fixed = [](std::span<uint8_t> b) -> core::Status {
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
    return {};
  };
  console con;
  offerReconnect(core::Context::Background(), grant, "Ana", false, answer("n"), con.sink(), fixed);
  // Comparing shared pointers checks identity: it must be the very same grant, not an equal copy.
  EXPECT_EQ(grant, earlier);

  auto broken = [](std::span<uint8_t>) -> core::Status {
    return core::Fail(core::Error("sin entropía"));
  };
  con.out.clear();
  offerReconnect(core::Context::Background(), grant, "Ana", true, answer("s"), con.sink(), broken);
  EXPECT_EQ(grant, earlier);
  EXPECT_EQ(con.out, kQuestion);  // nothing said about the failure

  offerReconnect(core::Context::Background(), grant, "Ana", true, answer("sí"), con.sink(), fixed);
  ASSERT_NE(grant, earlier);
  EXPECT_EQ(grant->operatorName, "Ana");
  EXPECT_TRUE(grant->control);
  EXPECT_EQ(core::HexEncode(grant->secret), "a0d2eebaa5bcf54bff675019b79e54f3");

  // The real random source gives different secrets.
  std::shared_ptr<reconnectGrant> a, b;
  // Without the last argument the default random source is used. Both pointers start null, so this
  // also covers creating a grant where none existed.
  offerReconnect(core::Context::Background(), a, "X", false, answer("s"), con.sink());
  offerReconnect(core::Context::Background(), b, "X", false, answer("s"), con.sink());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->secret, b->secret);
}

TEST(OfferReconnect, TechniciansNameIsKeptPrintable) {
  std::shared_ptr<reconnectGrant> grant;
  console con;
  // ESC [2J clears a terminal's screen, so a name printed raw could wipe the question. Only ESC is
  // checked in the output, because the question has a line break of its own.
  offerReconnect(core::Context::Background(), grant, "Ana\x1b[2J\n", false, answer("s"),
                 con.sink());
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->operatorName.find('\x1b'), std::string::npos);
  EXPECT_EQ(grant->operatorName.find('\n'), std::string::npos);
  EXPECT_EQ(con.out.find('\x1b'), std::string::npos);
}

// A join presents the secret's identifier, never the secret: the secret itself, which the
// server would see, does not match.
TEST(GrantMatches, OnlyTheExactLowerCaseIdentifier) {
  auto g = std::make_shared<reconnectGrant>();
  // Gives sixteen different bytes: 5, 22, 39 and so on, the last being 260 cut to 4.
  for (size_t i = 0; i < g->secret.size(); ++i) g->secret[i] = static_cast<uint8_t>(i * 17 + 5);
  const std::string hex = transport::grantID(g->secret);
  // Stops the test here unless the identifier has 32 characters, since index 31 and substr(0, 31)
  // below rely on it.
  ASSERT_EQ(hex.size(), 32u);
  const std::string secretHex = core::HexEncode(g->secret);
  std::string firstWrong = hex, lastWrong = hex;
  // The replacement is still a hexadecimal digit but always a different one. Changing the first
  // and the last position catches a comparison that skips either end.
  firstWrong[0] = firstWrong[0] == '0' ? '1' : '0';
  lastWrong[31] = lastWrong[31] == '0' ? '1' : '0';
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An identifier made only of digits would have no upper-case form, and the case that expects a
  // refusal would then contradict the first one.
  ASSERT_NE(upper, hex);
  struct {
    std::string auth;
    bool match;
  } cases[] = {{hex, true},        {"", false},        {firstWrong, false},
               {lastWrong, false}, {upper, false},     {hex.substr(0, 31), false},
               {hex + "0", false}, {hex + hex, false}, {std::string(32, '\0'), false},
               {secretHex, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(grantMatches(g, c.auth), c.match) << c.auth;
  }
  EXPECT_FALSE(grantMatches(nullptr, hex));
  // An all-zero secret does not match an empty or zero-filled auth of another form.
  auto zero = std::make_shared<reconnectGrant>();
  EXPECT_FALSE(grantMatches(zero, ""));
  EXPECT_FALSE(grantMatches(zero, std::string(32, '0')));
  EXPECT_TRUE(grantMatches(zero, transport::grantID(zero->secret)));
}

TEST(SendGrant, SixTimesUntilTheSessionEnds) {
  reconnectGrant g;
  g.secret.fill(0x11);
  g.control = true;
  // Parentheses are needed: braces would make a vector of two bytes. The length is 1 for the kind,
  // 16 for the secret and 1 for the control flag.
  Bytes want(18, 0x11);  // '6', the secret, 1 for control
  want[0] = '6';
  want[17] = 1;

  recordingConn conn;
  conn.fail = core::Error("enlace caído");  // errors do not stop the repetition
  sendGrant(core::Context::Background(), conn, g, std::chrono::milliseconds(1));
  auto sent = conn.Sent();
  ASSERT_EQ(sent.size(), 6u);
  for (const auto& p : sent) EXPECT_EQ(p, want);

  recordingConn cut;
  auto ctx = core::Context::Background().WithCancel();
  cut.onSend = [&] {
    // The hook runs inside Send, so the context is already cancelled when the second sending
    // returns, and a third would show that the loop ignored it.
    if (cut.Sent().size() == 2) ctx.Cancel();
  };
  sendGrant(ctx, cut, g, std::chrono::milliseconds(1));
  EXPECT_EQ(cut.Sent().size(), 2u);

  // On its own task with a context that ends at the first sending.
  recordingConn task;
  auto ctx2 = core::Context::Background().WithCancel();
  task.onSend = [&] { ctx2.Cancel(); };
  // Joining before reading the results ensures that the task has finished with the connection and
  // the grant, both locals of this test.
  startGrantSender(ctx2, task, g).join();
  ASSERT_EQ(task.Sent().size(), 1u);
  EXPECT_EQ(task.Sent()[0], want);
}

TEST(RevokeGrant, InSessionAndWhileWaiting) {
  recordingConn conn;
  // The link fails throughout, so withdrawing must take effect on this side even when the
  // technician cannot be told.
  conn.fail = core::Error("enlace caído");
  std::shared_ptr<reconnectGrant> grant;
  console con;
  EXPECT_FALSE(revokeInSession(grant, conn, con.sink()));
  EXPECT_EQ(con.out, "No hay ninguna reconexión permitida.\n");
  EXPECT_TRUE(conn.Sent().empty());

  grant = std::make_shared<reconnectGrant>();
  grant->operatorName = "Ana";
  con.out.clear();
  EXPECT_TRUE(revokeInSession(grant, conn, con.sink()));
  EXPECT_EQ(con.out,
            "Reconexión sin preguntar RETIRADA: «Ana» tendrá que pedirle permiso si se corta.\n");
  // The caller's own pointer is cleared, so a later join has no grant left to match.
  EXPECT_FALSE(grant);
  ASSERT_EQ(conn.Sent().size(), 1u);
  EXPECT_EQ(conn.Sent()[0], Bytes{'7'});

  // With nothing to withdraw, the waiting variant prints nothing, while the in-session one says
  // so.
  con.out.clear();
  revokeWhileWaiting(grant, con.sink());
  EXPECT_EQ(con.out, "");
  grant = std::make_shared<reconnectGrant>();
  grant->operatorName = "Luis";
  revokeWhileWaiting(grant, con.sink());
  EXPECT_EQ(con.out, "Reconexión sin preguntar RETIRADA: «Luis» tendrá que pedirle permiso.\n");
  EXPECT_FALSE(grant);
}

}  // namespace
}  // namespace qd::agent
