// The computer's name shown to the technician: the DNS host name, against GetComputerNameExW's
// documented answers replayed (a buffer too small, a missing DNS name) and against this system.
#include <winsock2.h>
// After winsock2.h, which must come before windows.h.
#include <gtest/gtest.h>

#include <map>

#include "agent/install_platform.h"
#include "agent/win/host_name_win.h"

namespace qd::agent {
namespace {

// A computer with these names; small is the room below which the call answers ERROR_MORE_DATA
// with the size needed, the final null counted, as the documentation says.
computerNameCall computer(std::map<COMPUTER_NAME_FORMAT, std::wstring> names, int* calls) {
  return [names, calls](COMPUTER_NAME_FORMAT f, wchar_t* buf, DWORD* size) -> BOOL {
    ++*calls;
    auto it = names.find(f);
    if (it == names.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    const std::wstring& n = it->second;
    if (*size < n.size() + 1) {
      *size = static_cast<DWORD>(n.size() + 1);
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    std::copy(n.begin(), n.end(), buf);
    buf[n.size()] = 0;
    *size = static_cast<DWORD>(n.size());
    return TRUE;
  };
}

TEST(HostName, TheDNSNameNotTheNetBIOSName) {
  const std::wstring longName =
      L"port\u00e1til-de-recepci\u00f3n-planta-segunda-oficina-central-de-la-empresa";
  struct tc {
    const char* what;
    std::map<COMPUTER_NAME_FORMAT, std::wstring> names;
    std::string want;
  };
  const tc cases[] = {
      {"both",
       {{ComputerNameDnsHostname, L"Portatil-Ana"}, {ComputerNameNetBIOS, L"PORTATIL-ANA"}},
       "Portatil-Ana"},
      {"longer than 15 and than the first buffer",
       {{ComputerNameDnsHostname, longName}, {ComputerNameNetBIOS, L"PORT\u00c1TIL-DE-REC"}},
       "port\xC3\xA1til-de-recepci\xC3\xB3n-planta-segunda-oficina-central-de-la-empresa"},
      {"no DNS name", {{ComputerNameNetBIOS, L"PC-RECEPCION"}}, "PC-RECEPCION"},
      {"no name at all", {}, ""},
  };
  for (const tc& c : cases) {
    int calls = 0;
    EXPECT_EQ(HostNameFrom(computer(c.names, &calls)), c.want) << c.what;
    EXPECT_LE(calls, 3) << c.what;
  }
}

TEST(HostName, ThisComputersHostName) {
  // Winsock's host name is the DNS host name of the computer (under Wine the Linux host name).
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  char buf[256] = {};
  ASSERT_EQ(gethostname(buf, sizeof buf), 0);
  WSACleanup();
  EXPECT_EQ(hostName(), std::string(buf));
}

}  // namespace
}  // namespace qd::agent
