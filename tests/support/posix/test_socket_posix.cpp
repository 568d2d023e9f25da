// The scripted server's sockets on POSIX.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/test_socket.h"

namespace qd::testing::sock {
namespace {

// Opens TCP sockets on the loopback interface, over IPv4 or IPv6, and moves bytes through them. A
// listener binds port 0 and hands back the port the kernel chose, which a test passes to
// ConnectLoopback. Failures to set up a listener or to poll throw, failed connects and accepts
// give kNoSocket, and failed transfers give 0. Handles are plain descriptors that the caller must
// close.
socklen_t loopback(bool ipv6, uint16_t port, sockaddr_storage& ss) {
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

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("test socket: ") + what + ": " + std::strerror(errno));
}

}  // namespace

Handle ListenLoopback(bool ipv6, uint16_t& port) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss;
  socklen_t len = loopback(ipv6, 0, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    // close() may overwrite errno, which fail() reads for its message.
    int err = errno;
    ::close(fd);
    errno = err;
    fail("bind/listen");
  }
  // getsockname has replaced the requested port 0 in ss with the real one.
  port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

Handle ConnectLoopback(bool ipv6, uint16_t port) {
  int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_storage ss;
  socklen_t len = loopback(ipv6, port, ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

Handle Accept(Handle listener) {
  int fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kNoSocket : fd;
}

// A hang-up or socket error also counts as readable; the Recv that follows then returns 0. An
// interrupted poll starts again with the full ms.
bool WaitReadable(Handle h, int ms) {
  pollfd p{static_cast<int>(h), POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) fail("poll");
  }
}

size_t Recv(Handle h, char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(static_cast<int>(h), buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // End of stream, an expired receive timeout and an error all come back as 0.
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
}

size_t Send(Handle h, const char* buf, size_t n) {
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and end the test process.
    // The count returned may be less than n.
    ssize_t r = ::send(static_cast<int>(h), buf, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
}

void SetRecvTimeout(Handle h, int ms) {
  // 1500 ms becomes 1 s and 500000 µs; 0 means no timeout.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(static_cast<int>(h), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void Close(Handle h) {
  if (h != kNoSocket) ::close(static_cast<int>(h));
}

}  // namespace qd::testing::sock
