// The relay bind: retransmission, and answers from the relay's address only.
#include "relay/bind.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "relay/packets.h"

namespace qd::relay {

// Bind runs two nested loops: the outer one sends the packet and sets a read deadline, the inner
// one reads until a verdict or that deadline. A timeout leads to the next send, while other read
// errors are returned. The context is looked at between rounds, not during a read.
const core::Error ErrNoBindAnswer{"relay: sin respuesta al bind"};
const core::Error ErrBindRefused{"relay: bind rechazado"};

namespace {
constexpr auto kRetransmit = std::chrono::milliseconds(250);
}

core::Status Bind(const core::Context& ctx, net::UDPConn& conn, const net::UDPAddr& relay,
                  std::string_view token, core::Duration limit) {
  const auto packet = BuildBind(token);
  struct ClearDeadline {
    net::UDPConn& c;
    ~ClearDeadline() { c.SetReadDeadline(std::nullopt); }
  } clear{conn};

  const auto deadline = core::SteadyClock::now() + limit;
  std::array<uint8_t, 2048> buf;
  while (core::SteadyClock::now() < deadline) {
    if (auto err = ctx.Err()) return core::Fail(err);
    if (auto s = conn.WriteTo(packet, relay); !s) return s;
    // The cap shortens the last round: a limit of 600 ms gives rounds ending near 250, 500 and 600
    // ms.
    conn.SetReadDeadline(std::min(core::SteadyClock::now() + kRetransmit, deadline));
    for (;;) {
      net::UDPAddr from;
      auto n = conn.ReadFrom(buf, from);
      if (!n) {
        if (core::Is(n.error(), net::ErrTimeout)) break;
        return core::Fail(n.error());
      }
      auto datagram = std::span<const uint8_t>(buf.data(), *n);
      // IsControl has to pass before parseControl, which reads the fifth byte unchecked.
      if (from != relay || !IsControl(datagram)) continue;
      auto c = parseControl(datagram);
      if (c.code == kCodeAccepted) return {};
      if (c.code == kCodeRefused) {
        return core::Fail(core::Error(fmt::format("relay: bind rechazado ({})", core::PrintableUTF8(c.rest)), ErrBindRefused));
      }
    }
  }
  if (auto err = ctx.Err()) return core::Fail(err);
  return core::Fail(ErrNoBindAnswer);
}

}  // namespace qd::relay
