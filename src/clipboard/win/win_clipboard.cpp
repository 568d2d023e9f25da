// The Windows clipboard's text and change counter.
#include "clipboard/win/win_clipboard.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/defer.h"
#include "core/detached.h"
#include "core/utf8.h"

namespace qd::clipboard::win {

const core::Error ErrBusy{"clipboard: el portapapeles está ocupado por otra aplicación"};
const core::Error ErrRead{"clipboard: no se pudo leer el portapapeles"};
const core::Error ErrNoMemory{"clipboard: sin memoria para el portapapeles"};
const core::Error ErrPrepare{"clipboard: no se pudo preparar el portapapeles"};
const core::Error ErrWrite{"clipboard: no se pudo escribir en el portapapeles"};
const core::Error ErrNoAnswer{
    "clipboard: la aplicación que tiene el texto del portapapeles no responde"};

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

// The text, read from open to close on the calling thread: the platform ties an open clipboard to
// the thread that opened it, and a C++ thread never moves to another system thread.
core::Result<std::string> readText() {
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

core::Result<std::string> BoundedRead(std::function<core::Result<std::string>()> read,
                                      std::chrono::milliseconds limit) {
  struct slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;  // the caller stopped waiting
    core::Result<std::string> result;
  };
  static std::atomic<bool> stuck{false};  // a read left behind has not finished yet
  if (stuck.load()) return core::Fail(ErrNoAnswer);
  auto s = std::make_shared<slot>();
  const bool started = core::StartDetached([s, read = std::move(read)] {
    auto r = read();
    std::lock_guard lock(s->mu);
    s->result = std::move(r);
    s->done = true;
    if (s->abandoned) stuck.store(false);
    s->cv.notify_all();
  });
  if (!started) return core::Fail(ErrRead);
  std::unique_lock lock(s->mu);
  if (!s->cv.wait_for(lock, limit, [&] { return s->done; })) {
    s->abandoned = true;
    stuck.store(true);
    return core::Fail(ErrNoAnswer);
  }
  return std::move(s->result);
}

core::Result<std::string> WinClipboard::Get() { return BoundedRead(readText, kReadLimit); }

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
