// The console's keyboard input as UTF-8 bytes.
#include "agent/win/console_reader_win.h"

#include <algorithm>
#include <cstring>

#include "core/utf8.h"

namespace qd::agent {
namespace {

// UTF-16 units asked for per read: a typed line longer than this arrives in several reads.
constexpr size_t kUnitsPerRead = 1024;

// Units D800 to DBFF are the first half of a surrogate pair: U+1F600 arrives as D83D DE00.
bool isHighSurrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

}  // namespace

core::Result<bool> consoleReader::fill() {
  // One unit more than a read asks for, so a carried half fits in front of a full 1024.
  std::wstring wide(kUnitsPerRead + 1, L'\0');
  for (;;) {
    size_t start = 0;
    if (pendingHigh_ != 0) {
      wide[0] = pendingHigh_;
      start = 1;
    }
    consoleReadResult r = read_(std::span<wchar_t>(wide.data() + start, kUnitsPerRead));
    // An interrupted call that still stored units is kept. On a repeat pendingHigh_ is still set,
    // so the carried half goes in front again.
    if (r.lastError == ERROR_OPERATION_ABORTED && (!r.ok || r.got == 0)) continue;
    if (!r.ok) return core::Fail(core::Errorf("lectura de la consola: error {}", r.lastError));
    if (r.got == 0) return false;
    if (r.got > kUnitsPerRead) {
      return core::Fail(core::Errorf("lectura de la consola: {} caracteres leídos", r.got));
    }
    pendingHigh_ = 0;
    if (start == 0 && wide[0] == L'\x1a') return false;
    size_t n = start + r.got;
    // A read of 1024 units ending in D83D converts 1023 and holds one back; a lone D83D leaves
    // nothing to convert, so the loop reads on.
    if (isHighSurrogate(wide[n - 1])) {
      pendingHigh_ = wide[--n];
      if (n == 0) continue;
    }
    ready_ +=
        core::UTF16ToUTF8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), n));
    return true;
  }
}

core::Result<size_t> consoleReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  while (ready_.empty()) {
    auto more = fill();
    if (!more) return core::Fail(more.error());
    if (!*more) return size_t{0};
  }
  // The cut may fall inside a character: é with a one-byte buffer goes out as C3, then as A9 on
  // the next call without a new read.
  size_t n = std::min(buf.size(), ready_.size());
  std::memcpy(buf.data(), ready_.data(), n);
  ready_.erase(0, n);
  return n;
}

consoleReadCall ConsoleReadCall(HANDLE console) {
  return [console](std::span<wchar_t> into) {
    consoleReadResult r;
    SetLastError(ERROR_SUCCESS);
    r.ok = ReadConsoleW(console, into.data(), static_cast<DWORD>(into.size()), &r.got, nullptr);
    r.lastError = GetLastError();
    return r;
  };
}

}  // namespace qd::agent
