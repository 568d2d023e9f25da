// The computer's name as the technician knows it: the DNS host name (its letter case and full
// length kept), not the NetBIOS name (upper case, cut at 15 characters). Over the one call
// GetComputerNameExW (a seam: tests replay its documented answers).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace qd::agent {

using computerNameCall = std::function<BOOL(COMPUTER_NAME_FORMAT, wchar_t*, DWORD*)>;

// The DNS host name in UTF-8; the NetBIOS name when the system has no DNS name to give; empty
// when neither can be read.
std::string HostNameFrom(const computerNameCall& call);

}  // namespace qd::agent
