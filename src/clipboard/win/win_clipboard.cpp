// The Windows clipboard's text and change counter.
#include "clipboard/win/win_clipboard.h"

#include <windows.h>

#include <cstring>
#include <string>

#include "core/defer.h"
#include "core/utf8.h"

namespace qd::clipboard::win {

const core::Error ErrBusy{"clipboard: el portapapeles está ocupado por otra aplicación"};
const core::Error ErrRead{"clipboard: no se pudo leer el portapapeles"};
const core::Error ErrNoMemory{"clipboard: sin memoria para el portapapeles"};
const core::Error ErrPrepare{"clipboard: no se pudo preparar el portapapeles"};
const core::Error ErrWrite{"clipboard: no se pudo escribir en el portapapeles"};

namespace {

// The window class of the hidden owner: a system class, so nothing needs registering.
constexpr wchar_t kOwnerClass[] = L"STATIC";

// Opens the clipboard for owner (null: no owner), trying again while another program holds it.
core::Status open(HWND owner) {
  for (int i = 0; i < kOpenAttempts; ++i) {
    if (OpenClipboard(owner)) return {};
    Sleep(kOpenPauseMs);
  }
  return core::Fail(ErrBusy);
}

// A message-only window to own the clipboard while Set puts a text there: EmptyClipboard gives
// ownership to the window that opened it, and a clipboard opened without one refuses
// SetClipboardData. Null when it cannot be created; Set then goes on without an owner.
HWND ownerWindow() {
  return CreateWindowExW(0, kOwnerClass, nullptr, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr,
                         nullptr);
}

}  // namespace

std::string DecodeText(const void* data, size_t bytes) {
  size_t n = bytes / 2;
  if (n > kMaxUnits) n = kMaxUnits;
  if (n == 0) return {};
  std::u16string units(n, u'\0');
  std::memcpy(units.data(), data, n * 2);
  // A text without a 0 unit is taken whole, up to the limit.
  if (size_t end = units.find(u'\0'); end != std::u16string::npos) units.resize(end);
  return core::UTF16ToUTF8(units);
}

// Every call runs from its open to its close on the calling thread: the platform ties an open
// clipboard to the thread that opened it, and a C++ thread never moves to another system thread.
core::Result<std::string> WinClipboard::Get() {
  if (!IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::string();
  if (auto st = open(nullptr); !st) return core::Fail(st.error());
  core::Defer closeClipboard([] { CloseClipboard(); });
  HANDLE h = GetClipboardData(CF_UNICODETEXT);
  if (h == nullptr) return std::string();
  const void* p = GlobalLock(h);
  if (p == nullptr) return core::Fail(ErrRead);
  core::Defer unlock([h] { GlobalUnlock(h); });
  return DecodeText(p, GlobalSize(h));
}

core::Status WinClipboard::Set(std::string_view text) {
  std::u16string units = core::UTF8ToUTF16(text);
  units.push_back(u'\0');
  const size_t bytes = units.size() * 2;
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (h == nullptr) return core::Fail(ErrNoMemory);
  bool owned = false;  // once SetClipboardData takes it, the memory is the platform's
  core::Defer freeMemory([&] {
    if (!owned) GlobalFree(h);
  });
  void* p = GlobalLock(h);
  if (p == nullptr) return core::Fail(ErrPrepare);
  std::memcpy(p, units.data(), bytes);
  GlobalUnlock(h);

  // Declared before the clipboard is opened, so that the window goes after the clipboard closes.
  HWND w = ownerWindow();
  core::Defer destroyWindow([w] {
    if (w != nullptr) DestroyWindow(w);
  });
  if (auto st = open(w); !st) return st;
  core::Defer closeClipboard([] { CloseClipboard(); });
  EmptyClipboard();
  if (SetClipboardData(CF_UNICODETEXT, h) == nullptr) return core::Fail(ErrWrite);
  owned = true;
  return {};
}

uint32_t WinClipboard::Seq() { return static_cast<uint32_t>(GetClipboardSequenceNumber()); }

}  // namespace qd::clipboard::win
