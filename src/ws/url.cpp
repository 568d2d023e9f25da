// URL parsing, strict: only the parts a WebSocket request needs, every character checked.
#include "ws/url.h"

#include <cctype>

namespace qd::ws {
namespace {

// The cast to unsigned char, here and in the tests below, is needed because the ctype functions
// are undefined for the negative values a plain char can hold for non-ASCII bytes.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// RFC 3986 unreserved and sub-delims, plus the characters allowed in paths and queries.
bool isPathChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (std::isalnum(u)) return true;
  // "%" passes on its own here, so a caller must also run validEscapes on the text. "?" is left
  // out because ParseURL allows it separately.
  return std::string_view("-._~!$&'()*+,;=:@/%").find(c) != std::string_view::npos;
}

bool isRegNameChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside s: for "%4", i + 2 equals the size 2 and the escape is refused,
    // while "%2F" passes.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

std::string URL::RequestURI() const {
  std::string out = Path.empty() ? "/" : Path;
  // RawQuery cannot tell an absent query from an empty one, so "/chat?" goes out as "/chat".
  if (!RawQuery.empty()) out += "?" + RawQuery;
  return out;
}

core::Result<URL> ParseURL(std::string_view raw) {
  auto bad = [&](std::string_view why) {
    return core::Fail(core::Errorf("websocket: URL no válida \"{}\": {}", raw, why));
  };
  URL u;
  size_t colon = raw.find(':');
  if (colon == std::string_view::npos || colon == 0) return bad("falta el esquema");
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return bad("esquema no válido");
    u.Scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  std::string_view rest = raw.substr(colon + 1);
  // This also catches an address with no scheme: in "localhost:8080/x" the name "localhost" passes
  // as a scheme, but "8080/x" does not start with "//".
  if (!rest.starts_with("//")) return bad("falta la autoridad");
  rest.remove_prefix(2);

  size_t authEnd = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, authEnd);
  rest = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);
  if (auth.find('@') != std::string_view::npos) return bad("no se admiten credenciales");
  if (auth.empty()) return bad("falta el host");
  u.Host = std::string(auth);

  std::string_view portPart;
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return bad("falta \"]\"");
    std::string_view lit = auth.substr(1, close - 1);
    if (lit.empty() || lit.find(':') == std::string_view::npos) return bad("dirección IPv6 no válida");
    for (char c : lit) {
      if (!isHex(c) && c != ':' && c != '.') return bad("dirección IPv6 no válida");
    }
    u.Hostname = std::string(lit);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("texto tras la dirección IPv6");
      portPart = after.substr(1);
      if (portPart.empty()) return bad("puerto vacío");
    }
  } else {
    // The first colon splits host from port, so an unbracketed "::1" leaves an empty host and is
    // refused.
    size_t pc = auth.find(':');
    std::string_view host = auth.substr(0, pc);
    if (pc != std::string_view::npos) {
      portPart = auth.substr(pc + 1);
      if (portPart.empty()) return bad("puerto vacío");
    }
    if (host.empty()) return bad("falta el host");
    for (char c : host) {
      if (!isRegNameChar(c)) return bad("host no válido");
    }
    if (!validEscapes(host)) return bad("escape % no válido");
    u.Hostname = std::string(host);
  }
  if (!portPart.empty()) {
    // Five digits at most keep the sum below 100000, so port cannot overflow before the range
    // check.
    if (portPart.size() > 5) return bad("puerto no válido");
    unsigned port = 0;
    for (char c : portPart) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return bad("puerto no válido");
      port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return bad("puerto no válido");
    u.Port = std::string(portPart);
  }

  // The fragment is cut before the query is looked for, so in "/a#b?c" the "?" starts no query.
  size_t frag = rest.find('#');
  if (frag != std::string_view::npos) rest = rest.substr(0, frag);
  size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);
  for (std::string_view part : {path, query}) {
    for (char c : part) {
      // Only the query can still contain "?", since the path ends at the first one. Refusing
      // spaces and line breaks matters because Dial writes both parts into the request line.
      if (!isPathChar(c) && c != '?') return bad("carácter no permitido");
    }
    if (!validEscapes(part)) return bad("escape % no válido");
  }
  u.Path = std::string(path);
  u.RawQuery = std::string(query);
  return u;
}

}  // namespace qd::ws
