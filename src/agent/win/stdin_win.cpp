// Standard input on Windows, as UTF-8: the bytes of a pipe or a file as they are; from a real
// console ReadConsoleW's UTF-16, converted, because the console's code page would garble accents.
#include <windows.h>

#include <mutex>
#include <optional>

#include "agent/console_lines.h"
#include "agent/win/console_reader_win.h"

namespace qd::agent {
namespace {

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
  if (GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode)) {
    // One reader per console handle, keeping what a read gave beyond the caller's buffer.
    static std::mutex mu;
    static HANDLE readerOf = nullptr;
    static std::optional<consoleReader> reader;
    std::lock_guard lock(mu);
    if (!reader || readerOf != h) {
      reader.emplace(ConsoleReadCall(h));
      readerOf = h;
    }
    return reader->Read(buf);
  }
  return readFile(h, buf);
}

}  // namespace qd::agent
