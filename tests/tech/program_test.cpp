// qd-tech as a real program against a real qd-server, with the agent's side in this process
// built from the agent's real sender, controller and clipboard: join, verification code, event
// lines, commands, screenshot and quit; and the refusals of a join and of keygen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "agent_side.h"
#include "core/bytes.h"
#include "core/defer.h"
#include "signal/signal.h"
#include "support/png.h"
#include "support/process.h"
#include "support/script_server.h"
#include "support/test_socket.h"
#include "transport/crypto.h"
#include "unattended/token.h"
#include "ws/websocket.h"

namespace qd::tech {
namespace {

using namespace std::chrono_literals;

// Gives each test its own qd-server on loopback, with its data in a temporary directory that goes
// away afterwards. Tests start the console through tech() and play the agent's part themselves.
class TechProgram : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so tests can rely on url_ and ca_
  // being set.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qd-tech-test-XXXXXX").string();
    // mkdtemp writes the unique name over the X's in place, so the string is copied to dir_ only
    // after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto srv = qd::testing::StartLoopbackServer(QD_SERVER_BIN, dir_ + "/data", 20s);
    ASSERT_FALSE(srv.Url.empty()) << srv.Error;
    server_ = std::move(srv.Proc);
    url_ = srv.Url;
    ca_ = srv.CA;
    // The agent side in this process trusts the server's authority the way the programs do.
    ::setenv("SSL_CERT_FILE", ca_.c_str(), 1);
  }
  void TearDown() override {
    // The server is let go before its data directory is deleted under it.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The certificate authority is passed in the child's environment, so qd-tech checks the test
  // server's certificate as it would a real one.
  std::unique_ptr<qd::testing::Process> tech(std::vector<std::string> args) {
    return std::make_unique<qd::testing::Process>(QD_TECH_BIN, std::move(args),
                                                  std::vector<std::string>{"SSL_CERT_FILE=" + ca_});
  }

  std::string dir_, url_, ca_;
  std::unique_ptr<qd::testing::Process> server_;
};

// The agent's end: registers, approves the first request, runs the session until told to stop.
struct Agent {
  // The four promises are fulfilled in this order as run() moves on, and the test waits on them
  // one by one. Each must be set exactly once: a second set_value throws, and one left unset would
  // block the test.
  std::promise<std::string> code;
  std::promise<signal::JoinRequest> request;
  std::promise<std::string> verification;
  std::promise<testing::AgentSide*> side;
  core::Event stop;
  // Written before the promises are fulfilled, so a test that got an empty value can read the
  // reason without a lock.
  std::string error;

