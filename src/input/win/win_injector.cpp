// The Windows injector's thread, its platform calls and the operations of the Injector contract.
#include "input/win/win_injector.h"

#include <windows.h>

#include "core/win/system_win.h"
#include "input/win/win_injector_records.h"

namespace qd::input::win {

// Injects mouse, keyboard and text events through user32, reaching the system only through a table
// of entry points bound once per process. Public operations hand a closure to one thread with do_
// or run and wait for it, so the block flag and the foreground checker need no lock. Input
// operations turn their arguments into INPUT records and pass them to sendInput, which reports a
// short insertion as an error. Open has to finish its set-up job before other calls are made, and
// Close runs the last job, which lifts a block still in force.
const User32Api& SystemUser32() {
  static const User32Api u = [] {
    using core::win::Proc;
    User32Api u{};
    u.SendInput = Proc<decltype(u.SendInput)>(L"user32.dll", "SendInput");
    u.GetSystemMetrics = Proc<decltype(u.GetSystemMetrics)>(L"user32.dll", "GetSystemMetrics");
    u.GetCursorInfo = Proc<decltype(u.GetCursorInfo)>(L"user32.dll", "GetCursorInfo");
    u.GetCursorPos = Proc<decltype(u.GetCursorPos)>(L"user32.dll", "GetCursorPos");
    u.BlockInput = Proc<decltype(u.BlockInput)>(L"user32.dll", "BlockInput");
    u.MapVirtualKeyW = Proc<decltype(u.MapVirtualKeyW)>(L"user32.dll", "MapVirtualKeyW");
    u.GetLastError = Proc<decltype(u.GetLastError)>(L"kernel32.dll", "GetLastError");
    return u;
  }();
  return u;
}

// This is the 64-bit layout; CursorPos passes the size in cbSize, and GetCursorInfo fails when it
// does not match.
static_assert(sizeof(CURSORINFO) == 24);

// Without GetSystemMetrics this gives 0: CursorPos then takes the desktop origin as (0, 0), and
// MouseMove scales every position to 0.
int32_t WinInjector::metric(int index) const {
  return api_.GetSystemMetrics != nullptr ? static_cast<int32_t>(api_.GetSystemMetrics(index)) : 0;
}

// An empty span succeeds without a system call, as for a scroll of (0, 0) or an empty text. On a
// short count the first n events are already in the input stream; nothing takes them back.
core::Status WinInjector::sendInput(std::span<INPUT> records) const {
  if (records.empty()) return {};
  UINT n = api_.SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
  if (n != records.size()) {
    // Read before the message is built, since later system calls may overwrite the thread's last
    // error.
    DWORD code = api_.GetLastError != nullptr ? api_.GetLastError() : 0;
    return core::Fail(core::Errorf(
        "input: SendInput insertó {} de {} eventos (¿ventana elevada o escritorio seguro?): {}", n,
        records.size(), core::win::SystemErrorText(code)));
  }
  return {};
}

core::Result<std::unique_ptr<WinInjector>> WinInjector::Open(const User32Api& api,
                                                             const ForegroundApi& fg) {
  if (api.SendInput == nullptr) {
    return core::Fail(core::Error("input: falta SendInput en user32.dll"));
  }
  std::unique_ptr<WinInjector> inj(new WinInjector(api, fg));
  // The awareness is set before any later job reads metrics or cursor positions. The checker is
  // built here because it belongs to the injection thread.
  inj->do_([&] {
    core::win::SetDPIAware();
    inj->foreground_.emplace(fg);
  });
  return inj;
}

WinInjector::~WinInjector() { Close(); }

bool WinInjector::do_(const std::function<void()>& f) { return thread_.Run(f); }

// The closure writes st by reference, which is sound because do_ returns only after the job has
// run.
core::Status WinInjector::run(const std::function<core::Status()>& f) {
  core::Status st;
  if (!do_([&] { st = f(); })) return core::Fail(ErrInjectorClosed);
  return st;
}

// Lifting a block that this injector does not hold succeeds without calling the system, so a
// repeated release is harmless.
core::Status WinInjector::BlockLocal(bool on) {
  return run([&]() -> core::Status {
    if (!on && !locked_) return {};
    auto block = api_.BlockInput;
    if (block != nullptr && block(on ? TRUE : FALSE) != 0) {
      locked_ = on;  // also a block lifted by Ctrl+Alt+Supr and now set again
      return {};
    }
    // BlockInput(TRUE) answers 0 when input is blocked already: this thread's block is still on.
    if (on && locked_) return {};
    // A missing entry point has set no last error, so it gets its own code.
    DWORD code = block == nullptr               ? ERROR_PROC_NOT_FOUND
                 : api_.GetLastError != nullptr ? api_.GetLastError()
                                                : 0;
    return core::Fail(
        core::Errorf("input: BlockInput falló (requiere ejecutar como administrador): {}",
                     core::win::SystemErrorText(code)));
  });
}

// Windows has no query for the block, so this tries to set it: a 0 answer means it still holds,
// success means it had been lifted. In that case the probe's own block is undone and locked_
// cleared, so a second call returns false.
bool WinInjector::LocalBlockLifted() {
  bool lifted = false;
  do_([&] {
    if (!locked_ || api_.BlockInput == nullptr) return;
    if (api_.BlockInput(TRUE) == 0) return;  // blocked already: still on
    // It was off (Ctrl+Alt+Supr): the probe blocked input for an instant, and the person's
    // choice to take the keyboard back stands.
    api_.BlockInput(FALSE);
    locked_ = false;
    lifted = true;
  });
  return lifted;
}

Foreground WinInjector::ForegroundWindow() {
  Foreground f;
  do_([&] { f = foreground_->Check(); });
  return f;
}

// The final job runs on the injection thread because Windows lets only the thread that blocked
// input unblock it.
core::Status WinInjector::Close() {
  thread_.Stop([this] {
    if (locked_ && api_.BlockInput != nullptr) api_.BlockInput(FALSE);
    locked_ = false;
  });
  return {};
}

CursorPosition WinInjector::CursorPos() {
  CursorPosition pos;
  do_([&] {
    CURSORINFO ci{};
    ci.cbSize = sizeof ci;
    POINT p{};
    bool visible = false;
    if (api_.GetCursorInfo != nullptr && api_.GetCursorInfo(&ci) != 0) {
      p = ci.ptScreenPos;
      visible = (ci.flags & CURSOR_SHOWING) != 0;
    } else if (api_.GetCursorPos != nullptr && api_.GetCursorPos(&p) != 0) {
      // GetCursorPos says nothing about visibility, so a position read this way counts as visible.
      visible = true;
    } else {
      return;
    }
    // Signed 32-bit, as the system's coordinates are.
    pos.X = static_cast<int32_t>(static_cast<uint32_t>(p.x) -
                                 static_cast<uint32_t>(metric(SM_XVIRTUALSCREEN)));
    // With the desktop's top at −1080, a pointer at y = 100 gives 1180. The unsigned subtraction
    // wraps where a signed one would overflow.
    pos.Y = static_cast<int32_t>(static_cast<uint32_t>(p.y) -
                                 static_cast<uint32_t>(metric(SM_YVIRTUALSCREEN)));
    pos.Visible = visible;
  });
  return pos;
}

core::Status WinInjector::Key(const input::Key& key, bool down) {
  return run([&] {
    // MAPVK_VSC_TO_VK_EX takes an extended key's scan code with its 0xE0 prefix.
    uint16_t vk = api_.MapVirtualKeyW != nullptr
                      ? static_cast<uint16_t>(api_.MapVirtualKeyW(key.WinSC, MAPVK_VSC_TO_VK_EX))
                      : 0;
    return sendOne(keyRecord(key, down, vk));
  });
}

// The button is checked before the hand-over, so an unknown one gives its own error even when the
// injector is closed.
core::Status WinInjector::MouseButton(input::Button button, bool down) {
  auto rec = buttonRecord(button, down);
  if (!rec) return core::Fail(rec.error());
  return run([&] { return sendOne(*rec); });
}

// The desktop size is read anew for each move, so a changed monitor layout takes effect at the
// next one.
core::Status WinInjector::MouseMove(int x, int y) {
  return run([&] {
    return sendOne(moveRecord(x, y, metric(SM_CXVIRTUALSCREEN), metric(SM_CYVIRTUALSCREEN)));
  });
}

core::Status WinInjector::Scroll(int dx, int dy) {
  return run([&] {
    auto recs = scrollRecords(dx, dy);
    return sendInput(recs);
  });
}

core::Status WinInjector::Text(std::string_view text) {
  return run([&] {
    auto recs = textRecords(text);
    return sendInput(recs);
  });
}

}  // namespace qd::input::win
