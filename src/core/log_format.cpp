// Text and JSON log lines.
#include "core/log_format.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/console.h"
#include "core/utf8.h"

namespace qd::core {

Result<LogFormat> ParseLogFormat(std::string_view name) {
  if (name == "text") return LogFormat::kText;
  if (name == "json") return LogFormat::kJSON;
  return Fail(Errorf("formato de registro desconocido «{}» (text o json)", name));
}

std::string FormatLogLine(LogFormat f, std::chrono::system_clock::time_point t,
                          std::string_view level, std::string_view event,
                          std::span<const LogField> fields) {
  std::string out;
  if (f == LogFormat::kText) {
    out = LogTimestamp(t);
    out.append(event);
    // Text fields are written as they are, without quoting or escaping, so a value containing
    // spaces or line ends appears unaltered.
    for (const auto& field : fields) out += fmt::format(" {}={}", field.Key, field.Value);
    out.push_back('\n');
    return out;
  }
  // Rounding down rather than toward zero keeps the remainder within 0 to 999 even before the
  // epoch: -1 ms becomes second -1 plus 999 ms.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
  // Doubled braces are fmt's escape for one literal brace. The system clock counts in UTC, hence
  // the Z.
  out = fmt::format("{{\"time\":\"{:%Y-%m-%dT%H:%M:%S}.{:03}Z\",\"level\":", secs, ms);
  out += JSONQuote(level);
  out += ",\"event\":";
  out += JSONQuote(event);
  out += ",\"fields\":{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    out += JSONQuote(fields[i].Key);
    out.push_back(':');
    out += JSONQuote(fields[i].Value);
  }
  // This string is appended without fmt, so both braces are output: one closes fields, the other
  // the whole object.
  out += "}}\n";
  return out;
}

void LogEvent(LogFormat f, std::string_view level, std::string_view event,
              std::span<const LogField> fields) {
  WriteStderr(FormatLogLine(f, std::chrono::system_clock::now(), level, event, fields));
}

LogFn FormattedLogger(LogFormat f) {
  // The message becomes the event and no fields are passed, so JSON lines end with an empty fields
  // object.
  return [f](std::string_view msg) { LogEvent(f, "info", msg); };
}

}  // namespace qd::core
