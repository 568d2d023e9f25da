// The console's keyboard input as UTF-8 bytes for the line reader, over the one call
// ReadConsoleW (a seam: tests replay the console's documented answers).
#pragma once

#include <windows.h>

#include <functional>
#include <span>
#include <string>

#include "core/error.h"

namespace qd::agent {

// What one ReadConsoleW call gave: its result, the UTF-16 units it stored, and the thread's last
// error read right after it (set to 0 before the call, since a success leaves it as it was).
struct consoleReadResult {
  BOOL ok = FALSE;
  DWORD got = 0;
  DWORD lastError = 0;
};
using consoleReadCall = std::function<consoleReadResult(std::span<wchar_t> into)>;

// Reads typed lines through a call of that form. Keeps what a read gave beyond the caller's
// buffer for the next call, so any buffer of at least one byte works; a surrogate pair split
// between two reads is joined. An interrupted read (Ctrl+C: on Windows a success with no
// characters and ERROR_OPERATION_ABORTED, under Wine a failure with that error) is read again;
// the interruption itself reaches the program through its console control handler. Ctrl+Z at
// the start of a line, or a read that returns no characters otherwise, is the end of input.
// One reader per console; not for several threads at once.
class consoleReader {
 public:
  explicit consoleReader(consoleReadCall read) : read_(std::move(read)) {}

  // Up to buf.size() bytes; 0 at the end of input. A console goes on after Ctrl+Z: a later call
  // reads it again.
  core::Result<size_t> Read(std::span<char> buf);

 private:
  // One ReadConsoleW into ready_; false at the end of input.
  core::Result<bool> fill();

  consoleReadCall read_;
  wchar_t pendingHigh_ = 0;  // the first half of a pair whose second half has not come yet
  std::string ready_;        // converted bytes not yet handed out
};

// The call on a real console handle.
consoleReadCall ConsoleReadCall(HANDLE console);

}  // namespace qd::agent
