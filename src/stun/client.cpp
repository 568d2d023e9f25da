// STUN queries over a UDP socket: retransmission every 300 ms, answers matched by transaction ID.
#include "stun/client.h"

#include <vector>

namespace qd::stun {

// Learns a socket's public address by asking STUN servers one after another over that same socket,
// then compares their reports. Discover resolves each name, hands the address to Query and
// collects the answers in server order for classify. Query builds one request and leaves sending,
// waiting and the time limit to net::Retransmit, which passes datagrams back to be judged.
const core::Error ErrNoResponse{"stun: sin respuesta"};

namespace {
constexpr auto kRetransmit = std::chrono::milliseconds(300);
}

core::Result<Addr> Query(const core::Context& ctx, net::UDPConn& conn, const net::UDPAddr& server,
                         core::Duration limit) {
  auto tx = NewTxID();
  if (!tx) return core::Fail(tx.error());
  const auto request = BuildBindingRequest(*tx);
  // Answers from any source are examined; only a Binding Success for this transaction counts.
  Addr mapped;
  auto answer = [&](std::span<const uint8_t> d, const net::UDPAddr&) -> std::optional<core::Status> {
    auto ok = ParseBindingSuccess(d);
    // A packet that fails to parse or carries another ID gives no verdict, so a late reply to an
    // earlier server's query is not taken for this one's.
    if (!ok || ok->tx != *tx) return std::nullopt;
    mapped = ok->mapped;
    return core::Status{};
  };
  auto s = net::Retransmit(ctx, conn, request, server, kRetransmit, limit, answer, ErrNoResponse);
  if (!s) return core::Fail(s.error());
  return mapped;
}

discovery Discover(const core::Context& ctx, net::UDPConn& conn, std::span<const std::string> servers,
                   core::Duration limit) {
  discovery out;
  std::vector<Addr> answers;
  for (const auto& server : servers) {
    if (ctx.Err()) break;
    auto addr = net::ResolveUDPAddr(ctx, server);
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
  // One answer outweighs failures before or after it: Public is set, though NAT stays "unknown"
  // until a second server answers.
  out.Err = {};
  out.NAT = classify(answers);
  out.Public = answers.front();
  return out;
}

}  // namespace qd::stun
