// A scripted UDP endpoint on loopback for tests: a thread hands every datagram it receives to a
// handler, which may answer through the endpoint's socket. Built on the project's own UDP
// socket, so it runs wherever the code under test runs.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <thread>

#include "net/udp.h"

namespace qd::testing {

class UDPPeer {
 public:
  using Handler = std::function<void(net::UDPConn& sock, std::span<const uint8_t> data, const net::UDPAddr& from)>;

  explicit UDPPeer(Handler h) {
    auto c = net::UDPConn::Listen(net::UDPAddr{{127, 0, 0, 1}, 0});
    if (!c) std::abort();
    sock_ = std::move(*c);
    thread_ = std::jthread([this, h = std::move(h)] {
      std::array<uint8_t, 2048> buf;
      for (;;) {
        net::UDPAddr from;
        auto n = sock_->ReadFrom(buf, from);
        if (!n) return;  // closed
        h(*sock_, std::span<const uint8_t>(buf.data(), *n), from);
      }
    });
  }
  ~UDPPeer() {
    sock_->Close();
    thread_.join();
  }
  net::UDPAddr Addr() const { return sock_->LocalAddr(); }
  net::UDPConn& Sock() { return *sock_; }

 private:
  std::unique_ptr<net::UDPConn> sock_;
  std::jthread thread_;
};

}  // namespace qd::testing
