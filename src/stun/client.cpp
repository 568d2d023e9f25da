// STUN queries over a UDP socket: retransmission every 300 ms, answers matched by transaction ID.
#include "stun/client.h"

#include <algorithm>
#include <array>
#include <vector>

namespace qd::stun {

const core::Error ErrNoResponse{"stun: sin respuesta"};

namespace {
constexpr auto kRetransmit = std::chrono::milliseconds(300);
}

core::Result<Addr> Query(const core::Context& ctx, net::UDPConn& conn, const net::UDPAddr& server,
                         core::Duration limit) {
  auto tx = NewTxID();
  if (!tx) return core::Fail(tx.error());
  const auto request = BuildBindingRequest(*tx);
  struct ClearDeadline {
    net::UDPConn& c;
    ~ClearDeadline() { c.SetReadDeadline(std::nullopt); }
  } clear{conn};

  const auto deadline = core::SteadyClock::now() + limit;
  std::array<uint8_t, 1500> buf;
  while (core::SteadyClock::now() < deadline) {
    if (auto err = ctx.Err()) return core::Fail(err);
    if (auto s = conn.WriteTo(request, server); !s) return core::Fail(s.error());
    conn.SetReadDeadline(std::min(core::SteadyClock::now() + kRetransmit, deadline));
    for (;;) {
      net::UDPAddr from;
      auto n = conn.ReadFrom(buf, from);
      if (!n) {
        if (core::Is(n.error(), net::ErrTimeout)) break;
        return core::Fail(n.error());
      }
      auto answer = ParseBindingSuccess(std::span(buf.data(), *n));
      if (answer && answer->tx == *tx) return answer->mapped;
    }
  }
  if (auto err = ctx.Err()) return core::Fail(err);
  return core::Fail(ErrNoResponse);
}

discovery Discover(const core::Context& ctx, net::UDPConn& conn, std::span<const std::string> servers,
                   core::Duration limit) {
  discovery out;
  std::vector<Addr> answers;
  for (const auto& server : servers) {
    if (ctx.Err()) break;
    auto addr = net::ResolveUDPAddr(server);
    if (!addr) {
      out.Err = addr.error();
      continue;
    }
    auto mapped = Query(ctx, conn, *addr, limit);
    if (!mapped) {
      out.Err = mapped.error();
      continue;
    }
    answers.push_back(*mapped);
  }
  if (answers.empty()) {
    if (!out.Err) out.Err = ctx.Err() ? ctx.Err() : ErrNoResponse;
    return out;
  }
  out.Err = {};
  out.NAT = classify(answers);
  out.Public = answers.front();
  return out;
}

}  // namespace qd::stun
