// A small strict parser for the URLs the WebSocket client dials: scheme://host[:port][/path][?query].
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qd::ws {

struct URL {
  std::string Scheme;    // lower case
  std::string Host;      // the authority as written: host and, if given, ":port"
  std::string Hostname;  // the host without brackets or port
  std::string Port;      // empty when the URL gives none
  std::string Path;      // as written (percent escapes kept); may be empty
  std::string RawQuery;  // without the "?"

  // Path and query for the request line; "/" when the path is empty.
  std::string RequestURI() const;
};

// Parses an absolute URL with an authority. User information, control characters, spaces,
// bad ports and malformed escapes are refused with an error naming the URL.
core::Result<URL> ParseURL(std::string_view raw);

}  // namespace qd::ws
