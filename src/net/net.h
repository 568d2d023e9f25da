// Byte streams over TCP and TLS: the Stream interface, its shared errors and the TCP dialler.
// Reads and writes wait in poll() together with a wake-up, so Close from any thread ends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace qd::net {

// The peer closed the stream in order.
extern const core::Error ErrEOF;
// An operation on a stream that was closed (also by another thread while the operation waited).
extern const core::Error ErrClosed;
// A read or write deadline passed.
extern const core::Error ErrTimeout;

// A connected byte stream. One reader and one writer may run at the same time; Close,
// SetReadDeadline and SetWriteDeadline may be called from any thread.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; ErrEOF at the orderly end, ErrTimeout after the read deadline.
  virtual core::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all bytes or fails (ErrTimeout after the write deadline).
  virtual core::Status Write(std::span<const uint8_t> data) = 0;
  // Closes the stream and wakes blocked reads and writes, which fail with ErrClosed. The first
  // call returns the close result; later calls return ErrClosed.
  virtual core::Status Close() = 0;
  // A deadline applies to the waits that start after it is set; none means no limit.
  virtual void SetReadDeadline(std::optional<core::TimePoint> t) = 0;
  virtual void SetWriteDeadline(std::optional<core::TimePoint> t) = 0;
  // "address:port" of the other end ("[v6]:port" for IPv6).
  virtual std::string RemoteAddr() const = 0;

  core::Status Write(std::string_view text) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
};

class TCPConn;

// Resolves host and connects to its addresses in turn until one answers. The context bounds
// resolution and connection; when it ends first the result is its Err().
core::Result<std::unique_ptr<TCPConn>> DialTCP(const core::Context& ctx, std::string_view host,
                                               std::string_view port);

// "host:port", with the host in brackets when it contains a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace qd::net
