// Buffered reading and the response-head parser.
#include "ws/http_response.h"

#include <algorithm>
#include <cctype>
#include <cstring>


namespace qd::ws {
namespace {
// Turns a byte stream into lines and parses an HTTP response head from them. ReadResponse pulls
// the status line, then header lines until an empty one, and stops at the first malformed or
// oversized piece. Bytes after the head stay in the BufferedReader, so later reads must go through
// that same object. The error below is shared so that ReadResponse can tell an overlong line from
// a failed read.
const core::Error errLongLine{"websocket: línea de respuesta HTTP demasiado larga"};
}  // namespace

// Appends after end_. Both callers arrive with nothing unread, so the whole buffer is free for the
// stream.
core::Status BufferedReader::fill() {
  if (pos_ == end_) pos_ = end_ = 0;
  auto n = s_.Read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
  if (!n) return core::Fail(n.error());
  end_ += *n;
  return {};
}

core::Result<size_t> BufferedReader::Read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  if (pos_ == end_) {
    // Bypassing the buffer is possible only while it is empty; otherwise newer bytes would
    // overtake buffered ones.
    if (out.size() >= buf_.size()) return s_.Read(out);
    if (auto f = fill(); !f) return core::Fail(f.error());
  }
  size_t n = std::min(out.size(), end_ - pos_);
  std::memcpy(out.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

// On failure, the bytes already copied into out are consumed and their number is not reported.
core::Status BufferedReader::ReadFull(std::span<uint8_t> out) {
  while (!out.empty()) {
    auto n = Read(out);
    if (!n) return core::Fail(n.error());
    out = out.subspan(*n);
  }
  return {};
}

core::Result<std::string> BufferedReader::ReadLine(size_t max) {
  std::string line;
  for (;;) {
    auto* begin = buf_.data() + pos_;
    auto* nl = static_cast<uint8_t*>(std::memchr(begin, '\n', end_ - pos_));
    size_t take = nl ? static_cast<size_t>(nl - begin) : end_ - pos_;
    // Tested before appending, so line never grows past max. The "\r" counts: with max 8192, 8191
    // characters plus "\r" pass and 8192 plus "\r" fail.
    if (line.size() + take > max) {
      return core::Fail(errLongLine);
    }
    line.append(reinterpret_cast<const char*>(begin), take);
    pos_ += take;
    if (nl) {
      ++pos_;
      // Stripped from the assembled line because "\r" and "\n" may arrive in different fills, as
      // they must with a one-byte buffer.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (pos_ == end_) pos_ = end_ = 0;
    if (auto f = fill(); !f) return core::Fail(f.error());
  }
}

std::vector<std::string> Response::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      out.push_back(v);
    }
  }
  return out;
}

// A missing header and one with an empty value both give an empty string.
std::string Response::Get(std::string_view name) const {
  auto v = Values(name);
  return v.empty() ? std::string() : v.front();
}

namespace {

// The unsigned cast matters: isalnum is undefined for negative char values.
bool isTokenChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

core::Error malformed(std::string_view what) {
  return core::Errorf("websocket: respuesta HTTP mal formada: {}", what);
}

}  // namespace

core::Result<Response> ReadResponse(BufferedReader& br) {
  // An overlong line keeps its own error; other read failures are wrapped with context.
  auto unreadable = [](const core::Error& e) -> std::unexpected<core::Error> {
    if (e == errLongLine) return core::Fail(e);
    return core::Fail(core::Wrap(e, "websocket: respuesta HTTP ilegible"));
  };
  auto status = br.ReadLine(kMaxHeaderLine);
  if (!status) return unreadable(status.error());
  std::string_view line = *status;
  Response r;
  // "HTTP/d.d SP ddd [SP reason]"
  if (line.size() < 12 || !line.starts_with("HTTP/") || !std::isdigit(static_cast<unsigned char>(line[5])) ||
      line[6] != '.' || !std::isdigit(static_cast<unsigned char>(line[7])) || line[8] != ' ') {
    return core::Fail(malformed("línea de estado"));
  }
  r.Proto = std::string(line.substr(0, 8));
  std::string_view code = line.substr(9, 3);
  // The length check above guarantees three characters here. "HTTP/1.1 200" passes without a
  // reason, while "HTTP/1.1 2000" fails because a space must follow the code.
  if (!std::all_of(code.begin(), code.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
      (line.size() > 12 && line[12] != ' ')) {
    return core::Fail(malformed("código de estado"));
  }
  for (char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return core::Fail(malformed("línea de estado"));
  }
  r.StatusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  r.Status = std::string(line.substr(9));

  // Counts the status line too, but not the line ends that ReadLine removed.
  size_t total = line.size();
  for (;;) {
    auto h = br.ReadLine(kMaxHeaderLine);
    if (!h) return unreadable(h.error());
    if (h->empty()) break;
    total += h->size();
    // Checked before storing: the 101st header is refused, while a total of exactly 65536 bytes
    // passes.
    if (total > kMaxHeaderBytes || r.Headers.size() >= kMaxHeaders) {
      return core::Fail(core::Error("websocket: cabeceras de respuesta HTTP demasiado grandes"));
    }
    std::string_view hl = *h;
    if (hl.front() == ' ' || hl.front() == '\t') return core::Fail(malformed("cabecera plegada"));
    // Only the first colon splits, so "Host: a:80" gives the value "a:80".
    size_t colon = hl.find(':');
    if (colon == 0 || colon == std::string_view::npos) return core::Fail(malformed("cabecera sin nombre"));
    std::string_view name = hl.substr(0, colon);
    // Also refuses a space before the colon, as in "Host : a".
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) {
      return core::Fail(malformed("nombre de cabecera"));
    }
    std::string_view value = trimOWS(hl.substr(colon + 1));
    for (char c : value) {
      unsigned char u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u == 0x7f) return core::Fail(malformed("valor de cabecera"));
    }
    // Copies are needed: name and value point into h, which dies with this iteration.
    r.Headers.emplace_back(std::string(name), std::string(value));
  }
  return r;
}

}  // namespace qd::ws
