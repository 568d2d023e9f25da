// Test support: a scripted server on loopback (plain TCP or TLS) that runs a test's script on
// each accepted connection, so a case can send exactly the bytes it needs and read exactly what
// the client wrote. Every read is bounded, so a broken client fails the test instead of hanging.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "support/test_socket.h"

namespace qd::testing {

// One WebSocket frame as it arrived from the client.
struct ClientFrame {
  bool fin = false;
  uint8_t rsv = 0;
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t lengthForm = 0;  // the 7-bit length field: the length, 126 or 127
  uint8_t mask[4] = {};
  std::string payload;     // unmasked
};

class ServerConn {
 public:
  ServerConn(sock::Handle s, SSL* ssl) : sock_(s), ssl_(ssl) {}
  ~ServerConn();

  // Reads until the text ends with delim; throws after the limit or at the end of the stream.
  std::string ReadUntil(std::string_view delim);
  std::string ReadN(size_t n);
  void Write(std::string_view bytes);
  // Whether the client closed its end (end of stream) within the limit, with nothing before.
  bool WaitEOF(int ms = 5000);
  // Reads and discards everything until the client closes or the limit passes.
  void Stall(int ms = 10000);
  // Closes the connection at once (without a WebSocket Close).
  void Drop();

  // Reads the client's upgrade request and answers 101 with the right accept value, followed by
  // `glued` in the same write. Returns the request text.
  std::string Handshake(std::string_view glued = "");
  // Reads one frame from the client.
  ClientFrame ReadFrame();

  std::string sni;  // the server name the client sent (TLS only)

 private:
  size_t readSome(char* buf, size_t n, int ms);
  sock::Handle sock_;
  SSL* ssl_;
  std::string pending_;
};

// A server frame: FIN as given, RSV bits, opcode, optional mask, and the payload.
std::string Frame(uint8_t opcode, std::string_view payload, bool fin = true, uint8_t rsv = 0,
                  const uint8_t* mask = nullptr);
// A server Close frame with a code and reason.
std::string CloseFrame(uint16_t code, std::string_view reason);
// The accept value for a request key, computed here independently of the client.
std::string AcceptFor(std::string_view key);

struct TLSServerConfig {
  std::string certPEM, keyPEM;
};

class ScriptServer {
 public:
  using Script = std::function<void(ServerConn&)>;
  // Listens on 127.0.0.1 (or ::1) and runs script on each accepted connection, one at a time.
  // Throws std::runtime_error when it cannot listen (no IPv6 loopback, for instance).
  explicit ScriptServer(Script script, std::optional<TLSServerConfig> tls = std::nullopt,
                        bool ipv6 = false);
  ~ScriptServer();  // stops accepting and waits for the running script

  uint16_t Port() const { return port_; }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }
  // Exceptions thrown by scripts (their texts), for the test to check.
  std::vector<std::string> Failures() const;

 private:
  void run();
  Script script_;
  SSL_CTX* tls_ = nullptr;
  bool ipv6_;
  sock::Handle listen_ = sock::kNoSocket;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

}  // namespace qd::testing
