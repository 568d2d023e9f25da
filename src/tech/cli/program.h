// The qd-tech program: "keygen" writes a technician key pair, "join" runs one session with event
// lines on standard output and commands from standard input.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/console.h"
#include "core/context.h"
#include "core/error.h"
#include "core/flags.h"

namespace qd::tech::cli {

struct Streams {
  core::TextSink Out;             // event lines
  core::TextSink Err;             // progress, errors and diagnostics
  core::Chan<std::string> Lines;  // standard input, one line each; closed at its end
  core::Context Root;             // cancelled by Ctrl+C and termination requests
  std::string DefaultServer;
  // "qd-tech web", where this build has it (the Linux tree).
  std::function<int(const std::vector<std::string>&, const Streams&)> Web;
};

// The words of every qd-tech command's option list (its texts are English).
inline const core::UsageWords kEnglishUsage{.Heading = "Usage of {}:",
                                            .Text = "text",
                                            .Int = "integer",
                                            .Duration = "duration",
                                            .Default = "default"};

// The help of -proxy, the same for every command that connects to the server.
inline constexpr const char* kProxyUsage =
    "web proxy http://[user:password@]host:port, or \"direct\" (default: HTTPS_PROXY, NO_PROXY, "
    "then on Windows the system's proxy settings)";

// Exit codes: 0 normal end, 1 a failure to join or connect (reason on Err), 2 a refused option.
int Main(const std::vector<std::string>& args, const Streams& io);

// Parses a command's options: nothing when the command goes on; else its exit code, 2 after the
// refusal and the usage on Err, 0 after the usage for -h.
std::optional<int> ParseOptions(core::FlagSet& fs, const std::vector<std::string>& args,
                                const Streams& io);

// The reconnect secret of "-grant-file path": the first line of the file, or of standard input
// for "-" (so that it never shows in the process list), as 32 lower-case hexadecimal digits.
core::Result<std::string> ReadGrantFile(const std::string& path, const Streams& io);

}  // namespace qd::tech::cli
