// The installation's platform calls on Windows. Stopping the agent, the start-up entries under
// %APPDATA% and the delayed removal of the folder come with the Windows backends; until then
// they fail with a clear error, which the removal passes over as it does every step's outcome.
#include <windows.h>

#include <string>

#include "agent/install_platform.h"
#include "core/utf8.h"

namespace qd::agent {
namespace {

const core::Error errNotYet{"aún no disponible en Windows"};

}  // namespace

std::string hostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!GetComputerNameW(buf, &n)) return {};
  return core::UTF16ToUTF8(std::u16string(buf, buf + n));
}

core::Status stopOwnProgram(int64_t) { return core::Fail(errNotYet); }

core::Status removeStartupEntries() { return core::Fail(errNotYet); }

core::Status removeConfigFolder(const std::string&) { return core::Fail(errNotYet); }

}  // namespace qd::agent
