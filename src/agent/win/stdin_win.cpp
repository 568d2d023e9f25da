// Standard input on Windows, as UTF-8: the bytes of a pipe or a file as they are; from a real
// console ReadConsoleW's UTF-16, converted, because the console's code page would garble accents.
#include <windows.h>

#include <string>

#include "agent/console_lines.h"

namespace qd::agent {
namespace {

// Reads the console; a surrogate pair split between two reads is joined. Ctrl+Z at the start of
// a line ends input, as it does for every console program.
core::Result<size_t> readConsole(HANDLE h, std::span<char> buf) {
  static wchar_t pendingHigh = 0;  // only the one line reader calls this
  // Each UTF-16 unit becomes at most 3 UTF-8 bytes (a pair of units 4), plus the pending unit.
  size_t room = buf.size() / 3;
  if (room < 2) return core::Fail(core::Error("lectura de la consola: búfer demasiado pequeño"));
  std::wstring wide(room, L'\0');
  for (;;) {
    size_t start = 0;
    if (pendingHigh != 0) {
      wide[0] = pendingHigh;
      pendingHigh = 0;
      start = 1;
    }
    DWORD got = 0;
    if (!ReadConsoleW(h, wide.data() + start, static_cast<DWORD>(room - start), &got, nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_OPERATION_ABORTED) continue;  // a Ctrl+C interrupted the read
      return core::Fail(core::Errorf("lectura de la consola: error {}", e));
    }
    size_t n = start + got;
    if (got == 0) return size_t{0};
    if (wide[start] == L'\x1a') return size_t{0};
    if (n > 0 && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) {
      pendingHigh = wide[--n];
      if (n == 0) continue;
    }
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(n), buf.data(),
                                    static_cast<int>(buf.size()), nullptr, nullptr);
    if (bytes <= 0) {
      return core::Fail(core::Errorf("lectura de la consola: error {}", GetLastError()));
    }
    return static_cast<size_t>(bytes);
  }
}

core::Result<size_t> readFile(HANDLE h, std::span<char> buf) {
  DWORD chunk = static_cast<DWORD>(buf.size() < (1u << 30) ? buf.size() : (1u << 30));
  DWORD got = 0;
  if (ReadFile(h, buf.data(), chunk, &got, nullptr)) return static_cast<size_t>(got);
  DWORD e = GetLastError();
  // The writer closed its end of the pipe: the end of input.
  if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return size_t{0};
  return core::Fail(core::Errorf("lectura de la consola: error {}", e));
}

}  // namespace

core::Result<size_t> readStdin(std::span<char> buf) {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return size_t{0};  // started without input
  DWORD mode = 0;
  if (GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode)) return readConsole(h, buf);
  return readFile(h, buf);
}

}  // namespace qd::agent
