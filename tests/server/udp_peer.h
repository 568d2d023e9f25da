// A UDP socket on loopback for the server tests: send to an address, receive with a bound wait.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qd::server::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class UdpPeer {
 public:
  struct Datagram {
    Bytes data;
    uint16_t fromPort = 0;
  };

  // Bound to 127.0.0.1 on a free port; sends to 127.0.0.1:serverPort by default.
  explicit UdpPeer(uint16_t serverPort) : serverPort_(serverPort) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(fd_, 0);
    sockaddr_in a = addr(0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t Port() const { return port_; }

  void Send(const Bytes& b) { SendTo(serverPort_, b); }
  void SendTo(uint16_t port, const Bytes& b) {
    sockaddr_in a = addr(port);
    ssize_t n = ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_EQ(n, static_cast<ssize_t>(b.size()));
  }

  // The next datagram, or none when the time passed.
  std::optional<Datagram> Recv(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    Datagram d;
    d.data.resize(65536);
    sockaddr_in from{};
    socklen_t n = sizeof from;
    ssize_t got =
        ::recvfrom(fd_, d.data.data(), d.data.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got < 0) return std::nullopt;
    d.data.resize(static_cast<size_t>(got));
    d.fromPort = ntohs(from.sin_port);
    return d;
  }

  // Sends and returns the first answer.
  std::optional<Datagram> Ask(const Bytes& b,
                              std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    Send(b);
    return Recv(limit);
  }

 private:
  static sockaddr_in addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  uint16_t serverPort_;
};

}  // namespace qd::server::testing
