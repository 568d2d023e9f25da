// The read side of the opening handshake: a buffered reader over a stream and a small strict
// parser of one HTTP/1.1 response head (status line and headers; the body is not read).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "net/net.h"

namespace qd::ws {

// Reads through a fixed buffer; bytes beyond what a caller asked for stay buffered for the next
// read (the first frame may arrive in the same segment as the handshake response).
class BufferedReader {
 public:
  BufferedReader(net::Stream& s, size_t size) : s_(s), buf_(size) {}
  // At least one byte; large reads with an empty buffer go straight to the stream.
  core::Result<size_t> Read(std::span<uint8_t> out);
  // Exactly out.size() bytes; the stream's error (ErrEOF included) otherwise.
  core::Status ReadFull(std::span<uint8_t> out);
  // One line without its "\n" (and "\r"); fails when the line exceeds max bytes.
  core::Result<std::string> ReadLine(size_t max);
  size_t Buffered() const { return end_ - pos_; }

 private:
  core::Status fill();
  net::Stream& s_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

struct Response {
  std::string Proto;   // "HTTP/1.1"
  int StatusCode = 0;
  std::string Status;  // code and reason phrase: "101 Switching Protocols"
  std::vector<std::pair<std::string, std::string>> Headers;  // names as received, values trimmed

  // Every value of the header, compared without regard to case of the name.
  std::vector<std::string> Values(std::string_view name) const;
  // The first value, or empty.
  std::string Get(std::string_view name) const;
};

// Limits on a response head: a hostile server cannot make the client buffer without end.
inline constexpr size_t kMaxHeaderLine = 8192;
inline constexpr size_t kMaxHeaderBytes = 65536;
inline constexpr size_t kMaxHeaders = 100;

// Reads one response head. Malformed status lines, header lines without a name, obsolete
// line folding, control characters and heads over the limits are refused.
core::Result<Response> ReadResponse(BufferedReader& br);

}  // namespace qd::ws
