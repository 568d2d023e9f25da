// Diagnostic log lines with the local time.
#include "core/log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/console.h"

namespace qd::core {

std::string LogTimestamp(std::chrono::system_clock::time_point t) {
  // The time_t conversion leaves whole seconds, which is all the format prints; its trailing space
  // separates the stamp from the message.
  std::tm local = fmt::localtime(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:%Y/%m/%d %H:%M:%S} ", local);
}

void LogLine(std::string_view message) {
  std::string line = LogTimestamp(std::chrono::system_clock::now());
  line.append(message);
  line.push_back('\n');
  WriteStderr(line);
}

LogFn PrefixLogger(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view msg) {
    // Each call extends its own copy, so the captured prefix stays unchanged for the next message.
    std::string text = prefix;
    text.append(msg);
    LogLine(text);
  };
}

LogFn NopLogger() {
  return [](std::string_view) {};
}

}  // namespace qd::core
