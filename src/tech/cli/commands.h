// The console's standard-input commands, one a line, and the event lines it prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "input/proto.h"
#include "protocol/protocol.h"
#include "tech/session.h"

namespace qd::tech::cli {

enum class Verb {
  kScreenshot,  // Text = path; A = 1 to draw the pointer
  kMove,        // A, B = x, y
  kClick,       // Button
  kDown,
  kUp,
  kWheel,  // A, B = dx, dy
  kKey,    // Text = key name
  kKeyDown,
  kKeyUp,
  kType,  // Text
  kClip,  // Text
  kMonitors,
  kMonitor,  // A = index
  kStats,
  kPing,
  kSend,    // Text = local path
  kFetch,   // Text = the agent's path
  kCancel,  // the running transfer
  kList,    // Text = the agent's folder (empty: the starting places)
  kQuit,
};

// The commands as the -h text lists them.
inline constexpr std::string_view kCommandsHelp =
    "Commands on standard input during a join, one a line:\n"
    "  screenshot PATH [pointer], move X Y, click [left|right|middle], down BUTTON, up BUTTON,\n"
    "  wheel DX DY, key NAME, keydown NAME, keyup NAME, type TEXT, clip TEXT, monitors,\n"
    "  monitor N, stats, ping, send PATH, fetch PATH, cancel,\n"
    "  list [PATH] (a folder of the agent's; none: where its folders start), quit\n";

struct Command {
  Verb What = Verb::kQuit;
  int A = 0, B = 0;
  input::Button Button = input::ButtonLeft;
  std::string Text;
};

// Parses one line (a trailing carriage return and surrounding blanks ignored). An empty line is
// no command (nullopt); anything unknown or malformed is an error that names the problem.
core::Result<std::optional<Command>> ParseCommand(std::string_view line);

// Event lines, each ending with a line end.
std::string SessionLine(std::string_view mode, std::string_view verification);
std::string EventLine(const SessionEvent& e);
std::string StatsLine(const Stats& s);
// A file transfer's line: "transfer ID started|done|refused|cancelled|failed …" or "progress ID …".
std::string FileLine(const transfer::Event& e);
// The agent's answer to a folder listing request: "folder ID path=… parent=…|none entries=N",
// one "entry dir|file SIZE MTIME NAME [inexact]" line per entry, "listing-cut ID" when entries
// were left out; or "list ID refused reason=… text=…". Texts as JSON strings.
std::string ListingLines(const transfer::ListMsg& m);
std::string MonitorLines(const input::MonitorList& list);
// "device CODE online=… name=… user=… last_seen=…": texts as JSON strings, the time in UTC.
std::string DeviceLine(const protocol::DeviceInfo& d);
// Text as a JSON string: quotes, backslashes and control characters escaped, UTF-8 kept (invalid
// bytes as U+FFFD: core::JSONQuote).
std::string JSONString(std::string_view text);

}  // namespace qd::tech::cli
