// POSIX sockets: non-blocking TCP with a self-pipe as the wake-up; every wait polls both.
#include <cerrno>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/net.h"
#include "net/socket.h"

namespace qd::net {

const core::Error errWouldBlock{"operación pendiente"};

namespace {

// About 25 ms at 10 Mbit/s; bytes in flight are not counted, so throughput does not suffer.
constexpr int kUnsentLimit = 32 * 1024;

core::Error sysError(std::string_view what, int err) {
  return core::Errorf("{}: {}", what, std::strerror(err));
}

std::string addrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  } else {
    auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
    port = ntohs(in4->sin_port);
  }
  return JoinHostPort(host, std::to_string(port));
}

bool setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL, 0);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

core::Result<std::vector<Endpoint>> resolveBlocking(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return core::Fail(core::Errorf("net: no se pudo resolver {}: {}", host, ::gai_strerror(rc)));
  }
  std::vector<Endpoint> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    auto* b = reinterpret_cast<const uint8_t*>(ai->ai_addr);
    out.push_back({std::vector<uint8_t>(b, b + ai->ai_addrlen), addrText(ai->ai_addr)});
  }
  ::freeaddrinfo(res);
  if (out.empty()) return core::Fail(core::Errorf("net: {} no tiene direcciones", host));
  return out;
}

struct Socket::Impl {
  int fd = -1;
  int wake[2] = {-1, -1};
  std::string remote;
  mutable std::mutex mu;  // guards interrupted
  bool interrupted = false;

  ~Impl() {
    for (int f : {fd, wake[0], wake[1]}) {
      if (f >= 0) ::close(f);
    }
  }
};

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::~Socket() = default;

core::Result<std::unique_ptr<Socket>> Socket::StartConnect(const Endpoint& ep) {
  auto impl = std::make_unique<Impl>();
  auto* sa = reinterpret_cast<const sockaddr*>(ep.raw.data());
  impl->remote = ep.text;
  if (::pipe(impl->wake) != 0) return core::Fail(sysError("net: pipe", errno));
  impl->fd = ::socket(sa->sa_family, SOCK_STREAM, IPPROTO_TCP);
  if (impl->fd < 0) return core::Fail(sysError("net: socket", errno));
  if (!setNonBlocking(impl->fd) || !setNonBlocking(impl->wake[0]) || !setNonBlocking(impl->wake[1])) {
    return core::Fail(sysError("net: fcntl", errno));
  }
  int one = 1;
  ::setsockopt(impl->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Bytes the system holds unsent for us: beyond it a send waits, so that what queues behind a
  // slow link waits in the program, where urgent data may still go ahead of it.
  int unsent = kUnsentLimit;
  ::setsockopt(impl->fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  if (::connect(impl->fd, sa, static_cast<socklen_t>(ep.raw.size())) != 0 && errno != EINPROGRESS) {
    return core::Fail(sysError("connect", errno));
  }
  return std::unique_ptr<Socket>(new Socket(std::move(impl)));
}

core::Status Socket::FinishConnect(std::optional<core::TimePoint> deadline) {
  if (auto w = Wait(true, deadline); !w) return w;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(impl_->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return core::Fail(sysError("connect", err));
  return {};
}

core::Result<size_t> Socket::RecvSome(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(impl_->fd, buf.data(), buf.size(), 0);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return core::Fail(ErrEOF);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return core::Fail(errWouldBlock);
    if (Interrupted()) return core::Fail(ErrClosed);
    return core::Fail(sysError("read", errno));
  }
}

core::Result<size_t> Socket::SendSome(std::span<const uint8_t> data) {
  for (;;) {
    ssize_t n = ::send(impl_->fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return core::Fail(errWouldBlock);
    if (Interrupted()) return core::Fail(ErrClosed);
    return core::Fail(sysError("write", errno));
  }
}

core::Status Socket::Wait(bool forWrite, std::optional<core::TimePoint> deadline) {
  for (;;) {
    if (Interrupted()) return core::Fail(ErrClosed);
    int timeoutMs = -1;
    if (deadline) {
      auto left = *deadline - core::SteadyClock::now();
      if (left <= core::Duration::zero()) return core::Fail(ErrTimeout);
      // Round up so that the wait never ends just before the deadline.
      timeoutMs = static_cast<int>(std::min<int64_t>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    pollfd fds[2] = {{impl_->fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
                     {impl_->wake[0], POLLIN, 0}};
    int rc = ::poll(fds, 2, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return core::Fail(sysError("poll", errno));
    }
    if (fds[1].revents != 0) return core::Fail(ErrClosed);
    if (fds[0].revents != 0) return {};  // ready, or an error the next call reports
  }
}

bool Socket::Interrupt() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->interrupted) return false;
    impl_->interrupted = true;
  }
  uint8_t b = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->wake[1], &b, 1);
  // Only the sending side: a TCP socket shut for reading answers data that is still arriving
  // with a reset, which can destroy the close frame just sent before the peer reads it.
  ::shutdown(impl_->fd, SHUT_WR);
  return true;
}

bool Socket::Interrupted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->interrupted;
}

std::string Socket::RemoteAddr() const { return impl_->remote; }

}  // namespace qd::net