  void run(const std::string& url) {
    // One budget of 60 seconds for everything up to the established link.
    auto ctx = core::Context::Background().WithTimeout(60s);
    auto sig = signal::Signal::Dial(ctx, url);
    if (!sig) return fail("dial: " + sig.error().Message());
    auto reg = (*sig)->RegisterClientKeep(ctx, "PC-Prueba", "", "");
    if (!reg) return fail("register: " + reg.error().Message());
    code.set_value(reg->Code);
    auto req = (*sig)->WaitJoinRequest(ctx);
    // The code has been handed over by now, hence the false; later failures leave out the request
    // as well.
    if (!req) return fail("request: " + req.error().Message(), false);
    request.set_value(*req);
    auto info = (*sig)->Approve(ctx);
    // Two ways to fail: the call returns an error, or it succeeds without link information.
    if (!info || !*info) return fail("approve", false, false);
    transport::Options opts;
    opts.IncludeLoopback = true;
    auto conn = (*sig)->Connect(ctx, **info, std::move(opts));
    if (!conn) return fail("link: " + conn.error().Message(), false, false);
    verification.set_value((*conn)->VerificationCode());
    {
      // Lives on this thread's stack. The pointer handed to the test is good only until stop fires
      // or its 120 seconds pass.
      testing::AgentSide a(**conn, 640, 480);
      side.set_value(&a);
      // Kept until the test has looked at it, also after the console left.
      stop.WaitFor(120s);
      // Ends the tasks that send and receive on the link before the link itself is closed.
      a.Stop();
    }
    (*conn)->Close();
    (*sig)->Close();
  }
  // Fulfils every promise not yet set with an empty value or null, so the test wakes up and fails
  // with the reason instead of hanging.
  void fail(std::string what, bool codeToo = true, bool requestToo = true) {
    error = std::move(what);
    if (codeToo) code.set_value("");
    if (requestToo) request.set_value({});
    verification.set_value("");
    side.set_value(nullptr);
  }
};

// Runs a whole session: join, events from the agent, commands to it, and quit. The test goes on
// only after the expected output of a step has appeared, as the two programs run concurrently.
TEST_F(TechProgram, JoinsShowsTheSameCodeTakesCommandsAndQuits) {
  Agent agent;
  std::jthread agentTask([&] { agent.run(url_); });
  core::Defer release([&] { agent.stop.Fire(); });  // before the task is joined, on every way out
  // Blocks until the agent is registered; without the code there is nothing to join.
  const std::string code = agent.code.get_future().get();
  ASSERT_FALSE(code.empty()) << agent.error;
  // The code as a person dictates it, in groups.
  auto t = tech({"join", "-server", url_, "-name", "Técnica Ruiz", code.substr(0, 3),
                 code.substr(3, 3), code.substr(6)});
  auto req = agent.request.get_future().get();
  EXPECT_EQ(req.OperatorName, "Técnica Ruiz");
  EXPECT_EQ(req.Auth, "");
  std::string verification = agent.verification.get_future().get();
  std::erase(verification, ' ');  // the event line's value is one word
  ASSERT_FALSE(verification.empty()) << agent.error;
  testing::AgentSide* side = agent.side.get_future().get();
  ASSERT_NE(side, nullptr);
  // The expected value comes from the agent's end of the link, so finding it in the console's line
  // shows that both ends display the same code.
  ASSERT_TRUE(t->WaitForOutput("verification=" + verification + "\n", 30s))
      << t->Stdout() << t->Stderr();
  EXPECT_TRUE(
      std::regex_search(t->Stdout(), std::regex("^session mode=(p2p|relay) verification=")));
  // Notices for the person go to standard error, which leaves standard output to the event lines.
  EXPECT_NE(t->Stderr().find("waiting for the person's answer"), std::string::npos) << t->Stderr();

  // Events from the agent.
  ASSERT_TRUE(t->WaitForOutput("control allowed=true\n", 10s)) << t->Stdout();
  // The line break and the quotes come out escaped, so the whole text is one event line.
  side->Clip().Send("línea 1\n«dos» \"tres\"");
  ASSERT_TRUE(t->WaitForOutput("clipboard \"línea 1\\n«dos» \\\"tres\\\"\"\n", 10s)) << t->Stdout();
  // Sixteen bytes of 0x0f must print as 32 digits.
  std::vector<uint8_t> secret(16, 0x0f);
  ASSERT_TRUE(side->Link().Send(input::MarshalGrant(secret, false)));
  ASSERT_TRUE(t->WaitForOutput("grant 0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f\n", 10s)) << t->Stdout();
  ASSERT_TRUE(side->Link().Send(input::MarshalRevoke()));
  ASSERT_TRUE(t->WaitForOutput("revoked\n", 10s)) << t->Stdout();

  // Commands: a screenshot of the whole picture, input, clipboard, a refused line.
  const std::string shot = dir_ + "/pantalla.png";
  t->WriteStdin("screenshot " + shot + "\n");
  ASSERT_TRUE(t->WaitForOutput("saved " + shot + " 640x480\n", 20s)) << t->Stdout();
  auto png = qd::testing::ReadPNG(shot);
  ASSERT_TRUE(png);
  EXPECT_EQ(png->w, 640);
  EXPECT_EQ(png->h, 480);
  // The source stands still until its next step, so its current picture can be compared with a
  // screenshot taken a moment ago.
  const capture::RGBA src = side->Source().Current();
  double diff = 0;
  for (int y = 0; y < 480; ++y) {
    // Each PNG row is one filter byte followed by three bytes per pixel, 1921 bytes in all; row 2
    // starts at offset 3842.
    const uint8_t* row = png->rows.data() + static_cast<size_t>(y) * (1 + 3 * 640);
    // Filter type 0 means the bytes are plain samples; another type would need undoing before the
    // comparison.
    ASSERT_EQ(row[0], 0);
    for (int x = 0; x < 640; ++x) {
      for (int c = 0; c < 3; ++c) diff += std::abs(row[1 + 3 * x + c] - src.At(x, y)[c]);
    }
  }
  // The mean over 921600 samples may be off by less than 3 of 255. That leaves room for JPEG loss,
  // while a wrong or blank picture would exceed it.
  EXPECT_LT(diff / (640.0 * 480 * 3), 3.0) << "the screenshot shows the agent's picture";

  // Seven lines arrive in one write, so the console has to split them itself, and the two bad ones
  // must not stop those behind them.
  t->WriteStdin(
      "bogus 1 2\nmove 10\nmove 10 20\nclick right\ntype hola\nkey Enter\nclip copiado ●\n");
  ASSERT_TRUE(t->WaitForOutput("error unknown command \"bogus\"\n", 10s)) << t->Stdout();
  ASSERT_TRUE(t->WaitForOutput("error move: needs two whole numbers\n", 10s)) << t->Stdout();
  auto clip = side->Clips().Recv(core::Context::Background().WithTimeout(10s));
  ASSERT_TRUE(clip);
  EXPECT_EQ(*clip, "copiado ●");
  t->WriteStdin("monitors\nping\nstats\n");
  // Monitor 1 is the last line of the listing; once it is there, the heading checked next is there
  // too.
  ASSERT_TRUE(t->WaitForOutput("monitor 1 ", 10s)) << t->Stdout();
  EXPECT_NE(t->Stdout().find("monitors count=2 selected=0\n"), std::string::npos);
  ASSERT_TRUE(t->WaitForOutput("pong rtt=", 10s)) << t->Stdout();
  ASSERT_TRUE(t->WaitForOutput("stats frames=", 10s)) << t->Stdout();

  t->WriteStdin("quit\n");
  auto exit = t->Wait(20s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, 0) << t->Stderr();
  // The end line must be the very last output, with no event printed after it.
  EXPECT_TRUE(t->Stdout().ends_with("ended quit\n")) << t->Stdout();
  // Input applied in order, exactly once (the unknown and malformed lines sent nothing).
  std::vector<std::string> want = {"move 10 20",  "move 10 20", "button 3 down",  "move 10 20",
                                   "button 3 up", "text hola",  "key Enter down", "key Enter up"};
  // Each button event carries its position and so comes with a move of its own: after the plain
  // move, the click gives move, down, move, up. Button 3 is the right one.
  EXPECT_EQ(side->Injector().Take(), want);
  // The console's close packets end the agent's link.
  EXPECT_TRUE(side->Link().Done().WaitFor(10s));
  // Tells a deliberate close by the peer from a link that merely timed out.
  EXPECT_TRUE(core::Is(side->Link().Err(), transport::ErrPeerClosed));
}

// Plays the agent with the signalling client alone: it looks at what the join request carries and
// then rejects it, so no link is ever built.
TEST_F(TechProgram, JoinCarriesTheGrantOrASignedTokenAndReportsARejection) {
  const std::string keyFile = dir_ + "/tecnico.key";
  auto kg = qd::testing::RunProgram(QD_TECH_BIN, {"keygen", "-out", keyFile});
  ASSERT_EQ(kg.exitCode, 0) << kg.err;
  // keygen prints the public half on standard output, and that text is what the agent's side
  // verifies with.
  auto pub = unattended::ParsePublic(kg.out);
  ASSERT_TRUE(pub);
  const std::string grantFile = dir_ + "/vuelta";
  // Upper-case digits and a Windows line end must give the same secret as the lower-case line
  // written to standard input below.
  std::ofstream(grantFile) << "00112233445566778899AABBCCDDEEFF\r\n";
  // The secret comes from a file or standard input, never from the command line.
  enum { kGrant, kGrantStdin, kToken } kinds[] = {kGrant, kGrantStdin, kToken};
  for (auto kind : kinds) {
    SCOPED_TRACE(kind == kGrant ? "grant" : kind == kGrantStdin ? "grant on stdin" : "token");
    auto ctx = core::Context::Background().WithTimeout(60s);
    auto sig = signal::Signal::Dial(ctx, url_);
    ASSERT_TRUE(sig) << sig.error().Message();
    // A fresh registration for each round, as every round ends in a rejection.
    auto reg = (*sig)->RegisterClientKeep(ctx, "PC-Prueba", "", "");
    ASSERT_TRUE(reg);
    std::vector<std::string> args = {"join", "-server", url_};
    if (kind == kGrant) {
      args.insert(args.end(), {"-grant-file", grantFile});
    } else if (kind == kGrantStdin) {
      // A dash means standard input.
      args.insert(args.end(), {"-grant-file", "-"});
    } else {
      args.insert(args.end(), {"-key", keyFile});
    }
    args.push_back(reg->Code);
    auto t = tech(args);
    if (kind == kGrantStdin) t->WriteStdin("00112233445566778899aabbccddeeff\n");
    auto req = (*sig)->WaitJoinRequest(ctx);
    ASSERT_TRUE(req) << req.error().Message();
    if (kind != kToken) {
      // The secret's identifier, never the secret (proven inside the link), from the file or
      // standard input alike.
      const std::vector<uint8_t> secret = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
      // Both grant rounds are compared with the identifier of the same sixteen bytes, which shows
      // that case and line end made no difference.
      EXPECT_EQ(req->Auth, transport::grantID(secret));
    } else {
      EXPECT_TRUE(
          unattended::verify(*pub, "join", reg->Code, req->Auth, std::chrono::system_clock::now())
              .valid)
          << req->Auth;
      // The token is bound to the support code: the same signature must fail for a different one.
      EXPECT_FALSE(
          unattended::verify(*pub, "join", "100000000", req->Auth, std::chrono::system_clock::now())
              .valid);
    }
    ASSERT_TRUE((*sig)->Reject(ctx));
    auto exit = t->Wait(20s);
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 1);
    // The person's refusal has to be named; the exit code 1 alone also stands for other failed
    // joins.
    EXPECT_NE(t->Stderr().find("rejected"), std::string::npos) << t->Stderr();
    (*sig)->Close();
  }
}

