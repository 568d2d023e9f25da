// What the UDP sockets of every platform share.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "net/udp.h"

namespace qd::net {

// What a UDP socket keeps alike on every platform: whether it is closed, how many calls are
// inside it (the last one out of a closed socket releases the descriptor, so that a thread
// still inside a call never meets a reused one), and the read deadline. One mutex guards it;
// releaseSocket runs under it, exactly once.
class udpState {
 public:
  virtual ~udpState() = default;

  // Counts a call in; false once closed.
  bool enter() {
    std::lock_guard lock(mu);
    if (closed) return false;
    ++users;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu);
    if (--users == 0 && closed) releaseSocket();
  }
  // False when it was closed before.
  bool close() {
    std::lock_guard lock(mu);
    if (closed) return false;
    closed = true;
    if (users == 0) releaseSocket();
    return true;
  }
  bool isClosed() {
    std::lock_guard lock(mu);
    return closed;
  }
  void setDeadline(std::optional<core::TimePoint> t) {
    std::lock_guard lock(mu);
    deadline = t;
  }
  // The deadline of a read, or none with closed set when the socket was closed.
  std::optional<core::TimePoint> readDeadline(bool& wasClosed) {
    std::lock_guard lock(mu);
    wasClosed = closed;
    return deadline;
  }

  // Counts a call in and out for its whole scope.
  class Use {
   public:
    explicit Use(udpState& s) : s_(s), ok_(s.enter()) {}
    ~Use() {
      if (ok_) s_.leave();
    }
    explicit operator bool() const { return ok_; }

   private:
    udpState& s_;
    bool ok_;
  };

 protected:
  virtual void releaseSocket() = 0;

 private:
  std::mutex mu;
  bool closed = false;
  int users = 0;
  std::optional<core::TimePoint> deadline;
};

// An IPv4 address as the socket calls take it, and back.
inline sockaddr_in toSockaddr(const UDPAddr& a) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, a.IP.data(), 4);
  sa.sin_port = htons(a.Port);
  return sa;
}

inline UDPAddr fromSockaddr(const sockaddr_in& sa) {
  UDPAddr a;
  std::memcpy(a.IP.data(), &sa.sin_addr, 4);
  a.Port = ntohs(sa.sin_port);
  return a;
}

// Milliseconds for poll() until the deadline (-1: none; rounded up, so a wait never ends just
// before it).
inline int pollTimeoutMs(std::optional<core::TimePoint> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - core::SteadyClock::now();
  if (left <= core::Duration::zero()) return 0;
  return static_cast<int>(
      std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 1 << 30));
}

}  // namespace qd::net
