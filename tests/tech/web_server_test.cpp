// The page's local server with a real HTTP and WebSocket client on loopback: what it serves,
// and what it refuses (missing or wrong secret, foreign Host, foreign or missing Origin on the
// WebSocket, a listen address off the loopback).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "core/chan.h"
#include "support/temp_dir.h"
#include "tech/web/guard.h"
#include "tech/web/program.h"
#include "tech/web/server.h"

namespace qd::tech::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Records what the server hands over.
struct Recorder : PageHandler {
  // Callbacks leave a string here and next() takes it out, so a test can wait for what the server
  // did without polling. The capacity of 64 is well above the handful of events a test here
  // causes.
  core::Chan<std::string> events{64};
  // Guards viewers and downloads, which the server's callbacks touch while the test's thread reads
  // or fills them.
  std::mutex mu;
  std::vector<std::shared_ptr<Viewer>> viewers;
  void Opened(std::shared_ptr<Viewer> v) override {
    {
      // The viewer is stored before "opened" is queued, so a test that has seen the event finds it
      // in viewers.back().
      std::lock_guard lock(mu);
      viewers.push_back(v);
    }
    (void)events.TrySend("opened");
  }
  void Message(const std::shared_ptr<Viewer>& v, std::string_view text) override {
    (void)events.TrySend(std::string(text));
    // Sent after the event is queued: a client that has read the echo knows the text was already
    // recorded.
    v->SendText("echo " + std::string(text));
  }
  void Closed(const std::shared_ptr<Viewer>&) override { (void)events.TrySend("closed"); }
  // Keeps just the length, which is enough to tell a whole message from a piece of one.
  void Binary(const std::shared_ptr<Viewer>&, std::span<const uint8_t> data) override {
    (void)events.TrySend(fmt::format("binary {}", data.size()));
  }
  // Downloads by token, each given once.
  std::map<std::string, Download> downloads;
  // Find, copy and erase happen under one lock, so two requests for the same token cannot both get
  // the file. An unknown or spent token gives nullopt, which the client sees as a 404.
  std::optional<Download> TakeDownload(std::string_view token) override {
    std::lock_guard lock(mu);
    auto it = downloads.find(std::string(token));
    if (it == downloads.end()) return std::nullopt;
    // Copied before the erase, which invalidates the iterator.
    Download d = it->second;
    downloads.erase(it);
    return d;
  }
  // Waits at most 10 seconds, so a callback that never comes shows up as a mismatch with
  // "(nothing)" and not as a hung test.
  std::string next() {
    auto e = events.Recv(core::Context::Background().WithTimeout(10s));
    return e ? *e : "(nothing)";
  }
};

