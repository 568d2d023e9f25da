// A UDP socket on loopback for the server tests, on the project's own UDP socket: send to an
// address, receive with a bound wait.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "net/udp.h"
#include "stun/message.h"
#include "support/udp_peer.h"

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
  explicit UdpPeer(uint16_t serverPort) : sock_(qd::testing::loopbackSocket()), serverPort_(serverPort) {}

  uint16_t Port() const { return sock_->LocalAddr().Port; }

  void Send(const Bytes& b) { SendTo(serverPort_, b); }
  void SendTo(uint16_t port, const Bytes& b) {
    auto s = sock_->WriteTo(b, net::UDPAddr{{127, 0, 0, 1}, port});
    EXPECT_TRUE(s) << s.error().Message();
  }

  // The next datagram, or none when the time passed.
  std::optional<Datagram> Recv(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    sock_->SetReadDeadline(core::SteadyClock::now() + limit);
    Datagram d;
    d.data.resize(65536);
    net::UDPAddr from;
    auto n = sock_->ReadFrom(d.data, from);
    if (!n) return std::nullopt;
    d.data.resize(*n);
    d.fromPort = from.Port;
    return d;
  }

  // Sends and returns the first answer.
  std::optional<Datagram> Ask(const Bytes& b, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    Send(b);
    return Recv(limit);
  }

  // A STUN round trip: sends a fresh Binding Request to the server and checks that the next
  // datagram is its Binding Success, from the server's port; the address the server saw goes to
  // *mapped when given.
  void AskStun(stun::Addr* mapped = nullptr) {
    auto tx = stun::NewTxID();
    ASSERT_TRUE(tx);
    auto req = stun::BuildBindingRequest(*tx);
    auto answer = Ask(Bytes(req.begin(), req.end()));
    ASSERT_TRUE(answer) << "no STUN answer";
    EXPECT_EQ(answer->fromPort, serverPort_);
    auto parsed = stun::ParseBindingSuccess(answer->data);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(parsed->tx, *tx);
    if (mapped) *mapped = parsed->mapped;
  }

 private:
  std::unique_ptr<net::UDPConn> sock_;
  uint16_t serverPort_;
};

}  // namespace qd::server::testing
