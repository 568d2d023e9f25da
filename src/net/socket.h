// The platform's TCP socket behind TCPConn and TLSConn: non-blocking, with a wake-up that ends
// every wait at once. Implemented in posix/ and win/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace qd::net {

// One resolved address: the platform's socket address bytes and its text.
struct Endpoint {
  std::vector<uint8_t> raw;
  std::string text;
};

// Resolves a host name or literal for TCP; blocks (the caller bounds it).
core::Result<std::vector<Endpoint>> resolveBlocking(const std::string& host, const std::string& port);

// resolveBlocking on a task of its own, waited for until the context ends (then its error):
// the one name lookup of the TCP and UDP sides.
core::Result<std::vector<Endpoint>> resolve(const core::Context& ctx, const std::string& host,
                                            const std::string& port);

// Returned by RecvSome/SendSome when the socket is not ready.
extern const core::Error errWouldBlock;

class Socket {
 public:
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A new non-blocking socket whose connection to ep has started.
  static core::Result<std::unique_ptr<Socket>> StartConnect(const Endpoint& ep);
  // Waits for the connection started by StartConnect to complete.
  core::Status FinishConnect(std::optional<core::TimePoint> deadline);

  // One non-blocking receive/send: bytes moved, ErrEOF at the end, errWouldBlock when not ready.
  core::Result<size_t> RecvSome(std::span<uint8_t> buf);
  core::Result<size_t> SendSome(std::span<const uint8_t> data);

  // Waits until the socket is readable (or writable) or the deadline passes (ErrTimeout) or
  // Interrupt is called (ErrClosed).
  core::Status Wait(bool forWrite, std::optional<core::TimePoint> deadline);

  // Wakes every present and future wait for good and shuts the connection down. The descriptor
  // itself is released by the destructor, so a thread still inside a call never sees it reused.
  // Returns false when it was interrupted before.
  bool Interrupt();
  bool Interrupted() const;

  std::string RemoteAddr() const;

 private:
  struct Impl;
  explicit Socket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qd::net
