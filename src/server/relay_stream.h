// The relay over TLS: one WebSocket connection on qd-server's /relay path, as the relay sees it.
// Its first binary message binds it with an end's relay token ("QDR1", code 1, the token, as
// over UDP); the answer is a control message (code 2, or code 3 and the reason, after which the
// connection closes). Once bound, each binary message is one sealed packet, forwarded unchanged
// to the other end, whether that end is bound over UDP or by another stream; the relay never
// opens them.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "server/relay_table.h"
#include "server/udp_service.h"

namespace qd::server {

inline constexpr std::string_view kRelayPath = "/relay";
// The largest message a relay stream accepts: a sealed packet of the largest payload with its
// header, or a bind with the longest token, fits with room to spare.
inline constexpr size_t kMaxRelayMessage = 2048;
// Packets waiting to be written to one relay stream, in bytes; beyond it packets are dropped,
// as a congested network would, and the link's rate control backs off.
inline constexpr size_t kMaxRelayQueued = 256 * 1024;

// Thread-safe. OnMessage and Closed run on the connection's strand; Deliver and Ended may come
// from any thread (the UDP handler, another stream's strand) and only call the connection's Out.
class RelayStream final : public RelaySink, public std::enable_shared_from_this<RelayStream> {
 public:
  // The connection's side: both must not block (they post to the connection's strand).
  struct Out {
    std::function<void(std::vector<uint8_t>)> send;
    std::function<void()> close;
  };
  RelayStream(RelayTable& table, UDPService& udp, boost::asio::ip::address from, Out out)
      : table_(table), udp_(udp), from_(std::move(from)), out_(std::move(out)) {}

  // What the connection does with a message it read: write the answer (if any), then close when
  // asked to.
  struct Action {
    std::optional<std::vector<uint8_t>> answer;
    bool close = false;
  };
  Action OnMessage(std::span<const uint8_t> message, bool binary);
  // The connection is gone: the stream's end is unbound.
  void Closed();
  bool Bound() const;

  void Deliver(std::span<const uint8_t> packet) override;
  void Ended() override;

 private:
  RelayTable& table_;
  UDPService& udp_;
  const boost::asio::ip::address from_;
  const Out out_;
  mutable std::mutex mu_;  // guards bound_
  bool bound_ = false;
};

}  // namespace qd::server
