// The UDP socket of qd-server: dispatch by the first bytes, STUN answers, relay binds and
// forwarding.
#include "server/udp_service.h"

#include <fmt/format.h>

#include <boost/asio/ip/v6_only.hpp>
#include <string_view>

#include "relay/packets.h"
#include "server/host_port.h"
#include "server/stun_responder.h"

namespace qd::server {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr uint8_t kAccepted[] = {'Q', 'D', 'R', '1', relay::kCodeAccepted};

// "QDR1", code 3 and the reason, built once.
const std::array<uint8_t, 5 + kUnknownToken.size()> kRefusal = [] {
  std::array<uint8_t, 5 + kUnknownToken.size()> p{'Q', 'D', 'R', '1', relay::kCodeRefused};
  std::copy(kUnknownToken.begin(), kUnknownToken.end(), p.begin() + 5);
  return p;
}();

}  // namespace

core::Result<std::unique_ptr<UDPService>> UDPService::Open(asio::io_context& ioc,
                                                           const std::string& addr,
                                                           RelayTable& relay) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) {
    return core::Fail(core::Errorf("servidor: dirección UDP no válida: {}", addr));
  }
  ErrorCode ec;
  udp::resolver resolver(ioc);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  udp::resolver::passive | udp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return core::Fail(
        core::Errorf("servidor: dirección UDP no válida: {}: {}", addr, ec.message()));
  }
  udp::endpoint ep = results.begin()->endpoint();
  std::unique_ptr<UDPService> s(new UDPService(ioc, relay));
  s->socket_.open(ep.protocol(), ec);
  if (!ec && ep.address().is_v6()) s->socket_.set_option(asio::ip::v6_only(false), ec);
  if (!ec) s->socket_.bind(ep, ec);
  if (!ec) s->socket_.non_blocking(true, ec);
  if (!ec) {
    // Room for bursts of video while a handler runs; the kernel caps it at its own maximum.
    ErrorCode ignored;
    s->socket_.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
    s->socket_.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  }
  if (ec) {
    return core::Fail(
        core::Errorf("servidor: no se puede escuchar en UDP {}: {}", addr, ec.message()));
  }
  return s;
}

void UDPService::Start() { receive(); }

void UDPService::Close() {
  ErrorCode ec;
  socket_.close(ec);
}

udp::endpoint UDPService::LocalEndpoint() const {
  ErrorCode ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? udp::endpoint() : ep;
}

std::string UDPService::Addr() const {
  udp::endpoint ep = LocalEndpoint();
  if (ep.port() == 0) return {};
  return HostPortText(ep.address(), ep.port());
}

void UDPService::receive() {
  socket_.async_receive_from(asio::buffer(buf_), from_, [this](ErrorCode ec, size_t n) {
    if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
    if (!ec) handle(n);
    // Other errors (an ICMP report of an earlier send) concern one datagram, not the socket.
    receive();
  });
}

void UDPService::sendTo(const uint8_t* data, size_t n, const udp::endpoint& to) {
  ErrorCode ec;
  socket_.send_to(asio::buffer(data, n), to, 0, ec);
}

bool UDPService::allowSTUN(const boost::asio::ip::address& a) {
  std::lock_guard lock(stunMu_);
  return stun_.Take(a, core::SteadyClock::now());
}

void UDPService::Sweep() {
  std::lock_guard lock(stunMu_);
  stun_.Sweep(core::SteadyClock::now());
}

void UDPService::handle(size_t n) {
  std::span<const uint8_t> d(buf_.data(), n);
  if (LooksLikeSTUN(d)) {
    BindingAnswerBuffer answer;
    // An answer is larger than its request, to a source that may be forged: each source gets a
    // ration, asked only for a request that would be answered.
    size_t m = BindingAnswer(d, from_, answer);
    if (m && !allowSTUN(from_.address())) {
      ++stunLimited_;
    } else if (m) {
      ++stunAnswered_;
      sendTo(answer.data(), m, from_);
    } else {
      ++stunDropped_;
    }
    return;
  }
  if (relay::IsControl(d)) {
    // Only binds travel towards the relay; other codes are ours to send, never to forward.
    if (d[4] != relay::kCodeBind) return;
    std::string_view token(reinterpret_cast<const char*>(d.data()) + 5, d.size() - 5);
    switch (relay_.Bind(token, from_)) {
      case RelayTable::BindResult::kAccepted:
        sendTo(kAccepted, sizeof kAccepted, from_);
        break;
      case RelayTable::BindResult::kRefused:
        sendTo(kRefusal.data(), kRefusal.size(), from_);
        break;
      case RelayTable::BindResult::kSilent:
        break;
    }
    return;
  }
  udp::endpoint to;
  if (relay_.Route(from_, d.size(), &to)) {
    relayBytes_.fetch_add(d.size(), std::memory_order_relaxed);
    sendTo(d.data(), d.size(), to);
  }
}

}  // namespace qd::server
