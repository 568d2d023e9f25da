// Winsock UDP sockets: a non-blocking socket and a loopback wake-up socket; reads wait in
// WSAPoll on both, so a new read deadline or Close wakes them at once.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mswsock.h>

#include <cstring>
#include <mutex>

#include "net/net.h"
#include "net/udp.h"
#include "net/udp_platform.h"
#include "net/win/winsock.h"

namespace qd::net {

// Lists the IPv4 addresses of the adapters that are up, and implements a UDP connection over the
// two sockets that Impl owns: s carries the datagrams, wake only interrupts a waiting read.
// ReadFrom and WriteTo try the socket first and poll only after WSAEWOULDBLOCK, checking the state
// again on each pass. SetReadDeadline and Close change the state kept in udpState and then send a
// byte to wake, so a reader inside WSAPoll goes round its loop and sees the change. ReadFrom,
// WriteTo and SetBuffers enter through udpState::Use and give up when it refuses.
core::Result<std::vector<std::array<uint8_t, 4>>> InterfaceAddrs() {
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // rc starts as an overflow so that the loop runs at least once. A call that finds buf too small
  // writes the needed size into size, and the list may grow again before the next call, hence
  // several attempts.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return core::Fail(wsaError("net: GetAdaptersAddresses", static_cast<int>(rc)));
  std::vector<std::array<uint8_t, 4>> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa || sa->sa_family != AF_INET) continue;
      std::array<uint8_t, 4> ip;
      std::memcpy(ip.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
      out.push_back(ip);
    }
  }
  return out;
}

// INVALID_SOCKET marks a socket that is not open, so the destructor also suits a Listen that fails
// halfway.
struct UDPConn::Impl final : udpState {
  SOCKET s = INVALID_SOCKET;
  SOCKET wake = INVALID_SOCKET;
  UDPAddr local;

  ~Impl() override {
    if (s != INVALID_SOCKET) closesocket(s);
    if (wake != INVALID_SOCKET) closesocket(wake);
  }
  // Resetting s keeps the destructor from closing the same handle value twice. wake stays open
  // until destruction, so a later kick still has its socket.
  void releaseSocket() override {
    closesocket(s);
    s = INVALID_SOCKET;
  }
  // The byte stays queued until drain, so a kick sent before the reader reaches WSAPoll is not
  // lost.
  void kick() {
    char b = 1;
    send(wake, &b, 1, 0);
  }
  // A byte left in wake would make every later WSAPoll return at once and the read loop spin.
  void drain() {
    char buf[64];
    while (recv(wake, buf, sizeof buf, 0) > 0) {
    }
  }
};

UDPConn::UDPConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UDPConn::~UDPConn() = default;

