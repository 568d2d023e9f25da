// The Windows injector's thread, its platform calls and the operations of the Injector contract.
#include "input/win/win_injector.h"

#include <windows.h>

#include <span>

#include "core/win/system_win.h"
#include "input/win/win_injector_records.h"

namespace qd::input::win {

namespace {

// user32 entry points, bound once per process at the first opening.
struct User32 {
  UINT(WINAPI* SendInput)(UINT, LPINPUT, int) = nullptr;
  int(WINAPI* GetSystemMetrics)(int) = nullptr;
  BOOL(WINAPI* GetCursorInfo)(PCURSORINFO) = nullptr;
  BOOL(WINAPI* GetCursorPos)(LPPOINT) = nullptr;
  BOOL(WINAPI* BlockInput)(BOOL) = nullptr;
  UINT(WINAPI* MapVirtualKeyW)(UINT, UINT) = nullptr;
};

const User32& user32() {
  static const User32 u = [] {
    using core::win::Proc;
    User32 u;
    u.SendInput = Proc<decltype(u.SendInput)>(L"user32.dll", "SendInput");
    u.GetSystemMetrics = Proc<decltype(u.GetSystemMetrics)>(L"user32.dll", "GetSystemMetrics");
    u.GetCursorInfo = Proc<decltype(u.GetCursorInfo)>(L"user32.dll", "GetCursorInfo");
    u.GetCursorPos = Proc<decltype(u.GetCursorPos)>(L"user32.dll", "GetCursorPos");
    u.BlockInput = Proc<decltype(u.BlockInput)>(L"user32.dll", "BlockInput");
    u.MapVirtualKeyW = Proc<decltype(u.MapVirtualKeyW)>(L"user32.dll", "MapVirtualKeyW");
    return u;
  }();
  return u;
}

static_assert(sizeof(CURSORINFO) == 24);

int32_t metric(int index) {
  auto f = user32().GetSystemMetrics;
  return f != nullptr ? static_cast<int32_t>(f(index)) : 0;
}

uint16_t scanToVK(uint16_t sc) {
  auto f = user32().MapVirtualKeyW;
  return f != nullptr ? static_cast<uint16_t>(f(sc, MAPVK_VSC_TO_VK_EX)) : 0;
}

core::Status sendInput(std::span<INPUT> records) {
  if (records.empty()) return {};
  UINT n = user32().SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
  if (n != records.size()) {
    return core::Fail(core::Errorf(
        "input: SendInput insertó {} de {} eventos (¿ventana elevada o escritorio seguro?): {}", n,
        records.size(), core::win::SystemErrorText(GetLastError())));
  }
  return {};
}

core::Status sendOne(INPUT in) { return sendInput(std::span<INPUT>(&in, 1)); }

}  // namespace

core::Result<std::unique_ptr<WinInjector>> WinInjector::Open() {
  if (user32().SendInput == nullptr) {
    return core::Fail(core::Error("input: falta SendInput en user32.dll"));
  }
  std::unique_ptr<WinInjector> inj(new WinInjector());
  inj->do_([] { core::win::SetDPIAware(); });
  return inj;
}

WinInjector::WinInjector() : thread_([this] { loop(); }) {}

WinInjector::~WinInjector() {
  Close();
  // The jthread joins here: the loop has seen the end of the hand-over.
}

void WinInjector::loop() {
  while (auto f = calls_.Recv()) (*f)();
}

bool WinInjector::do_(const std::function<void()>& f) {
  if (done_.Fired()) return false;
  core::Event finished;
  auto sent = calls_.Send([&] {
    f();
    finished.Fire();
  });
  if (!sent) return false;
  finished.Wait();
  return true;
}

core::Status WinInjector::run(const std::function<core::Status()>& f) {
  core::Status st;
  if (!do_([&] { st = f(); })) return core::Fail(ErrInjectorClosed);
  return st;
}

core::Status WinInjector::BlockLocal(bool on) {
  return run([&]() -> core::Status {
    if (on == locked_) return {};
    auto block = user32().BlockInput;
    if (block == nullptr || block(on ? TRUE : FALSE) == 0) {
      DWORD code = block == nullptr ? ERROR_PROC_NOT_FOUND : GetLastError();
      return core::Fail(
          core::Errorf("input: BlockInput falló (requiere ejecutar como administrador): {}",
                       core::win::SystemErrorText(code)));
    }
    locked_ = on;
    return {};
  });
}

core::Status WinInjector::Close() {
  std::call_once(once_, [this] {
    do_([this] {
      if (locked_ && user32().BlockInput != nullptr) user32().BlockInput(FALSE);
      locked_ = false;
      done_.Fire();
      // Callers waiting to hand a call over fail, and the loop ends once this call returns.
      calls_.Close();
    });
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
    if (user32().GetCursorInfo != nullptr && user32().GetCursorInfo(&ci) != 0) {
      p = ci.ptScreenPos;
      visible = (ci.flags & CURSOR_SHOWING) != 0;
    } else if (user32().GetCursorPos != nullptr && user32().GetCursorPos(&p) != 0) {
      visible = true;
    } else {
      return;
    }
    // Signed 32-bit, as the system's coordinates are.
    pos.X = static_cast<int32_t>(static_cast<uint32_t>(p.x) -
                                 static_cast<uint32_t>(metric(SM_XVIRTUALSCREEN)));
    pos.Y = static_cast<int32_t>(static_cast<uint32_t>(p.y) -
                                 static_cast<uint32_t>(metric(SM_YVIRTUALSCREEN)));
    pos.Visible = visible;
  });
  return pos;
}

core::Status WinInjector::Key(const input::Key& key, bool down) {
  return run([&] { return sendOne(keyRecord(key, down, scanToVK)); });
}

core::Status WinInjector::MouseButton(input::Button button, bool down) {
  auto rec = buttonRecord(button, down);
  if (!rec) return core::Fail(rec.error());
  return run([&] { return sendOne(*rec); });
}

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
