// The scripted server's sockets on Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "support/test_socket.h"

namespace qd::testing::sock {
namespace {

// Implements the test socket calls on Winsock, carrying each SOCKET as a Handle and turning
// INVALID_SOCKET into kNoSocket. Listening and connecting start Winsock first; the other calls
// work on handles that came from those and rely on it. Set-up and polling failures throw, while a
// failed connect, accept, send or receive shows in the return value.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  });
}

// Fills ss and returns the address length that bind and connect expect for the family. Port 0 lets
// the system pick one.
int loopback(bool ipv6, uint16_t port, sockaddr_storage& ss) {
  ss = {};
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(port);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a->sin_port = htons(port);
  return sizeof *a;
}

// Reads the last error, so call it before another Winsock call can replace it.
[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("test socket: ") + what + ": error " +
                           std::to_string(WSAGetLastError()));
}

SOCKET raw(Handle h) { return static_cast<SOCKET>(h); }

}  // namespace

Handle ListenLoopback(bool ipv6, uint16_t& port) {
  startWinsock();
  SOCKET s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) fail("socket");
  // Another program may never take over the port while this one listens.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  sockaddr_storage ss;
  int len = loopback(ipv6, 0, ss);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s, 16) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // closesocket may overwrite the error, so it is saved and put back for fail to report.
    int err = WSAGetLastError();
    ::closesocket(s);
    WSASetLastError(err);
    fail("bind/listen");
  }
  // getsockname has replaced the requested 0 in ss with the port actually given.
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return static_cast<Handle>(s);
}

Handle ConnectLoopback(bool ipv6, uint16_t port) {
  startWinsock();
  SOCKET s = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Returned, not thrown: ScriptServer's destructor calls this and can manage without the
  // connection.
  if (s == INVALID_SOCKET) return kNoSocket;
  sockaddr_storage ss;
  int len = loopback(ipv6, port, ss);
  if (::connect(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  return static_cast<Handle>(s);
}

Handle Accept(Handle listener) {
  SOCKET s = ::accept(raw(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Handle>(s);
}

bool WaitReadable(Handle h, int ms) {
  WSAPOLLFD p{raw(h), POLLRDNORM, 0};
  int rc = ::WSAPoll(&p, 1, ms);
  if (rc < 0) fail("WSAPoll");
  // A closed or reset connection counts as ready too, so that the next receive can report it.
  return rc > 0;
}

size_t Recv(Handle h, char* buf, size_t n) {
  int r = ::recv(raw(h), buf, static_cast<int>(n > 1 << 30 ? 1 << 30 : n), 0);
  return r > 0 ? static_cast<size_t>(r) : 0;
}

size_t Send(Handle h, const char* buf, size_t n) {
  // The length is an int, so at most 1 GiB goes out per call; ServerConn::Write loops over the
  // rest.
  int r = ::send(raw(h), buf, static_cast<int>(n > 1 << 30 ? 1 << 30 : n), 0);
  return r > 0 ? static_cast<size_t>(r) : 0;
}

void SetRecvTimeout(Handle h, int ms) {
  // Winsock takes this timeout as a DWORD of milliseconds, not as a timeval.
  DWORD v = static_cast<DWORD>(ms);
  ::setsockopt(raw(h), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&v), sizeof v);
}

void Close(Handle h) {
  if (h != kNoSocket) ::closesocket(raw(h));
}

}  // namespace qd::testing::sock
