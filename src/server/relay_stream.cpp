// A relay stream's binding and forwarding.
#include "server/relay_stream.h"

#include "relay/packets.h"

namespace qd::server {

RelayStream::Action RelayStream::OnMessage(std::span<const uint8_t> m, bool binary) {
  // Anything but a binary message is no packet of ours: the peer is not a link end.
  if (!binary) return {.answer = std::nullopt, .close = true};
  if (!Bound()) {
    // Until bound only a bind may come; anything else ends the connection unanswered.
    if (!relay::IsControl(m) || m[4] != relay::kCodeBind)
      return {.answer = std::nullopt, .close = true};
    std::string_view token(reinterpret_cast<const char*>(m.data()) + 5, m.size() - 5);
    switch (table_.BindStream(token, shared_from_this(), from_)) {
      case RelayTable::BindResult::kAccepted: {
        std::lock_guard lock(mu_);
        bound_ = true;
        return {.answer = relay::BuildAnswer(relay::kCodeAccepted), .close = false};
      }
      case RelayTable::BindResult::kRefused:
        return {.answer = relay::BuildAnswer(relay::kCodeRefused, kUnknownToken), .close = true};
      case RelayTable::BindResult::kSilent:
        break;
    }
    return {.answer = std::nullopt, .close = true};
  }
  // Control packets travel towards the relay only; a bound stream has nothing more to bind.
  if (relay::IsControl(m)) return {};
  RelayTarget to;
  if (!table_.RouteStream(this, m.size(), &to)) return {};
  if (to.sink) {
    to.sink->Deliver(m);
  } else {
    udp_.SendTo(m, to.ep);
  }
  return {};
}

void RelayStream::Closed() {
  {
    std::lock_guard lock(mu_);
    if (!bound_) return;
    bound_ = false;
  }
  table_.UnbindStream(this);
}

bool RelayStream::Bound() const {
  std::lock_guard lock(mu_);
  return bound_;
}

void RelayStream::Deliver(std::span<const uint8_t> packet) {
  out_.send(std::vector<uint8_t>(packet.begin(), packet.end()));
}

void RelayStream::Ended() { out_.close(); }

}  // namespace qd::server