// Each test gets a server with its own port and secret, run on runner_, while the test body plays
// the client with blocking calls on its own thread.
class WebServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so runs side by side do not collide; the real
    // number is read back from Port() further down.
    auto addr = ParseListen("127.0.0.1:0");
    ASSERT_TRUE(addr);
    auto secret = NewSecret();
    ASSERT_TRUE(secret);
    secret_ = *secret;
    auto s = Server::Listen({.Listen = *addr,
                             .Secret = secret_,
                             .Logf =
                                 [this](std::string_view line) {
                                   // The line may come from runner_ while logged() reads on the
                                   // test's thread.
                                   std::lock_guard lock(logMu_);
                                   log_ += std::string(line) + "\n";
                                 }},
                            rec_);
    ASSERT_TRUE(s) << s.error().Message();
    srv_ = std::move(*s);
    host_ = "127.0.0.1:" + std::to_string(srv_->Port());
    // Started last, once srv_ and host_ are set, because from here on two threads use the fixture.
    runner_ = std::thread([this] { srv_->Run(ctx_); });
  }
  // Cancelling comes first because it is what makes Run return; joining before it would wait
  // forever. When an assertion in SetUp failed, the thread was never started and joinable() skips
  // the join.
  void TearDown() override {
    ctx_.Cancel();
    if (runner_.joinable()) runner_.join();
  }

  tcp::socket dial() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv_->Port()));
    return s;
  }

  http::response<http::string_body> get(const std::string& target, const std::string& host,
                                        const std::string& origin = "") {
    beast::tcp_stream s(dial());
    // 11 is Beast's way of writing HTTP/1.1.
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, host);
    // An empty origin leaves the field out altogether, as in a plain navigation to the page.
    if (!origin.empty()) req.set(http::field::origin, origin);
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }

  // The status of a WebSocket upgrade request as a browser sends it (101 when accepted).
  unsigned upgrade(const std::string& target, const std::string& host, const std::string& origin) {
    beast::tcp_stream s(dial());
    http::request<http::empty_body> req(http::verb::get, target, 11);
    req.set(http::field::host, host);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_version, "13");
    if (!origin.empty()) req.set(http::field::origin, origin);
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> res;
    res.skip(true);  // a refusal has a body, an accepted upgrade has none
    http::read_header(s, buf, res);
    return res.get().result_int();
  }

  // An open page's WebSocket, as the page's script opens it.
  std::unique_ptr<websocket::stream<tcp::socket>> open() {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(dial());
    // The decorator adds the Origin a browser would send; without it the server answers 403, as
    // the "no Origin" case shows.
    ws->set_option(websocket::stream_base::decorator(
        [o = origin()](websocket::request_type& r) { r.set(http::field::origin, o); }));
    beast::error_code ec;
    // With an error code, a refused handshake becomes a test failure with its message instead of
    // an exception.
    ws->handshake(host_, page() + "ws", ec);
    EXPECT_FALSE(ec) << ec.message();
    return ws;
  }

  // The secret is the first segment of the path. The closing slash lets callers append "ws",
  // "app.js" or "files/tok" directly.
  std::string page() const { return "/" + secret_ + "/"; }
  std::string origin() const { return "http://" + host_; }

  std::string logged() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  // rec_, logMu_ and log_ stand before srv_, which is given references to them: members are
  // destroyed in reverse order, so the server goes first.
  Recorder rec_;
  std::mutex logMu_;
  std::string log_;  // the server's log lines
  std::string secret_, host_;
  std::unique_ptr<Server> srv_;
  core::Context ctx_ = core::Context::Background().WithCancel();
  std::thread runner_;
  // Only gives the sockets an executor. Nothing runs it, since the client makes no asynchronous
  // calls.
  asio::io_context io_;
};

