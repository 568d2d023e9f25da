// Standard output and error on Windows: UTF-8 bytes unchanged to a file or a pipe (binary mode,
// no "\r\n"), UTF-16 through WriteConsoleW to a real console, where code pages would garble
// accents, «», ● and box drawing.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "core/console.h"

namespace qd::core {
namespace {

// Anything that still writes through the C library (a library's diagnostics) gets the same bytes
// as WriteStdout: the C library's text mode would turn "\n" into "\r\n".
const bool gBinaryStdio = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  return true;
}();

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode) != 0;
}

void writeConsole(HANDLE h, std::string_view text) {
  if (text.size() > 0x7fffffff) return;
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return;
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
  const wchar_t* p = wide.data();
  size_t left = wide.size();
  while (left > 0) {
    DWORD chunk = static_cast<DWORD>(left < 16384 ? left : 16384);
    DWORD done = 0;
    if (!WriteConsoleW(h, p, chunk, &done, nullptr) || done == 0) return;
    p += done;
    left -= done;
  }
}

void writeFile(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    DWORD chunk = static_cast<DWORD>(text.size() < (1u << 30) ? text.size() : (1u << 30));
    DWORD done = 0;
    if (!WriteFile(h, text.data(), chunk, &done, nullptr) || done == 0) return;
    text.remove_prefix(done);
  }
}

void writeStd(DWORD which, std::string_view text) {
  // One writer at a time per process, so that a line split into pieces stays whole.
  static std::mutex mu;
  (void)gBinaryStdio;
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;  // no console: nowhere to write
  std::lock_guard lock(mu);
  if (isConsole(h)) {
    writeConsole(h, text);
  } else {
    writeFile(h, text);
  }
}

}  // namespace

void WriteStdout(std::string_view text) { writeStd(STD_OUTPUT_HANDLE, text); }
void WriteStderr(std::string_view text) { writeStd(STD_ERROR_HANDLE, text); }

}  // namespace qd::core