core::Result<std::unique_ptr<UDPConn>> UDPConn::Listen(const UDPAddr& local) {
  startWinsock();
  auto impl = std::make_unique<Impl>();
  impl->wake = makeWakeSocket();
  if (impl->wake == INVALID_SOCKET) return core::Fail(wsaError("net: socket de aviso", WSAGetLastError()));
  impl->s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (impl->s == INVALID_SOCKET) return core::Fail(wsaError("net: socket", WSAGetLastError()));
  u_long on = 1;
  if (ioctlsocket(impl->s, FIONBIO, &on) != 0) return core::Fail(wsaError("net: ioctlsocket", WSAGetLastError()));
  // Without this, an ICMP "port unreachable" for an earlier send makes the next receive fail
  // with WSAECONNRESET.
  BOOL off = FALSE;
  DWORD ret = 0;
  // The result is ignored: if the option is not accepted, ReadFrom still skips WSAECONNRESET.
  WSAIoctl(impl->s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  sockaddr_in sa = toSockaddr(local);
  if (bind(impl->s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return core::Fail(wsaError(fmt::format("listen udp {}", local.String()), WSAGetLastError()));
  }
  // A local port of 0 lets the system choose one, so the address is read back after bind.
  int len = sizeof sa;
  if (getsockname(impl->s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return core::Fail(wsaError("net: getsockname", WSAGetLastError()));
  }
  impl->local = fromSockaddr(sa);
  return std::unique_ptr<UDPConn>(new UDPConn(std::move(impl)));
}

core::Result<size_t> UDPConn::ReadFrom(std::span<uint8_t> buf, UDPAddr& from) {
  udpState::Use use(*impl_);
  if (!use) return core::Fail(ErrClosed);
  for (;;) {
    bool closed = false;
    auto deadline = impl_->readDeadline(closed);
    if (closed) return core::Fail(ErrClosed);
    if (deadline && core::SteadyClock::now() >= *deadline) return core::Fail(ErrTimeout);
    sockaddr_in sa{};
    int len = sizeof sa;
    // recvfrom takes an int length, which a larger size_t would not fit.
    int want = static_cast<int>(std::min<size_t>(buf.size(), 1 << 30));
    int n = recvfrom(impl_->s, reinterpret_cast<char*>(buf.data()), want, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    // An empty datagram is valid and returns 0; it does not mean the end of anything.
    if (n >= 0) {
      from = fromSockaddr(sa);
      return static_cast<size_t>(n);
    }
    int err = WSAGetLastError();
    if (err == WSAEMSGSIZE) {  // a longer datagram: buf holds its first bytes, as on POSIX
      from = fromSockaddr(sa);
      return buf.size();
    }
    if (err == WSAECONNRESET || err == WSAENETRESET) continue;  // ICMP for an earlier send
    if (err != WSAEWOULDBLOCK) return core::Fail(wsaError("read udp", err));
    WSAPOLLFD fds[2] = {};
    fds[0].fd = impl_->s;
    fds[0].events = POLLRDNORM;
    fds[1].fd = impl_->wake;
    fds[1].events = POLLRDNORM;
    if (WSAPoll(fds, 2, pollTimeoutMs(deadline)) == SOCKET_ERROR) {
      return core::Fail(wsaError("WSAPoll", WSAGetLastError()));
    }
    // Draining comes before the deadline is read again: a kick that arrives after the drain leaves
    // its byte for the next poll.
    if (fds[1].revents != 0) impl_->drain();
  }
}

core::Status UDPConn::WriteTo(std::span<const uint8_t> data, const UDPAddr& to) {
  udpState::Use use(*impl_);
  if (!use) return core::Fail(ErrClosed);
  sockaddr_in sa = toSockaddr(to);
  std::optional<core::TimePoint> giveUp;
  for (;;) {
    int n = sendto(impl_->s, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                   reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (n != SOCKET_ERROR) return {};
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return core::Fail(wsaError(fmt::format("write udp {}", to.String()), err));
    // The send buffer is full: wait for room in short steps so that Close is noticed, and not
    // beyond kUDPWriteWait.
    if (Closed()) return core::Fail(ErrClosed);
    const core::TimePoint now = core::SteadyClock::now();
    // The limit counts from the first full buffer, not from the call, and stays fixed over the
    // retries.
    if (!giveUp) giveUp = now + kUDPWriteWait;
    if (now >= *giveUp) return core::Fail(core::Wrapf(ErrTimeout, "write udp {}", to.String()));
    WSAPOLLFD fd = {};
    fd.fd = impl_->s;
    fd.events = POLLWRNORM;
    // The result does not matter: after room, an error or 50 ms, sendto is tried again and
    // decides.
    WSAPoll(&fd, 1, 50);
  }
}

void UDPConn::SetReadDeadline(std::optional<core::TimePoint> t) {
  impl_->setDeadline(t);
  impl_->kick();
}

void UDPConn::SetBuffers(int bytes) {
  udpState::Use use(*impl_);
  if (!use) return;
  setsockopt(impl_->s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
  setsockopt(impl_->s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

UDPAddr UDPConn::LocalAddr() const { return impl_->local; }

core::Status UDPConn::Close() {
  // The state must change before the kick, or the woken reader would find nothing new and wait
  // again.
  if (!impl_->close()) return core::Fail(ErrClosed);
  impl_->kick();
  return {};
}

bool UDPConn::Closed() const { return impl_->isClosed(); }

}  // namespace qd::net