TEST_F(WebServer, ServesThePageWithStrictHeaders) {
  EXPECT_EQ(srv_->URL(), "http://" + host_ + page());
  auto res = get(page(), host_);
  ASSERT_EQ(res.result_int(), 200u);
  EXPECT_NE(res.body().find("<canvas id=\"screen\""), std::string::npos);
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  const std::string csp(res["Content-Security-Policy"]);
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
  // The policy has to name the host with its port, or the browser would block the page's own
  // WebSocket.
  EXPECT_NE(csp.find("connect-src ws://" + host_), std::string::npos) << csp;
  auto js = get(page() + "app.js", host_);
  EXPECT_EQ(js.result_int(), 200u);
  EXPECT_EQ(js[http::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(get(page() + "nada.js", host_).result_int(), 404u);
}

// The two refused requests come first, while the token exists, so the 200 that follows proves they
// did not use it up. The same request again then gives 404, which proves the single use.
TEST_F(WebServer, AReceivedFileIsServedOnceAndOnlyWithTheSecret) {
  qd::testing::TempDir dir;
  const auto file = std::filesystem::path(dir.Path()) / "kept";
  // The different ending makes a body cut short or repeated at the end visible in the comparison.
  std::ofstream(file, std::ios::binary) << std::string(300000, 'q') << "fin";
  {
    std::lock_guard lock(rec_.mu);
    rec_.downloads["tok"] = {file, "informe del día \"1\".pdf"};
  }
  // Without the secret the handler is never asked, and the token stays.
  EXPECT_EQ(get("/files/tok", host_).result_int(), 404u);
  EXPECT_EQ(get(page() + "files/tok", "localhost:" + std::to_string(srv_->Port())).result_int(),
            421u);
  auto res = get(page() + "files/tok", host_, origin());
  ASSERT_EQ(res.result_int(), 200u);
  EXPECT_EQ(res.body(), std::string(300000, 'q') + "fin");
  // The plain name replaces bytes, not letters: "í" is two bytes in UTF-8 and becomes two
  // underscores, and the space and quote before the 1 give two more. The filename* form keeps the
  // real name, percent-encoded.
  EXPECT_EQ(res[http::field::content_disposition],
            "attachment; filename=\"informe_del_d__a__1_.pdf\"; "
            "filename*=UTF-8''informe%20del%20d%C3%ADa%20%221%22.pdf");
  EXPECT_EQ(res["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(get(page() + "files/tok", host_).result_int(), 404u);
  EXPECT_EQ(get(page() + "files/", host_).result_int(), 404u);
}

TEST_F(WebServer, BinaryMessagesOfThePageReachTheHandler) {
  auto ws = open();
  ASSERT_EQ(rec_.next(), "opened");
  // Without this the stream sends text, which would arrive at Message and not at Binary.
  ws->binary(true);
  ws->write(asio::buffer(std::string(70000, 'b')));
  // One event with the full length: the handler must get the message in a single call, however it
  // was split on the wire.
  EXPECT_EQ(rec_.next(), "binary 70000");
}

TEST_F(WebServer, RefusesRequestsWithoutTheSecretOrFromAnotherHostOrOrigin) {
  std::string wrong = secret_;
  // Changes just the last character and keeps the length, so a comparison that stops early would
  // accept it. A final '0' becomes '1', and anything else becomes '0'.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    std::string what, target, host, origin;
    unsigned status;
  } cases[] = {
      {"no secret", "/", host_, "", 404},
      {"no secret, a file", "/app.js", host_, "", 404},
      {"wrong secret", "/" + wrong + "/", host_, "", 404},
      {"a prefix of the secret", "/" + secret_.substr(0, 31) + "/", host_, "", 404},
      {"the secret as a query", "/?s=" + secret_, host_, "", 404},
      {"DNS rebinding name", page(), "attacker.example:" + std::to_string(srv_->Port()), "", 421},
      {"localhost instead of the address", page(), "localhost:" + std::to_string(srv_->Port()), "",
       421},
      {"another port", page(), "127.0.0.1:1", "", 421},
      {"no Host", page(), "", "", 421},
      {"foreign Origin", page(), host_, "http://attacker.example", 403},
  };
  for (const auto& c : cases) {
    auto res = get(c.target, c.host, c.origin);
    EXPECT_EQ(res.result_int(), c.status) << c.what;
    // The status alone would not reveal a refusal that still carried the page in its body.
    EXPECT_EQ(res.body().find("<canvas"), std::string::npos) << c.what;
  }
  // Every refusal is logged, never with the path: it may hold the secret.
  const std::string log = logged();
  EXPECT_NE(log.find("web: refused GET (path withheld)"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret_), std::string::npos) << log;
  // One case sent this prefix as its path, so a log that quoted refused paths would contain it.
  EXPECT_EQ(log.find(secret_.substr(0, 31)), std::string::npos) << log;
}

TEST_F(WebServer, ASlowRequestIsCutAtTheRequestLimit) {
  beast::tcp_stream s(dial());
  // Half a request, and then nothing: the server closes the connection at its limit.
  asio::write(s, asio::buffer(std::string("GET " + page() + " HTTP/1.1\r\nHost: ")));
  char b[64];
  beast::error_code ec;
  s.expires_after(kRequestTimeout * 3);
  s.read_some(asio::buffer(b), ec);
  // End of file means the server closed without answering; a reply of even one byte would have
  // left ec clear.
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

TEST_F(WebServer, APageThatDoesNotReadIsDroppedBeforeItsTextsPileUp) {
  auto ws = open();  // never reads
  ASSERT_EQ(rec_.next(), "opened");
  std::shared_ptr<Viewer> v;
  {
    // The pointer is copied out so that the lock is free again before the sends, during which the
    // server may call the recorder.
    std::lock_guard lock(rec_.mu);
    v = rec_.viewers.back();
  }
  // Far more than the socket's buffers and the queue's bound together.
  const std::string big(256 * 1024, 'x');
  // 256 texts of 256 KiB make 64 MiB.
  for (int i = 0; i < 256; ++i) v->SendText(big);
  EXPECT_EQ(rec_.next(), "closed");
}

TEST_F(WebServer, WebSocketNeedsTheSecretTheHostAndThePagesOwnOrigin) {
  struct Case {
    std::string what, target, host, origin;
    unsigned status;
  } cases[] = {
      {"no Origin", page() + "ws", host_, "", 403},
      {"foreign Origin", page() + "ws", host_, "http://attacker.example", 403},
      {"https twin of the Origin", page() + "ws", host_, "https://" + host_, 403},
      {"wrong secret", "/0123456789abcdef0123456789abcdef/ws", host_, origin(), 404},
      {"foreign Host", page() + "ws", "attacker.example", origin(), 421},
      {"not the socket's path", page() + "app.js", host_, origin(), 404},
  };
  // The request a browser sends from the page itself is accepted, and reaches the console.
  EXPECT_EQ(upgrade(page() + "ws", host_, origin()), 101u);
  EXPECT_EQ(rec_.next(), "opened");
  // upgrade() drops its connection on return, and the server reports that as a closed page.
  EXPECT_EQ(rec_.next(), "closed");
  for (const auto& c : cases) EXPECT_EQ(upgrade(c.target, c.host, c.origin), c.status) << c.what;
  EXPECT_EQ(rec_.events.Len(), 0u);  // none of them reached the console

  auto ws = open();
  EXPECT_EQ(rec_.next(), "opened");
  ws->write(asio::buffer(std::string(R"({"t":"end"})")));
  EXPECT_EQ(rec_.next(), R"({"t":"end"})");
  beast::flat_buffer buf;
  ws->read(buf);
  EXPECT_EQ(beast::buffers_to_string(buf.data()), R"(echo {"t":"end"})");

  // A second page takes over; the first is told why it is closed.
  auto second = open();
  EXPECT_EQ(rec_.next(), "opened");
  beast::error_code ec;
  // read() appends to the buffer, so the echo is cleared out first.
  buf.clear();
  ws->read(buf, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  // Codes from 4000 to 4999 are left by the WebSocket standard to applications, so the page can
  // tell this closing from an ordinary one.
  EXPECT_EQ(ws->reason().code, 4000);
}

TEST(WebListen, OnlyLoopbackAddressesAreAccepted) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"127.0.0.1:0", true},      {"127.0.0.1:8080", true},  {"[::1]:8080", true},
      {"127.1.2.3:80", true},     {"0.0.0.0:8080", false},   {"[::]:8080", false},
      {"192.168.1.10:80", false}, {"localhost:8080", false}, {"127.0.0.1", false},
      {"127.0.0.1:65536", false}, {"127.0.0.1:-1", false},   {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseListen(c.text).has_value(), c.ok) << c.text;

  // The program refuses such an address before it listens or prints an address.
  std::string out, err;
  cli::Streams io{.Out = [&](std::string_view s) { out += s; },
                  .Err = [&](std::string_view s) { err += s; },
                  .Lines = core::Chan<std::string>(1),
                  .Root = core::Context::Background(),
                  .DefaultServer = "wss://127.0.0.1:1/ws",
                  .Web = nullptr};
  EXPECT_EQ(web::Main(std::vector<std::string>{"-listen", "0.0.0.0:0"}, io), 2);
  EXPECT_TRUE(out.empty()) << out;
  EXPECT_NE(err.find("only a loopback address"), std::string::npos) << err;
}

TEST(WebSecret, FreshAndComparedWhole) {
  auto a = NewSecret(), b = NewSecret();
  ASSERT_TRUE(a && b);
  // The length the tests above rely on when they cut the secret to 31 characters.
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(SameSecret(*a, *a));
  EXPECT_FALSE(SameSecret(*a, *b));
  EXPECT_FALSE(SameSecret(*a, a->substr(0, 31)));
  EXPECT_FALSE(SameSecret(*a, ""));
}

}  // namespace
}  // namespace qd::tech::web
