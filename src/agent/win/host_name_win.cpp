// The computer's DNS host name.
#include "agent/win/host_name_win.h"

#include "core/utf8.h"

namespace qd::agent {
namespace {

// One form of the name; empty when the call fails. A buffer too small is answered with
// ERROR_MORE_DATA and the size needed (with the final null), and the call is made again.
std::string nameOf(const computerNameCall& call, COMPUTER_NAME_FORMAT form) {
  std::wstring buf(64, L'\0');
  for (int tries = 0; tries < 3; ++tries) {
    DWORD size = static_cast<DWORD>(buf.size());
    SetLastError(ERROR_SUCCESS);
    if (call(form, buf.data(), &size)) {
      if (size > buf.size()) return {};
      return core::UTF16ToUTF8(std::u16string(buf.begin(), buf.begin() + size));
    }
    if (GetLastError() != ERROR_MORE_DATA || size <= buf.size() || size > 32768) return {};
    buf.assign(size, L'\0');
  }
  return {};
}

}  // namespace

std::string HostNameFrom(const computerNameCall& call) {
  std::string dns = nameOf(call, ComputerNameDnsHostname);
  if (!dns.empty()) return dns;
  return nameOf(call, ComputerNameNetBIOS);
}

}  // namespace qd::agent