// No agent has registered this code, so the server itself turns the join down. The digits come
// grouped within a single argument here, where the session test passes three.
TEST_F(TechProgram, ARefusedJoinEndsWithCodeOneAndTheReason) {
  auto t = tech({"join", "-server", url_, "-name", "x", "111 111 111"});
  auto exit = t->Wait(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, 1);
  EXPECT_NE(t->Stderr().find("unavailable"), std::string::npos) << t->Stderr();
  EXPECT_EQ(t->Stdout(), "");
}

// A hostile server's words reach the technician's terminal as one printable line: no escape
// sequence moves the cursor, no line end starts a line that scripts would read as qd-tech's own.
TEST_F(TechProgram, AServersWordsArePrintedAsOnePrintableLine) {
  auto readAll = [](const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string data = dir_ + "/data";
  // Uses the real server's certificate and key, so the console accepts the connection and gets as
  // far as reading the message.
  qd::testing::ScriptServer hostile(
      [](qd::testing::ServerConn& c) {
        c.Handshake();
        c.Write(qd::testing::Frame(0x1, R"({"type":"welcome","version":1})"));
        // The error is sent only after the join has come in, as an answer to it.
        c.ReadFrame();  // the join
        c.Write(qd::testing::Frame(
            0x1, R"({"type":"error","error":{"code":"unavailable","message":)"
                 R"("\u001b[2J\u001b]0;x\u0007falso\nsession mode=direct code=000000\u202e"}})"));
        // Holds the connection open until the console leaves, so that it reports the message and
        // not a lost connection.
        c.WaitEOF();
      },
      qd::testing::TLSServerConfig{readAll(data + "/server.pem"),
                                   readAll(data + "/server-key.pem")});
  auto t = tech({"join", "-server", fmt::format("wss://127.0.0.1:{}/ws", hostile.Port()), "-name",
                 "x", "111 111 111"});
  auto exit = t->Wait(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, 1);
  const std::string err = t->Stderr();
  // The readable part must still be shown. Without this check, a console that printed nothing
  // would pass all the checks below.
  EXPECT_NE(err.find("falso"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
  EXPECT_EQ(err.find("\xe2\x80\xae"), std::string::npos) << err;  // no right-to-left override
  // The words may appear inside the line, but not at the start of one.
  EXPECT_EQ(err.find("\nsession mode="), std::string::npos) << err;
  EXPECT_EQ(t->Stdout(), "");
  EXPECT_TRUE(hostile.Failures().empty());
}

// Checks keygen from the outside: the format it prints, the file's permissions, and that a token
// signed with the file verifies against the printed half.
TEST_F(TechProgram, KeygenWritesAKeyWhoseTokensVerifyAgainstThePrintedHalf) {
  const std::string file = dir_ + "/tecnico.key";
  auto r = qd::testing::RunProgram(QD_TECH_BIN, {"keygen", "-out", file});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A 32-byte public key as 64 hexadecimal digits and a newline, with nothing else around it.
  ASSERT_TRUE(std::regex_match(r.out, std::regex("[0-9a-f]{64}\n"))) << r.out;
  // Mode 0600: nobody but the owner can read the private key.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto pub = unattended::ParsePublic(r.out);
  ASSERT_TRUE(pub);
  auto key = unattended::ReadPrivateKeyFile(file);
  ASSERT_TRUE(key);
  // Whole seconds, because that is the form in which the token carries its time.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto token = unattended::SignToken(*key, "join", "123456789", now);
  ASSERT_TRUE(token);
  ASSERT_TRUE(std::regex_match(*token, std::regex("v1:[0-9]+:[0-9a-f]{128}")));
  // Verifying at the very moment of signing keeps the token's age out of the result.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(now));
  EXPECT_TRUE(unattended::verify(*pub, "join", "123456789", *token, at).valid);
  EXPECT_FALSE(unattended::verify(*pub, "join", "123456780", *token, at).valid) << "other code";
  std::string otherTime = *token;
  // Position 3 is just after "v1:". Only the time changes and the signature stays, so the check
  // fails unless the time is covered by the signature.
  otherTime.replace(3, std::to_string(now).size(), std::to_string(now - 1));
  EXPECT_FALSE(unattended::verify(*pub, "join", "123456789", otherTime, at).valid) << "other time";

  // A second keygen never replaces the key.
  auto again = qd::testing::RunProgram(QD_TECH_BIN, {"keygen", "-out", file});
  // Code 1 is for a command that could not do its work, 2 for one called wrongly, as the last line
  // of the test shows.
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.out, "");
  auto same = unattended::ReadPrivateKeyFile(file);
  ASSERT_TRUE(same);
  // Equal seeds prove that the file on disk is still the first key.
  EXPECT_EQ(same->Seed(), key->Seed());
  EXPECT_EQ(qd::testing::RunProgram(QD_TECH_BIN, {"keygen"}).exitCode, 2);
}

// "qd-tech web -proxy": the page's join reaches the server only through the proxy it names, a real
// tinyproxy asking for user "ana" with password "secreta".
TEST_F(TechProgram, WebJoinsThroughTheProxyItIsGiven) {
  uint16_t proxyPort = 0;
  // Opened and closed at once just to learn a port number, since the configuration file has to
  // name one before tinyproxy starts.
  qd::testing::sock::Close(qd::testing::sock::ListenLoopback(false, proxyPort));
  const std::string conf = dir_ + "/tinyproxy.conf";
  std::ofstream(conf) << "Port " << proxyPort << "\nListen 127.0.0.1\nTimeout 60\n"
                      << "LogLevel Info\nBasicAuth ana secreta\n";
  // With -d tinyproxy stays in the foreground, and its log can be read from its output.
  qd::testing::Process proxy("/usr/bin/tinyproxy", {"-d", "-c", conf});
  ASSERT_TRUE(proxy.WaitForOutput("Accepting connections", 20s))
      << proxy.Stdout() << proxy.Stderr();
  // A wrong password must fail at the proxy. With the right one the join reaches the server, which
  // answers that it does not know the code; that answer is the proof of passage.
  struct Case {
    std::string password, failure;  // the page's failure line for an unknown code
  } cases[] = {
      {"otra", "proxy: usuario o contraseña rechazados (401)"},
      {"secreta", "failed wrong_code "},  // the server's own answer came back through the tunnel
  };
  // Read position in the proxy's log, shared by both searches at the end so that the second goes
  // on where the first stopped.
  size_t logAt = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto web = tech({"web", "-server", url_, "-proxy",
                     fmt::format("http://ana:{}@127.0.0.1:{}", c.password, proxyPort)});
    // The address ends in a slash, so waiting for slash and newline ensures that the whole line is
    // there before it is taken apart.
    ASSERT_TRUE(web->WaitForOutput("/\n", 20s)) << web->Stderr();
    std::smatch m;
    const std::string out = web->Stdout();
    // Group 1 is host and port, group 2 the path with its hexadecimal part; both are needed to
    // reach the page's socket.
    ASSERT_TRUE(
        std::regex_search(out, m, std::regex("url http://(127\\.0\\.0\\.1:[0-9]+)(/[0-9a-f]+/)")));
    ws::DialOptions page;
    // A browser would send the page's own origin with the socket request, so the test does the
    // same.
    page.Header["Origin"] = {"http://" + std::string(m[1])};
    auto conn = ws::Dial(core::Context::Background().WithTimeout(10s),
                         "ws://" + std::string(m[1]) + std::string(m[2]) + "ws", &page);
    ASSERT_TRUE(conn) << conn.error().Message();
    // The message the page would send when the person enters a code.
    ASSERT_TRUE(
        (*conn)->WriteMessage(ws::TextMessage, R"({"t":"join","code":"123456789","name":"Ana"})"));
    EXPECT_TRUE(web->WaitForOutput(c.failure, 30s)) << web->Stdout() << web->Stderr();
    (*conn)->Close();
    web->Signal(SIGINT);
    // An interrupt is the normal way to end this mode, hence code 0.
    EXPECT_EQ(web->Wait(20s), 0);
  }
  // Only the second join got its tunnel.
  EXPECT_TRUE(proxy.WaitForOutputFrom(&logAt, "Established connection to host \"127.0.0.1\"", 10s))
      << proxy.Stdout();
  // With no time to wait, this looks only at what is already logged. A tunnel opened for the wrong
  // password would have left a second line to find.
  EXPECT_FALSE(proxy.WaitForOutputFrom(&logAt, "Established connection", 0s)) << proxy.Stdout();
}

// Asking for help is a success with code 0, while a bad call gives code 2 and its reason; both
// write to standard error.
TEST_F(TechProgram, OptionListIsItsOwnAndBadOptionsAreRefused) {
  auto help = qd::testing::RunProgram(QD_TECH_BIN, {"join", "-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.err.find("Usage of qd-tech join:\n  -server text\n"), std::string::npos)
      << help.err;
  // Only the start of the default address is compared, so the test does not depend on the server's
  // name.
  EXPECT_NE(help.err.find("(default \"wss://"), std::string::npos) << help.err;
  EXPECT_EQ(help.err.find("Uso de"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("fetch PATH, cancel,\n  list [PATH]"), std::string::npos) << help.err;
  const std::string badGrant = dir_ + "/vuelta-mala";
  // Three digits where a grant needs 32.
  std::ofstream(badGrant) << "abc\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"join", "-nosuch", "1"}, ""},
      {{"join", "-server", url_}, "the support code is missing"},
      {{"join", "-grant-file", badGrant, "123456789"}, "-grant-file needs 32 hexadecimal digits"},
      {{"join", "-grant-file", dir_ + "/no-existe", "123456789"}, "cannot read"},
      {{"join", "-grant", std::string(32, 'a'), "123456789"}, "-grant"},
      {{"join", "-grant-file", badGrant, "-key", "k", "1"}, "exclude each other"},
      {{"web", "-grant-file", badGrant}, "needs the code of the agent that granted it"},
      {{"dance"}, "unknown command \"dance\""},
      {{}, "Usage:"},
  };
  for (const auto& c : cases) {
    auto r = qd::testing::RunProgram(QD_TECH_BIN, c.args);
    // A grant file that is missing or malformed counts as a bad option too, so it gives 2 and not
    // the 1 of a failed join.
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace qd::tech
