// Detached threads: a system thread on Windows, std::thread elsewhere.
#include "core/detached.h"

#include <memory>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <thread>
#endif

namespace qd::core {

#ifdef _WIN32

namespace {

unsigned __stdcall runDetached(void* arg) {
  std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
  (*f)();
  return 0;
}

}  // namespace

bool StartDetached(std::function<void()> f) {
  auto owned = std::make_unique<std::function<void()>>(std::move(f));
  // _beginthreadex rather than CreateThread: the C runtime sets up its per-thread state.
  uintptr_t h = _beginthreadex(nullptr, 0, runDetached, owned.get(), 0, nullptr);
  if (h == 0) return false;
  owned.release();  // the thread owns it now
  CloseHandle(reinterpret_cast<HANDLE>(h));
  return true;
}

#else

bool StartDetached(std::function<void()> f) {
  try {
    std::thread(std::move(f)).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

#endif

}  // namespace qd::core
