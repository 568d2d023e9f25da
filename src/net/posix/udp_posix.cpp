// POSIX UDP sockets: a non-blocking socket and a self-pipe; reads poll both, so a new read
// deadline or Close wakes them at once.
#include <cerrno>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/net.h"
#include "net/udp.h"
#include "net/udp_platform.h"

namespace qd::net {

namespace {

core::Error sysError(std::string_view what, int err) {
  return core::Errorf("{}: {}", what, std::strerror(err));
}

// Keeps the flags already set and adds O_NONBLOCK, then marks the descriptor close-on-exec so that
// a program started later does not inherit it. On false, errno is still that of the fcntl that
// failed, and Listen reports it.
bool setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL, 0);
  return fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

core::Result<std::vector<std::array<uint8_t, 4>>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return core::Fail(sysError("net: getifaddrs", errno));
  std::vector<std::array<uint8_t, 4>> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An entry may carry no address at all, so the null test must come before sa_family is read.
    // An interface with several IPv4 addresses has an entry for each, and loopback counts while it
    // is up.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    out.push_back(ip);
  }
  ::freeifaddrs(list);
  return out;
}

// wake[0] is the end that reads poll, wake[1] the end that kick writes. -1 marks a descriptor that
// is not open, so Listen can return at any failed step and the destructor closes just what was
// opened.
struct UDPConn::Impl final : udpState {
  int fd = -1;
  int wake[2] = {-1, -1};
  UDPAddr local;

  ~Impl() override {
    for (int f : {fd, wake[0], wake[1]}) {
      if (f >= 0) ::close(f);
    }
  }
  void releaseSocket() override {
    ::close(fd);
    // Keeps the destructor from closing the same number again, which may belong to another
    // descriptor by then.
    fd = -1;
  }
  // The byte stays in the pipe until drained, so a kick that lands just before poll still wakes
  // it. A failed write on a full pipe loses nothing: the bytes already there keep it readable.
  void kick() {
    uint8_t b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake[1], &b, 1);
  }
  // Ends because the pipe is non-blocking: an empty one makes read return -1. Several kicks are
  // taken as one wake-up.
  void drain() {
    uint8_t buf[64];
    while (::read(wake[0], buf, sizeof buf) > 0) {
    }
  }
};

UDPConn::UDPConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UDPConn::~UDPConn() = default;

core::Result<std::unique_ptr<UDPConn>> UDPConn::Listen(const UDPAddr& local) {
  auto impl = std::make_unique<Impl>();
  if (::pipe(impl->wake) != 0) return core::Fail(sysError("net: pipe", errno));
  impl->fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (impl->fd < 0) return core::Fail(sysError("net: socket", errno));
  if (!setNonBlocking(impl->fd) || !setNonBlocking(impl->wake[0]) || !setNonBlocking(impl->wake[1])) {
    return core::Fail(sysError("net: fcntl", errno));
  }
  sockaddr_in sa = toSockaddr(local);
  if (::bind(impl->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return core::Fail(sysError(fmt::format("listen udp {}", local.String()), errno));
  }
  socklen_t len = sizeof sa;
  // With port 0 the system picks the port in bind, so the address is read back for LocalAddr.
  if (::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return core::Fail(sysError("net: getsockname", errno));
  }
  impl->local = fromSockaddr(sa);
  return std::unique_ptr<UDPConn>(new UDPConn(std::move(impl)));
}

core::Result<size_t> UDPConn::ReadFrom(std::span<uint8_t> buf, UDPAddr& from) {
  udpState::Use use(*impl_);
  if (!use) return core::Fail(ErrClosed);
  for (;;) {
    bool closed = false;
    // Read again on each pass, since a kick may mean a new deadline or a close. A passed deadline
    // wins even over a datagram already queued.
    auto deadline = impl_->readDeadline(closed);
    if (closed) return core::Fail(ErrClosed);
    if (deadline && core::SteadyClock::now() >= *deadline) return core::Fail(ErrTimeout);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ssize_t n = ::recvfrom(impl_->fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
    // Zero is an empty datagram, not an end of stream. One longer than buf is cut to fit and its
    // rest is lost.
    if (n >= 0) {
      from = fromSockaddr(sa);
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // An ICMP error reported for an earlier send is not the socket failing.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return core::Fail(sysError("read udp", errno));
    }
    pollfd fds[2] = {{impl_->fd, POLLIN, 0}, {impl_->wake[0], POLLIN, 0}};
    // A poll that times out needs no branch: the next pass finds the deadline passed and returns
    // ErrTimeout.
    int rc = ::poll(fds, 2, pollTimeoutMs(deadline));
    if (rc < 0 && errno != EINTR) return core::Fail(sysError("poll", errno));
    // An undrained byte would make every later poll return at once and the loop spin. The state is
    // read again after the drain, so a later kick leaves a fresh byte for the next poll.
    if (fds[1].revents != 0) impl_->drain();
  }
}

core::Status UDPConn::WriteTo(std::span<const uint8_t> data, const UDPAddr& to) {
  udpState::Use use(*impl_);
  if (!use) return core::Fail(ErrClosed);
  sockaddr_in sa = toSockaddr(to);
  std::optional<core::TimePoint> giveUp;
  for (;;) {
    ssize_t n = ::sendto(impl_->fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return core::Fail(sysError(fmt::format("write udp {}", to.String()), errno));
    }
    // The send buffer is full: wait for room in short steps so that Close is noticed, and not
    // beyond kUDPWriteWait.
    if (Closed()) return core::Fail(ErrClosed);
    const core::TimePoint now = core::SteadyClock::now();
    // Set once, at the first full buffer, so retries do not extend the limit.
    if (!giveUp) giveUp = now + kUDPWriteWait;
    if (now >= *giveUp) return core::Fail(core::Wrapf(ErrTimeout, "write udp {}", to.String()));
    // The wake-up pipe is not polled here, so a close is noticed at the next step, about 50 ms
    // later at most. The result of poll is not needed, as the next sendto decides.
    pollfd fd{impl_->fd, POLLOUT, 0};
    ::poll(&fd, 1, 50);
  }
}

void UDPConn::SetReadDeadline(std::optional<core::TimePoint> t) {
  // Stored before the kick: a reader woken first could read the old deadline and go back to sleep
  // on it.
  impl_->setDeadline(t);
  impl_->kick();
}

void UDPConn::SetBuffers(int bytes) {
  udpState::Use use(*impl_);
  if (!use) return;
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

UDPAddr UDPConn::LocalAddr() const { return impl_->local; }

core::Status UDPConn::Close() {
  if (!impl_->close()) return core::Fail(ErrClosed);
  // The closed mark is already set, so the reader this wakes finds it and returns ErrClosed.
  impl_->kick();
  return {};
}

bool UDPConn::Closed() const { return impl_->isClosed(); }

}  // namespace qd::net
