// Winsock sockets: non-blocking TCP with a loopback UDP socket as the wake-up; every wait
// polls both with WSAPoll, except the connect's, which uses select.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "core/win/system_win.h"
#include "net/connect_wait.h"
#include "net/net.h"
#include "net/socket.h"
#include "net/win/winsock.h"

namespace qd::net {

// Resolves names, connects and moves bytes over non-blocking TCP sockets. A connection starts in
// StartConnect and is settled by FinishConnect; after that RecvSome and SendSome try once and
// report errWouldBlock when the socket is not ready, which is the cue to call Wait and try again.
// Each socket is paired with a wake socket, and Interrupt sets a flag and makes that socket
// readable, so a thread blocked in a wait returns. The flag is permanent: an interrupted socket
// cannot be used for waiting again.
const core::Error errWouldBlock{"operación pendiente"};

// Must run before the first Winsock call. call_once also holds back a second thread until the
// first has finished the start-up, so neither goes on too early.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Takes the code as an argument because getaddrinfo returns its error directly, while the socket
// calls leave theirs in WSAGetLastError, which a later call may overwrite.
core::Error wsaError(std::string_view what, int err) {
  // The wide text, converted: the narrow one comes in the ANSI code page, which before Windows 10
  // 1903 is not UTF-8 whatever the manifest says, and accented texts would be invalid UTF-8.
  return core::Errorf("{}: {}", what, core::win::SystemErrorText(static_cast<DWORD>(err)));
}

namespace {

// Reads whatever is not AF_INET6 as IPv4, so the caller must filter out other families first, as
// resolveBlocking does.
std::string addrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  } else {
    auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in4->sin_addr, host, sizeof host);
    port = ntohs(in4->sin_port);
  }
  return JoinHostPort(host, std::to_string(port));
}

bool setNonBlocking(SOCKET s) {
  u_long on = 1;
  return ioctlsocket(s, FIONBIO, &on) == 0;
}

}  // namespace

// A UDP socket connected to itself: a byte sent on it arrives on it and makes it readable, which
// select and WSAPoll can wait for next to the TCP socket. Winsock must already be started.
SOCKET makeWakeSocket() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return s;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // The order matters: bind with port 0 lets the system choose a port, getsockname writes that
  // port into a, and connect then aims the socket at its own address. Being connected, it also
  // takes no datagrams from other senders.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !setNonBlocking(s)) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

core::Result<std::vector<Endpoint>> resolveBlocking(const std::string& host,
                                                    const std::string& port) {
  startWinsock();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo could list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return core::Fail(wsaError(fmt::format("net: no se pudo resolver {}", host), rc));
  std::vector<Endpoint> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    auto* b = reinterpret_cast<const uint8_t*>(ai->ai_addr);
    // The address bytes are copied because freeaddrinfo releases the list they sit in.
    out.push_back({std::vector<uint8_t>(b, b + ai->ai_addrlen), addrText(ai->ai_addr)});
  }
  freeaddrinfo(res);
  if (out.empty()) return core::Fail(core::Errorf("net: {} no tiene direcciones", host));
  return out;
}

// Owns both handles, so an early return from StartConnect closes whatever was opened up to then.
struct Socket::Impl {
  SOCKET s = INVALID_SOCKET;
  SOCKET wake = INVALID_SOCKET;
  std::string remote;
  mutable std::mutex mu;  // guards interrupted
  bool interrupted = false;

  ~Impl() {
    if (s != INVALID_SOCKET) closesocket(s);
    if (wake != INVALID_SOCKET) closesocket(wake);
  }
};

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::~Socket() = default;

