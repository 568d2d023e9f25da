// Winsock helpers shared by the TCP and UDP sockets.
#pragma once

#include <winsock2.h>

#include <string_view>

#include "core/error.h"

namespace qd::net {

// Calls WSAStartup once per process.
void startWinsock();
// "what: <system text of err>".
core::Error wsaError(std::string_view what, int err);
// A UDP socket on 127.0.0.1 connected to itself: a byte sent to it makes it readable.
SOCKET makeWakeSocket();

}  // namespace qd::net
