// Log lines as text (the diagnostic logger's "YYYY/MM/DD hh:mm:ss message") or as JSON, one
// object a line with time, level, event and fields, for journald and log tools.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"

namespace qd::core {

enum class LogFormat { kText, kJSON };

// "text" or "json".
Result<LogFormat> ParseLogFormat(std::string_view name);

struct LogField {
  std::string Key;
  std::string Value;
};

// One line with its end. Text: the timestamp, the event, then " key=value" for each field. JSON:
// {"time":"2026-12-18T01:30:00.123Z","level":"info","event":...,"fields":{...}} in UTC with
// milliseconds; every string is valid UTF-8 (invalid bytes become U+FFFD) and escaped.
std::string FormatLogLine(LogFormat f, std::chrono::system_clock::time_point t,
                          std::string_view level, std::string_view event,
                          std::span<const LogField> fields = {});

// A log function writing each message to standard error as an event of level "info" in f.
LogFn FormattedLogger(LogFormat f);

// Writes one event to standard error in f.
void LogEvent(LogFormat f, std::string_view level, std::string_view event,
              std::span<const LogField> fields = {});

}  // namespace qd::core
