// The diagnostic logger: one line to standard error, prefixed with the local date and time
// "YYYY/MM/DD hh:mm:ss ". Callers format their message; a log function takes the result.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace qd::core {

using LogFn = std::function<void(std::string_view)>;

// "YYYY/MM/DD hh:mm:ss " in local time.
std::string LogTimestamp(std::chrono::system_clock::time_point t);

// Writes timestamp, message and a line end to standard error in one write.
void LogLine(std::string_view message);

// A log function that writes LogLine(prefix + message).
LogFn PrefixLogger(std::string prefix);

// A log function that drops everything.
LogFn NopLogger();

}  // namespace qd::core
