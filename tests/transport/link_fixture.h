// Two ends of a peer link in one test process: a signalling pipe between them, a session record
// for each role, and a scripted middle box (a UDP forwarder that can record, hold back, drop and
// inject) through which both ends can be made to reach each other.
#pragma once

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "core/chan.h"
#include "core/encoding.h"
#include "support/udp_peer.h"
#include "transport/establish.h"

namespace qd::transport::testlink {

using namespace std::chrono_literals;

// Signal payloads between the two ends, in order, as the signalling server would carry them.
class PipeSignaler final : public Signaler {
 public:
  PipeSignaler(core::Chan<std::string> in, core::Chan<std::string> out) : in_(in), out_(out) {}
  core::Status SendSignal(std::string_view json) override { return out_.Send(std::string(json)); }
  core::Result<std::string> RecvSignal(const core::Context& ctx) override { return in_.Recv(ctx); }
  core::Chan<std::string> in_, out_;
};

struct SignalPipe {
  core::Chan<std::string> toAgent{64}, toTech{64};
  PipeSignaler agent{toAgent, toTech}, tech{toTech, toAgent};
};

inline protocol::SessionInfo session(const std::string& role, std::string relayAddr = "") {
  static const std::string key = core::HexEncode(std::vector<uint8_t>(32, 0x5a));
  return {.SessionID = "sesion-de-prueba", .Role = role, .PeerName = "otro", .PunchKey = key,
          .STUNServers = {}, .Relay = {relayAddr, role == "client" ? "tok-agente" : "tok-tecnico"}};
}

inline std::unique_ptr<net::UDPConn> loopbackSocket() {
  auto c = net::UDPConn::Listen(net::UDPAddr{{127, 0, 0, 1}, 0});
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

// Forwards between ends a and b (their socket addresses), recording what a sends.
class Middle {
 public:
  Middle()
      : peer_([this](net::UDPConn& s, std::span<const uint8_t> d, const net::UDPAddr& from) {
          std::optional<net::UDPAddr> to;
          {
            std::lock_guard lock(mu_);
            if (from == a_) {
              fromA_.emplace_back(d.begin(), d.end());
              if (!holdFromA_) to = b_;
            } else if (from == b_ && !dropFromB_) {
              to = a_;
            }
          }
          if (to) (void)s.WriteTo(d, *to);
        }) {}
  void Connect(net::UDPAddr a, net::UDPAddr b) {
    std::lock_guard lock(mu_);
    a_ = a;
    b_ = b;
  }
  net::UDPAddr Addr() const { return peer_.Addr(); }
  void DropFromB(bool v) {
    std::lock_guard lock(mu_);
    dropFromB_ = v;
  }
  void HoldFromA(bool v) {
    std::lock_guard lock(mu_);
    holdFromA_ = v;
  }
  std::vector<std::vector<uint8_t>> FromA() {
    std::lock_guard lock(mu_);
    return fromA_;
  }
  void SendToB(std::span<const uint8_t> d) { (void)peer_.Sock().WriteTo(d, b_); }

 private:
  std::mutex mu_;
  net::UDPAddr a_, b_;
  bool dropFromB_ = false, holdFromA_ = false;
  std::vector<std::vector<uint8_t>> fromA_;
  testing::UDPPeer peer_;
};

struct Ends {
  std::unique_ptr<Conn> agent, tech;
};

// Runs both ends at once; fails the test when either end fails.
inline Ends establishBoth(SignalPipe& pipe, Options agentOpts, Options techOpts,
                          const protocol::SessionInfo& agentSession = session("client"),
                          const protocol::SessionInfo& techSession = session("operator")) {
  auto ctx = core::Context::Background().WithTimeout(30s);
  auto techEnd = std::async(std::launch::async, [&] {
    return Establish(ctx, pipe.tech, techSession, std::move(techOpts));
  });
  auto agent = Establish(ctx, pipe.agent, agentSession, std::move(agentOpts));
  auto tech = techEnd.get();
  EXPECT_TRUE(agent) << "agent: " << agent.error().Message();
  EXPECT_TRUE(tech) << "tech: " << tech.error().Message();
  Ends e;
  if (agent) e.agent = std::move(*agent);
  if (tech) e.tech = std::move(*tech);
  return e;
}

// Both ends through the middle box: each end's only candidate is the middle.
inline Ends establishThrough(Middle& m, SignalPipe& pipe, Options agentOpts = {}, Options techOpts = {}) {
  auto a = loopbackSocket(), b = loopbackSocket();
  m.Connect(a->LocalAddr(), b->LocalAddr());
  auto onlyMiddle = [addr = m.Addr().String()](std::vector<std::string>) {
    return std::vector<std::string>{addr};
  };
  agentOpts.PacketConn = std::move(a);
  agentOpts.FilterCandidates = onlyMiddle;
  techOpts.PacketConn = std::move(b);
  techOpts.FilterCandidates = onlyMiddle;
  return establishBoth(pipe, std::move(agentOpts), std::move(techOpts));
}

inline std::vector<uint8_t> payload(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

}  // namespace qd::transport::testlink