// Returns with the connection usually still pending; FinishConnect must succeed before data is
// sent or received.
core::Result<std::unique_ptr<Socket>> Socket::StartConnect(const Endpoint& ep) {
  startWinsock();
  auto impl = std::make_unique<Impl>();
  auto* sa = reinterpret_cast<const sockaddr*>(ep.raw.data());
  impl->remote = ep.text;
  impl->wake = makeWakeSocket();
  if (impl->wake == INVALID_SOCKET)
    return core::Fail(wsaError("net: socket de aviso", WSAGetLastError()));
  impl->s =
      WSASocketW(sa->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (impl->s == INVALID_SOCKET) return core::Fail(wsaError("net: socket", WSAGetLastError()));
  // Has to come before connect, which would otherwise block until the handshake ends and could not
  // be interrupted.
  if (!setNonBlocking(impl->s)) return core::Fail(wsaError("net: ioctlsocket", WSAGetLastError()));
  BOOL one = TRUE;
  // Sends small writes at once instead of holding them back to merge with later ones.
  setsockopt(impl->s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  if (connect(impl->s, sa, static_cast<int>(ep.raw.size())) != 0) {
    int err = WSAGetLastError();
    // WSAEWOULDBLOCK is the normal answer here: the connect goes on in the background.
    if (err != WSAEWOULDBLOCK) return core::Fail(wsaError("connect", err));
  }
  return std::unique_ptr<Socket>(new Socket(std::move(impl)));
}

// Not WSAPoll: Windows releases before 10 version 2004 never report a refused connect to it.
// select reports the failure in the exception set, and SO_ERROR is read after every look of at
// most kConnectCheckPeriod in case neither says anything.
core::Status Socket::FinishConnect(std::optional<core::TimePoint> deadline) {
  for (;;) {
    ConnectProbe p;
    std::optional<core::Duration> left;
    if (deadline) left = *deadline - core::SteadyClock::now();
    p.deadlinePassed = left && *left <= core::Duration::zero();
    p.woken = Interrupted();
    // With the time up or an interrupt pending the look is skipped, but SO_ERROR is still read
    // below, so JudgeConnect gets that too.
    if (!p.deadlinePassed && !p.woken) {
      auto ms = ConnectLookTimeout(left).count();
      fd_set readable, writable, excepted;
      // The sets are rebuilt on every pass because select overwrites them with its results.
      FD_ZERO(&readable);
      FD_ZERO(&writable);
      FD_ZERO(&excepted);
      FD_SET(impl_->wake, &readable);
      FD_SET(impl_->s, &writable);
      FD_SET(impl_->s, &excepted);
      // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
      timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000) * 1000};
      // Winsock ignores the first argument, so 0 will do.
      if (select(0, &readable, &writable, &excepted, &tv) == SOCKET_ERROR) {
        return core::Fail(wsaError("select", WSAGetLastError()));
      }
      p.woken = FD_ISSET(impl_->wake, &readable) != 0;
      p.writable = FD_ISSET(impl_->s, &writable) != 0;
      p.excepted = FD_ISSET(impl_->s, &excepted) != 0;
    }
    int len = sizeof p.soError;
    if (getsockopt(impl_->s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&p.soError), &len) !=
        0) {
      // When the query itself fails, its error stands in for the connect's.
      p.soError = WSAGetLastError();
    }
    switch (JudgeConnect(p)) {
      case ConnectVerdict::kConnected:
        return {};
      case ConnectVerdict::kFailed:
        // The exception set without a recorded error still means the connect failed.
        return core::Fail(wsaError("connect", p.soError != 0 ? p.soError : WSAECONNREFUSED));
      case ConnectVerdict::kInterrupted:
        return core::Fail(ErrClosed);
      case ConnectVerdict::kTimedOut:
        return core::Fail(ErrTimeout);
      case ConnectVerdict::kWaitMore:
        break;
    }
  }
}

core::Result<size_t> Socket::RecvSome(std::span<uint8_t> buf) {
  // recv takes an int length, so a larger buffer is filled at most 1 GiB at a time.
  int want = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
  int n = recv(impl_->s, reinterpret_cast<char*>(buf.data()), want, 0);
  if (n > 0) return static_cast<size_t>(n);
  if (n == 0) return core::Fail(ErrEOF);
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return core::Fail(errWouldBlock);
  // A failure after Interrupt is reported as ErrClosed, not as a system error.
  if (Interrupted()) return core::Fail(ErrClosed);
  return core::Fail(wsaError("read", err));
}

core::Result<size_t> Socket::SendSome(std::span<const uint8_t> data) {
  int want = static_cast<int>(std::min<size_t>(data.size(), 1 << 30));
  int n = send(impl_->s, reinterpret_cast<const char*>(data.data()), want, 0);
  // May be less than data holds; the caller has to send the rest itself.
  if (n >= 0) return static_cast<size_t>(n);
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK) return core::Fail(errWouldBlock);
  if (Interrupted()) return core::Fail(ErrClosed);
  return core::Fail(wsaError("write", err));
}

core::Status Socket::Wait(bool forWrite, std::optional<core::TimePoint> deadline) {
  for (;;) {
    if (Interrupted()) return core::Fail(ErrClosed);
    INT timeoutMs = -1;
    if (deadline) {
      auto left = *deadline - core::SteadyClock::now();
      if (left <= core::Duration::zero()) return core::Fail(ErrTimeout);
      // Rounded up so that 0.3 ms left waits 1 ms instead of spinning on 0. The cap keeps the
      // value within an INT; a longer wait just goes round the loop again.
      timeoutMs = static_cast<INT>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
    }
    WSAPOLLFD fds[2] = {};
    fds[0].fd = impl_->s;
    fds[0].events = forWrite ? POLLWRNORM : POLLRDNORM;
    fds[1].fd = impl_->wake;
    fds[1].events = POLLRDNORM;
    int rc = WSAPoll(fds, 2, timeoutMs);
    if (rc == SOCKET_ERROR) return core::Fail(wsaError("WSAPoll", WSAGetLastError()));
    // Looked at before the TCP socket, so an interrupt wins when both are ready. A timeout leaves
    // both empty, and the next pass returns ErrTimeout once the deadline is reached.
    if (fds[1].revents != 0) return core::Fail(ErrClosed);
    if (fds[0].revents != 0) return {};  // ready, or an error the next call reports
  }
}

bool Socket::Interrupt() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->interrupted) return false;
    // Set before the wake-up is sent, so a thread it wakes already finds the flag.
    impl_->interrupted = true;
  }
  char b = 1;
  // The byte is never read, so the wake socket stays readable and one send serves every waiter,
  // including one that had checked the flag but not yet begun to poll.
  send(impl_->wake, &b, 1, 0);
  // Only the sending side: a socket shut for receiving answers arriving data with a reset,
  // which can destroy the close frame just sent before the peer reads it.
  shutdown(impl_->s, SD_SEND);
  return true;
}

bool Socket::Interrupted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->interrupted;
}

std::string Socket::RemoteAddr() const { return impl_->remote; }

}  // namespace qd::net
