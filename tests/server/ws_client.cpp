// Beast-based WebSocket test client with bounded waits.
#include "ws_client.h"

#include <openssl/ssl.h>

namespace qd::server::testing {

using tcp = asio::ip::tcp;

// Runs a synchronous WebSocket-over-TLS client on an io_context of its own. Dial brings up TCP,
// TLS and WebSocket in that order and hands out an object only when all three succeed. Each read
// is then one asynchronous operation, driven by running the io_context for a limited time, and
// Next passes the text through the protocol parser. Nothing runs the io_context between reads, so
// pings that arrive meanwhile are counted and answered only once a read is under way.
WsClient::WsClient(asio::ssl::context tls) : tls_(std::move(tls)), ws_(ioc_, tls_) {}

std::unique_ptr<WsClient> WsClient::Dial(uint16_t port, const std::string& caFile,
                                         const std::string& bindIP, std::string* err) {
  beast::error_code ec;
  auto fail = [&](const char* what) -> std::unique_ptr<WsClient> {
    if (err) *err = std::string(what) + ": " + ec.message();
    return nullptr;
  };
  asio::ssl::context tls(asio::ssl::context::tls_client);
  if (caFile.empty()) {
    tls.set_default_verify_paths(ec);
  } else {
    tls.load_verify_file(caFile, ec);
  }
  if (ec) return fail("trust");
  tls.set_verify_mode(asio::ssl::verify_peer);
  std::unique_ptr<WsClient> c(new WsClient(std::move(tls)));
  auto& sock = beast::get_lowest_layer(c->ws_);
  sock.open(tcp::v4(), ec);
  // Port 0 lets the system choose the local port. Each step runs only while ec is clear, since a
  // later call would overwrite the first error.
  if (!bindIP.empty() && !ec) sock.bind(tcp::endpoint(asio::ip::make_address(bindIP), 0), ec);
  if (!ec) sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return fail("connect");
  c->localPort_ = sock.local_endpoint().port();
  SSL_set_tlsext_host_name(c->ws_.next_layer().native_handle(), "localhost");
  c->ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification("localhost"));
  c->ws_.next_layer().handshake(asio::ssl::stream_base::client, ec);
  if (ec) return fail("tls");
  c->ws_.handshake("localhost", "/ws", ec);
  if (ec) return fail("websocket");
  // The raw pointer stays valid because the client owns the stream that holds this callback, and
  // moving the unique_ptr does not move the client.
  c->ws_.control_callback([p = c.get()](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++p->pings_;
  });
  return c;
}

bool WsClient::Send(const std::string& text) {
  beast::error_code ec;
  ws_.text(true);
  ws_.write(asio::buffer(text), ec);
  return !ec;
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds limit) {
  bool done = false;
  beast::error_code result;
  ws_.async_read(buf_, [&](beast::error_code ec, size_t) {
    done = true;
    result = ec;
  });
  // A context that ran out of work stays stopped; without the restart, the next run_for would
  // return at once.
  ioc_.restart();
  ioc_.run_for(limit);
  if (!done) {
    // The handler writes to this call's locals, so the cancelled read is given time to complete
    // before they go away.
    beast::get_lowest_layer(ws_).cancel();
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(2));
    lastErr_ = asio::error::timed_out;
    return std::nullopt;
  }
  lastErr_ = result;
  if (result) return std::nullopt;
  std::string text = beast::buffers_to_string(buf_.data());
  // async_read appends to buf_, so text left here would prefix the next message.
  buf_.consume(buf_.size());
  return text;
}

std::optional<protocol::Message> WsClient::Next(std::chrono::milliseconds limit) {
  for (;;) {
    // The limit covers one read: every message that does not parse starts a fresh wait.
    auto text = Read(limit);
    if (!text) return std::nullopt;
    auto m = protocol::ParseMessage(*text);
    if (m) return *m;
  }
}

bool WsClient::Welcome() {
  auto m = Next();
  return m && m->Type == "welcome" && m->Version == 1;
}

bool WsClient::WriteRaw(const std::string& bytes) {
  beast::error_code ec;
  asio::write(ws_.next_layer(), asio::buffer(bytes), ec);
  return !ec;
}

void WsClient::Close() {
  beast::error_code ec;
  beast::get_lowest_layer(ws_).close(ec);
}

}  // namespace qd::server::testing
