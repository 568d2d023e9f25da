// IPv4 UDP sockets for the peer link: datagram reads that wait in poll() together with a
// wake-up, so that a new read deadline or Close from another thread ends a read at once.
// Implemented in posix/ and win/; address handling is portable (udp.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "net/net.h"  // ErrClosed, ErrTimeout

namespace qd::net {

// An IPv4 address and port.
struct UDPAddr {
  std::array<uint8_t, 4> IP{};
  uint16_t Port = 0;

  // "a.b.c.d:port".
  std::string String() const;
  bool IsLoopback() const { return IP[0] == 127; }
  bool IsLinkLocal() const { return IP[0] == 169 && IP[1] == 254; }
  bool IsUnspecified() const { return IP == std::array<uint8_t, 4>{}; }
  friend bool operator==(const UDPAddr&, const UDPAddr&) = default;
};

// Resolves "host:port" as an IPv4 UDP address: an empty host is the unspecified address, a
// literal is taken as it is, a name is looked up and its first IPv4 address used. The lookup
// ends with the context (its error).
core::Result<UDPAddr> ResolveUDPAddr(const core::Context& ctx, std::string_view hostport);

// Parses "a.b.c.d:port" without any name lookup (for addresses that come from a peer).
core::Result<UDPAddr> ParseUDPAddr(std::string_view hostport);

// The IPv4 addresses of the computer's network interfaces, in the order the system lists them
// (loopback and link-local included: callers filter).
core::Result<std::vector<std::array<uint8_t, 4>>> InterfaceAddrs();

// The longest a send waits for room in a full send buffer: a buffer that does not drain in that
// time will not, and a caller such as a farewell before Close must not wait for ever.
inline constexpr core::Duration kUDPWriteWait = std::chrono::milliseconds(500);

// How a path that queues ahead of its socket treats a packet: bulk packets (video) wait behind
// urgent ones (input, control, keepalives) and are dropped when the bulk queue is full.
enum class Traffic { kUrgent, kBulk };

// A datagram path: what the peer link reads and writes, a UDP socket or packets carried on a
// stream (the relay over TLS). One thread reads at a time; any number may write;
// SetReadDeadline, LocalAddr and Close may be called from any thread.
class PacketConn {
 public:
  virtual ~PacketConn() = default;
  // WriteTo with the packet's class; a path without a queue of its own sends every class alike.
  virtual core::Status Write(std::span<const uint8_t> data, const UDPAddr& to, Traffic) {
    return WriteTo(data, to);
  }
  // How long the oldest bulk packet not yet taken by the socket has waited: zero when none
  // waits, and always on a path without a queue of its own.
  virtual core::Duration QueueDelay() const { return core::Duration::zero(); }
  // Waits for one packet and copies it into buf (a longer one is cut to buf's size); from is its
  // sender (on a stream, the stream's fixed far end). ErrTimeout once the read deadline has
  // passed, ErrClosed after Close.
  virtual core::Result<size_t> ReadFrom(std::span<uint8_t> buf, UDPAddr& from) = 0;
  // Sends one packet (a stream ignores `to`). ErrClosed after Close.
  virtual core::Status WriteTo(std::span<const uint8_t> data, const UDPAddr& to) = 0;
  // Applies to the read in progress at once and to later reads; none means no limit. A time in
  // the past makes the read in progress return ErrTimeout.
  virtual void SetReadDeadline(std::optional<core::TimePoint> t) = 0;
  virtual UDPAddr LocalAddr() const = 0;
  // Wakes every read and write for good. The first call returns no error, later ones ErrClosed.
  virtual core::Status Close() = 0;
};

// A bound UDP socket.
class UDPConn final : public PacketConn {
 public:
  // A socket bound to local (port 0 lets the system choose).
  static core::Result<std::unique_ptr<UDPConn>> Listen(const UDPAddr& local);
  ~UDPConn() override;
  UDPConn(const UDPConn&) = delete;
  UDPConn& operator=(const UDPConn&) = delete;

  // Waits for one datagram and copies it into buf (a longer datagram is cut to buf's size).
  // ErrTimeout once the read deadline has passed, ErrClosed after Close.
  core::Result<size_t> ReadFrom(std::span<uint8_t> buf, UDPAddr& from) override;
  // Sends one datagram; waits while the socket's send buffer is full, at most kUDPWriteWait
  // (then ErrTimeout and the datagram is not sent). ErrClosed after Close.
  core::Status WriteTo(std::span<const uint8_t> data, const UDPAddr& to) override;
  // Applies to the read in progress at once and to later reads; none means no limit. A time
  // in the past makes the read in progress return ErrTimeout.
  void SetReadDeadline(std::optional<core::TimePoint> t) override;
  // Asks for socket buffers of this many bytes each way; the system may give less.
  void SetBuffers(int bytes);
  UDPAddr LocalAddr() const override;
  // Wakes every read and write for good and releases the port once no call is inside the
  // socket. The first call returns no error, later ones ErrClosed.
  core::Status Close() override;
  bool Closed() const;

  struct Impl;

 private:
  explicit UDPConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A request answered over UDP: sends packet to `to` every `every` until answer() settles it for
// a datagram it is given (any source: answer checks), until limit (then onTimeout) or until
// ctx ends (its error). Uses the socket alone, and clears its read deadline on the way out.
// answer returns none to keep waiting, or the outcome.
using AnswerFn =
    std::function<std::optional<core::Status>(std::span<const uint8_t>, const UDPAddr& from)>;
core::Status Retransmit(const core::Context& ctx, UDPConn& conn, std::span<const uint8_t> packet,
                        const UDPAddr& to, core::Duration every, core::Duration limit,
                        const AnswerFn& answer, const core::Error& onTimeout);

}  // namespace qd::net
