// Binding the GDI capturer's entry points by name, once per process.
#include "capture/win/gdi_api.h"

#include <mutex>

#include "core/win/system_win.h"

namespace qd::capture::win {

namespace {

// Looks up the system functions by name on first use and keeps them in one process-wide table
// beside the first lookup error. SystemGdi runs the binding through bound, then hands out either
// the table or that stored error. The static storage keeps the returned pointer valid between
// calls, which matters because a GDI capturer holds a reference to the table.
struct Bound {
  GdiApi api{};
  core::Error err;
};

// A missing name does not stop the binding; the first one in call order is kept, so if BitBlt and
// GdiFlush were both absent the error would name BitBlt.
template <class F>
void bind(F& slot, const wchar_t* dll, const char* dllName, const char* name, core::Error& err) {
  slot = core::win::Proc<F>(dll, name);
  if (slot == nullptr && !err) err = core::Errorf("capture: falta {} en {}", name, dllName);
}

const Bound& bound() {
  static Bound b;
  static std::once_flag once;
  // Concurrent first callers wait here until the table is filled, so none sees it half bound.
  std::call_once(once, [] {
    GdiApi& a = b.api;
    core::Error& e = b.err;
    bind(a.GetDC, L"user32.dll", "user32.dll", "GetDC", e);
    bind(a.ReleaseDC, L"user32.dll", "user32.dll", "ReleaseDC", e);
    bind(a.GetSystemMetrics, L"user32.dll", "user32.dll", "GetSystemMetrics", e);
    bind(a.EnumDisplayMonitors, L"user32.dll", "user32.dll", "EnumDisplayMonitors", e);
    bind(a.GetMonitorInfoW, L"user32.dll", "user32.dll", "GetMonitorInfoW", e);
    bind(a.CreateCompatibleDC, L"gdi32.dll", "gdi32.dll", "CreateCompatibleDC", e);
    bind(a.CreateDIBSection, L"gdi32.dll", "gdi32.dll", "CreateDIBSection", e);
    bind(a.SelectObject, L"gdi32.dll", "gdi32.dll", "SelectObject", e);
    bind(a.BitBlt, L"gdi32.dll", "gdi32.dll", "BitBlt", e);
    bind(a.DeleteDC, L"gdi32.dll", "gdi32.dll", "DeleteDC", e);
    bind(a.DeleteObject, L"gdi32.dll", "gdi32.dll", "DeleteObject", e);
    bind(a.GdiFlush, L"gdi32.dll", "gdi32.dll", "GdiFlush", e);
    bind(a.GetLastError, L"kernel32.dll", "kernel32.dll", "GetLastError", e);
  });
  return b;
}

}  // namespace

core::Result<const GdiApi*> SystemGdi() {
  const Bound& b = bound();
  if (b.err) return core::Fail(b.err);
  return &b.api;
}

}  // namespace qd::capture::win
