// Test client on Boost.Beast's WebSocket stream over TLS: bounded waits for every read, an
// optional local source address, and raw access for writing malformed bytes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "protocol/protocol.h"

namespace qd::server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

class WsClient {
 public:
  using Stream = websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>>;

  // Connects to wss://127.0.0.1:port/ws (SNI and host name "localhost"), trusting caFile, or
  // the default paths (SSL_CERT_FILE) when caFile is empty. bindIP picks the source address.
  static std::unique_ptr<WsClient> Dial(uint16_t port, const std::string& caFile,
                                        const std::string& bindIP = "", std::string* err = nullptr);

  bool Send(const std::string& text);
  bool Send(const protocol::Message& m) { return Send(protocol::Marshal(m).value()); }
  // The next text message, or none when the connection ended or the time passed.
  std::optional<std::string> Read(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next message that parses; none as Read.
  std::optional<protocol::Message> Next(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Skips "welcome" (checking it) and returns the first other message.
  bool Welcome();

  // Writes bytes straight into the TLS stream, bypassing framing.
  bool WriteRaw(const std::string& bytes);
  // Pings received from the server so far.
  int Pings() const { return pings_; }
  // Why the last read failed (closed, timeout…), and the close code the server gave.
  beast::error_code LastError() const { return lastErr_; }
  uint16_t CloseCode() { return ws_.reason().code; }
  uint16_t LocalPort() const { return localPort_; }
  void Close();

 private:
  explicit WsClient(asio::ssl::context tls);
  asio::io_context ioc_;
  asio::ssl::context tls_;
  Stream ws_;
  beast::flat_buffer buf_;
  beast::error_code lastErr_;
  int pings_ = 0;
  uint16_t localPort_ = 0;
};

}  // namespace qd::server::testing
