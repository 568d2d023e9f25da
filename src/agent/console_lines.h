// The console's input lines: one reader task per process hands every line, trimmed and in lower
// case, over the unbuffered queue consoleLines; the dialogue takes from it at one point at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "core/chan.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/context.h"
#include "core/error.h"

namespace qd::agent {

// Reads up to buf.size() bytes of input; 0 means end of input.
using readFn = std::function<core::Result<size_t>(std::span<char> buf)>;

// The process's queue of console lines (a hand-over queue, closed when input ends).
core::Chan<std::string> consoleLines();

// Starts the reader of standard input on its own task; the reader starts once per process.
void startLines();

// The reader: reads through a 4096-byte buffer, hands each line (also a last one without a
// line end) trimmed and in Unicode lower case to out, and closes out at end of input or error.
void readLines(const readFn& read, core::Chan<std::string> out);

// Reads standard input of this process.
core::Result<size_t> readStdin(std::span<char> buf);

// The final wait before exit code 1: writes "\nPulse Enter para cerrar esta ventana…" and waits
// for a line, the end of input, the time limit (10 minutes in the program) or the end of ctx
// (a second Ctrl+C closes the window at once).
void waitBeforeExit(const std::function<void()>& start, core::Chan<std::string> lines,
                    const core::TextSink& out, core::Duration limit, const core::Context& ctx);

}  // namespace qd::agent
