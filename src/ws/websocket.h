// The WebSocket client (RFC 6455): the opening handshake over TCP or TLS, and framing on the
// resulting connection, always as the client end.
//
// Concurrency: exactly one thread calls ReadMessage; any number may call WriteMessage,
// CloseWithReason and Close at the same time. wmu_ serialises whole frames, so frames never
// interleave on the wire; the pongs and Close frames of the reader pass through it too.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "net/net.h"
#include "net/tls.h"
#include "ws/http_response.h"
#include "ws/url.h"

namespace qd::ws {

inline constexpr int TextMessage = 1;
inline constexpr int BinaryMessage = 2;

inline constexpr int CloseNormalClosure = 1000;
inline constexpr int CloseProtocolError = 1002;
inline constexpr int CloseInvalidFramePayloadData = 1007;
inline constexpr int CloseMessageTooBig = 1009;

inline constexpr int64_t kDefaultMaxMessageSize = 1 << 20;
// The whole dial's bound when the caller's context has no deadline (a frame read's, 90 s).
inline constexpr core::Duration kDialTimeout = std::chrono::seconds(90);

extern const core::Error ErrBadHandshake;    // "websocket: respuesta de handshake inválida"
extern const core::Error ErrProtocol;        // cause of every "websocket: error de protocolo: …"
extern const core::Error ErrMessageTooBig;   // "websocket: mensaje demasiado grande"
extern const core::Error ErrInvalidUTF8;     // "websocket: texto no UTF-8"
extern const core::Error ErrBadDataOpcode;   // "websocket: opcode de datos inválido"

// The server closed the connection with this code and reason.
class CloseError final : public core::ErrorDetail {
 public:
  CloseError(int code, std::string reason) : Code(code), Reason(std::move(reason)) {}
  std::string Message() const override;
  int Code;
  std::string Reason;
};

struct DialOptions {
  // Used for wss; copied before use. Without one the system trust store applies.
  std::optional<net::TLSConfig> TLSConfig;
  // Extra request headers, one line per value. Names and values with line breaks are refused.
  std::map<std::string, std::vector<std::string>> Header;
  // Bound on the whole dial when the context has no deadline; zero or less: kDialTimeout.
  core::Duration DialTimeout{0};
  // The web proxy: an http:// URL, "direct" for none, or empty for the environment's
  // (HTTPS_PROXY, NO_PROXY; see proxy.h).
  std::string Proxy{};
};

struct Message {
  int Type = 0;  // TextMessage or BinaryMessage
  std::vector<uint8_t> Data;
  std::string_view Text() const {
    return {reinterpret_cast<const char*>(Data.data()), Data.size()};
  }
};

struct frameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint8_t mask[4] = {};
  int64_t length = 0;
};

class Conn {
 public:
  Conn(std::unique_ptr<net::Stream> nc, std::unique_ptr<BufferedReader> br);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Limit on one reassembled data message (zero or less: the 1 MiB default).
  int64_t MaxMessageSize = kDefaultMaxMessageSize;
  // When above zero, each frame read gets a deadline of now plus this.
  core::Duration ReadTimeout{0};

  // The next data message, reassembled; answers pings and Close frames on the way.
  core::Result<Message> ReadMessage();
  // One masked frame; type must be TextMessage or BinaryMessage.
  core::Status WriteMessage(int type, std::span<const uint8_t> data);
  core::Status WriteMessage(int type, std::string_view text) {
    return WriteMessage(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Sends a Close frame (at most one per connection), then closes the stream.
  core::Status CloseWithReason(int code, std::string_view reason);
  // Closes the stream once (waking a blocked ReadMessage); sends no Close frame.
  core::Status Close();

  void SetReadDeadline(std::optional<core::TimePoint> t) { nc_->SetReadDeadline(t); }
  std::string RemoteAddr() const { return nc_->RemoteAddr(); }

 private:
  core::Result<frameHeader> readFrameHeader();
  core::Status writeFrame(uint8_t opcode, std::span<const uint8_t> payload);
  core::Status writeFrameLocked(uint8_t opcode, std::span<const uint8_t> payload);
  core::Status writeClose(int code, std::string_view reason);
  core::Error protocolError(std::string_view reason);

  std::unique_ptr<net::Stream> nc_;
  std::unique_ptr<BufferedReader> br_;
  const bool isServer_ = false;
  std::mutex wmu_;         // every frame write; guards closeSent_
  bool closeSent_ = false;
  std::once_flag closeOnce_;
};

// Opens a WebSocket connection to a ws:// or wss:// URL. The context cancels the connect and
// the TLS handshake and, with a deadline, bounds the whole opening handshake; without one the
// dial is bounded by DialTimeout (ErrDeadlineExceeded when it passes).
core::Result<std::unique_ptr<Conn>> Dial(const core::Context& ctx, std::string_view url,
                                         const DialOptions* opts = nullptr);

// The port Dial connects to for a parsed URL: the URL's, else 80 for ws and 443 for wss.
std::string dialPort(const URL& u);
// The TCP address Dial connects to for a parsed URL: the host with dialPort, an IPv6 literal
// in brackets.
std::string dialAddress(const URL& u);

// The Sec-WebSocket-Accept value expected for a request key.
std::string computeAccept(std::string_view key);
// Whether any value of the header, split at commas, holds the token (trimmed, any case).
bool headerContainsToken(const Response& r, std::string_view name, std::string_view token);

}  // namespace qd::ws
