// Test support: the few socket calls the scripted server makes, on the platform's API (posix/
// and win/). Failures of set-up calls throw std::runtime_error, as the test helpers do.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qd::testing::sock {

// A descriptor on POSIX, a SOCKET on Windows.
using Handle = std::intptr_t;
inline constexpr Handle kNoSocket = -1;

// A TCP socket listening on 127.0.0.1 (or ::1); port receives the port it was given.
Handle ListenLoopback(bool ipv6, uint16_t& port);
// A connection to the loopback listener on port (used to wake the accepting thread).
Handle ConnectLoopback(bool ipv6, uint16_t port);
// The next connection of a listener; kNoSocket when accepting failed.
Handle Accept(Handle listener);
// Whether h becomes readable (or at its end) within ms milliseconds (-1: no limit).
bool WaitReadable(Handle h, int ms);
// One receive: bytes read, 0 at the end of the stream or on an error.
size_t Recv(Handle h, char* buf, size_t n);
// One send: bytes sent, 0 on an error (never a signal when the peer is gone).
size_t Send(Handle h, const char* buf, size_t n);
// Bounds the blocking receives of h (those OpenSSL makes during a handshake).
void SetRecvTimeout(Handle h, int ms);
void Close(Handle h);

}  // namespace qd::testing::sock
