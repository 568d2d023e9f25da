// The relay bind: retransmission, and answers from the relay's address only.
#include "relay/bind.h"

#include "core/utf8.h"
#include "relay/packets.h"

namespace qd::relay {

const core::Error ErrNoBindAnswer{"relay: sin respuesta al bind"};
const core::Error ErrBindRefused{"relay: bind rechazado"};

namespace {
constexpr auto kRetransmit = std::chrono::milliseconds(250);
}

core::Status Bind(const core::Context& ctx, net::UDPConn& conn, const net::UDPAddr& relay,
                  std::string_view token, core::Duration limit) {
  const auto packet = BuildBind(token);
  // Only control packets from the relay's own address answer; other codes are ignored.
  auto answer = [&](std::span<const uint8_t> d, const net::UDPAddr& from) -> std::optional<core::Status> {
    if (from != relay || !IsControl(d)) return std::nullopt;
    auto c = parseControl(d);
    if (c.code == kCodeAccepted) return core::Status{};
    if (c.code == kCodeRefused) {
      return core::Fail(core::Error(fmt::format("relay: bind rechazado ({})", core::PrintableUTF8(c.rest)),
                                    ErrBindRefused));
    }
    return std::nullopt;
  };
  return net::Retransmit(ctx, conn, packet, relay, kRetransmit, limit, answer, ErrNoBindAnswer);
}

}  // namespace qd::relay
