// Small Win32 helpers shared by the desktop back ends: entry points of system DLLs bound by name,
// the system's text of an error code, and the process's DPI setting.
#pragma once

#include <windows.h>

#include <string>

namespace qd::core::win {

// The entry point name of the system DLL dll (loaded from the system folder only), or null when
// the DLL or the entry point is missing. Callers bind once, at first use, and keep the address.
FARPROC ProcAddress(const wchar_t* dll, const char* name);

template <class F>
F Proc(const wchar_t* dll, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(ProcAddress(dll, name)));
}

// The system's text for an error code in UTF-8, without the final period and line end; "error N"
// when the system has none.
std::string SystemErrorText(DWORD code);

// Makes metrics, monitor rectangles, captured pixels and injected coordinates physical pixels:
// per-monitor awareness (version 2) where the system offers it, else the older system-wide
// awareness. Runs once per process, from any thread; results are not examined (a process that is
// already aware, as under Wine, refuses the call harmlessly).
void SetDPIAware();

}  // namespace qd::core::win
