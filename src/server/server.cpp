// TLS WebSocket listener of qd-server on Boost.Beast/Asio: one strand per connection, a bounded
// write queue, pings, timeouts and per-connection message limits; the Hub does the protocol.
#include "server/server.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "server/conn_slots.h"
#include "server/host_port.h"
#include "server/redis_state.h"
#include "server/relay_stream.h"
#include "server/source_key.h"
#include "server/tls_context.h"
#include "server/tls_socket.h"
#include "server/udp_service.h"

namespace qd::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;

void Config::defaults() {
  if (Listen.empty()) Listen = "127.0.0.1:8443";
  if (UDP.empty()) UDP = "127.0.0.1:0";
  if (PingInterval <= core::Duration::zero()) PingInterval = std::chrono::seconds(20);
  if (IdleTimeout <= core::Duration::zero()) IdleTimeout = std::chrono::seconds(75);
  if (HandshakeTimeout <= core::Duration::zero()) HandshakeTimeout = std::chrono::seconds(10);
  if (SweepInterval <= core::Duration::zero()) SweepInterval = std::chrono::seconds(1);
  if (MaxMessage == 0) MaxMessage = 64 * 1024;
  if (MessageBurst <= 0) MessageBurst = 100;
  if (MessagesPerSecond <= 0) MessagesPerSecond = 20;
  if (MaxQueued == 0) MaxQueued = 4 * 1024 * 1024;
  if (MaxConnections <= 0) MaxConnections = 100000;
  if (MaxConnsPerAddr <= 0) MaxConnsPerAddr = 1000;
  if (Threads <= 0) Threads = 1;
  if (!Log) Log = core::NopLogger();
  Hub.defaults();
  Relay.defaults();
}

namespace {

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return HostPortText(a, ep.port());
}

}  // namespace

class Connection;

struct Server::Impl {
  Config cfg;
  std::unique_ptr<RelayTable> relay;   // before hub: the hub tells it of sessions until its end
  std::unique_ptr<RedisState> shared;  // with Redis; stopped before the hub goes
  std::unique_ptr<qd::server::Hub> hub;
  std::unique_ptr<ConnSlots> slots;  // before ioc: connections left in it give theirs back
  asio::io_context ioc;
  // The certificate pair new connections get; a reload replaces it, and each connection keeps
  // the one it was made with.
  mutable std::mutex tlsMu;
  std::shared_ptr<ssl::context> tls;
  std::atomic<bool> draining{false};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer sweep{ioc};
  std::unique_ptr<UDPService> udp;  // after ioc: its socket goes before the io_context
  std::vector<std::thread> threads;
  std::once_flag stopped;

  void accept();
  void scheduleSweep();
  std::shared_ptr<ssl::context> currentTLS() const {
    std::lock_guard lock(tlsMu);
    return tls;
  }
};

// One client connection. Everything it does runs on its strand (the stream's executor).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The connection's slot in srv.slots, taken for ep's address, is given back when it goes.
  Connection(Server::Impl& srv, tcp::socket socket, const tcp::endpoint& ep)
      : srv_(srv),
        tls_(srv.currentTLS()),
        ws_(std::move(socket), tls_->native_handle(), made_),
        ping_(ws_.get_executor()),
        deadline_(ws_.get_executor()),
        ip_(SourceKey(ep.address())),
        peerAddr_(endpointText(ep)),
        addr_(ep.address()) {}
  ~Connection() { srv_.slots->Release(ip_); }

  void Start() {
    if (made_) return;  // OpenSSL could not make the connection: it goes with its socket
    // The TLS handshake and the upgrade request must be done within the handshake limit; the
    // timer does not keep the connection alive.
    deadline_.expires_after(srv_.cfg.HandshakeTimeout);
    deadline_.async_wait([w = weak_from_this()](ErrorCode ec) {
      if (ec) return;
      if (auto self = w.lock()) self->closeSocket();
    });
    ws_.next_layer().async_handshake(
        beast::role_type::server,
        [self = shared_from_this()](ErrorCode ec, size_t) { self->onTLS(ec); });
  }

  // Called through the Outbox from any thread.
  void Post(std::string text, bool close, uint16_t code) {
    asio::post(ws_.get_executor(),
               [self = shared_from_this(), text = std::move(text), close, code]() mutable {
                 self->enqueue(close ? Item::kClose : Item::kText, std::move(text), code);
               });
  }
  // A relayed packet, from any thread.
  void PostPacket(std::vector<uint8_t> packet) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), p = std::move(packet)] {
      self->enqueue(Item::kBinary, std::string(p.begin(), p.end()), 0);
    });
  }

 private:
  struct Item {
    enum Kind { kText, kBinary, kPing, kClose } kind;
    std::string text;
    uint16_t code = 0;
  };

  void onTLS(ErrorCode ec) {
    if (ec) return;
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(0);
    http::async_read(ws_.next_layer(), buf_, *parser_,
                     [self = shared_from_this()](ErrorCode ec, size_t) { self->onRequest(ec); });
  }

  void onRequest(ErrorCode ec) {
    if (ec) return;
    auto req = parser_->release();
    std::string_view target(req.target().data(), req.target().size());
    target = target.substr(0, target.find('?'));
    relayPath_ = target == kRelayPath;
    const bool known = target == "/ws" || relayPath_;
    if (!known || !websocket::is_upgrade(req)) {
      auto res = std::make_shared<http::response<http::string_body>>(
          !known ? http::status::not_found : http::status::upgrade_required, req.version());
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->set(http::field::connection, "close");
      res->body() = !known ? "not found\n" : "websocket upgrade required\n";
      res->prepare_payload();
      http::async_write(
          ws_.next_layer(), *res,
          [self = shared_from_this(), res](ErrorCode, size_t) { self->closeSocket(); });
      return;
    }
    deadline_.cancel();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = srv_.cfg.HandshakeTimeout;
    t.idle_timeout = srv_.cfg.IdleTimeout;
    // Beast restarts its idle timer only when a read operation starts, and without keep-alive
    // pings it fires after idle_timeout whatever arrived meanwhile: a peer that only answers
    // our pings (an agent waiting for a technician) would be cut off. With keep-alive pings
    // any bytes received, pongs included, count as activity. Our own timer still pings on
    // its fixed schedule.
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.read_message_max(srv_.cfg.MaxMessage);
    ws_.async_accept(req, [self = shared_from_this()](ErrorCode ec) { self->onAccept(ec); });
  }

  struct Box : Outbox {
    std::weak_ptr<Connection> c;
    void Send(std::string text) override {
      if (auto p = c.lock()) p->Post(std::move(text), false, 0);
    }
    void Close(uint16_t code, std::string reason) override {
      if (auto p = c.lock()) p->Post(std::move(reason), true, code);
    }
  };

  void onAccept(ErrorCode ec) {
    if (ec) return;
    buf_.clear();
    buf_.shrink_to_fit();
    if (relayPath_) {
      startRelay();
      return;
    }
    tokens_ = srv_.cfg.MessageBurst;
    last_ = core::SteadyClock::now();
    auto box = std::make_shared<Box>();
    box->c = weak_from_this();
    id_ = srv_.hub->Attach(box, ip_, peerAddr_);
    attached_ = true;
    schedulePing();
    read();
  }

  void schedulePing() {
    ping_.expires_after(srv_.cfg.PingInterval);
    ping_.async_wait([self = shared_from_this()](ErrorCode ec) {
      if (ec || self->gone_) return;
      self->enqueue(Item::kPing, {}, 0);
      self->schedulePing();
    });
  }

  // A relay stream: no hub registration; it must bind within the handshake limit.
  void startRelay() {
    std::weak_ptr<Connection> w = weak_from_this();
    RelayStream::Out out{.send =
                             [w](std::vector<uint8_t> p) {
                               if (auto c = w.lock()) c->PostPacket(std::move(p));
                             },
                         .close =
                             [w] {
                               if (auto c = w.lock()) {
                                 c->Post("sesión terminada", true,
                                         static_cast<uint16_t>(websocket::close_code::normal));
                               }
                             }};
    relay_ = std::make_shared<RelayStream>(*srv_.relay, *srv_.udp, addr_, std::move(out));
    ws_.read_message_max(kMaxRelayMessage);
    deadline_.expires_after(srv_.cfg.HandshakeTimeout);
    deadline_.async_wait([w](ErrorCode ec) {
      if (ec) return;
      if (auto self = w.lock(); self && !self->relay_->Bound()) {
        self->closeSocket();
        self->finish();
      }
    });
    schedulePing();
    read();
  }

  void onRelayMessage() {
    auto data = buf_.cdata();
    auto act = relay_->OnMessage(
        std::span<const uint8_t>(static_cast<const uint8_t*>(data.data()), data.size()),
        ws_.got_binary());
    buf_.consume(buf_.size());
    if (act.answer) enqueue(Item::kBinary, std::string(act.answer->begin(), act.answer->end()), 0);
    if (act.close) {
      enqueue(Item::kClose, "relay", static_cast<uint16_t>(websocket::close_code::policy_error));
      finish();
      return;
    }
    read();
  }

  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](ErrorCode ec, size_t) { self->onRead(ec); });
  }

  // Token bucket over the messages of this connection.
  bool allowMessage() {
    auto now = core::SteadyClock::now();
    tokens_ = std::min<double>(
        srv_.cfg.MessageBurst,
        tokens_ + std::chrono::duration<double>(now - last_).count() * srv_.cfg.MessagesPerSecond);
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

  void onRead(ErrorCode ec) {
    if (ec) {
      finish();
      return;
    }
    // A relay stream is bounded by its pairing's byte rate, not by the message count.
    if (relay_) {
      onRelayMessage();
      return;
    }
    if (!allowMessage()) {
      srv_.hub->Counters().Refuse(Refusal::kRateLimit);
      enqueue(Item::kClose, "rate limit",
              static_cast<uint16_t>(websocket::close_code::policy_error));
      finish();
      return;
    }
    if (ws_.got_text()) {
      auto data = buf_.cdata();
      srv_.hub->Handle(id_, std::string_view(static_cast<const char*>(data.data()), data.size()));
    } else {
      srv_.hub->Handle(id_, {});  // answered as a malformed message
    }
    buf_.consume(buf_.size());
    if (buf_.capacity() > 4096) buf_.shrink_to_fit();  // idle connections stay small
    read();
  }

  // The peer is gone (or will be): the hub ends its registration's request or session.
  void finish() {
    if (gone_) return;
    gone_ = true;
    ping_.cancel();
    if (attached_) srv_.hub->Detach(id_);
    if (relay_) relay_->Closed();
  }

  void enqueue(Item::Kind kind, std::string text, uint16_t code) {
    if (closing_) return;
    if (kind == Item::kClose) closing_ = true;
    // Relayed packets beyond the bound are dropped: the link's rate control sees the loss.
    if (kind == Item::kBinary && queued_ + text.size() > kMaxRelayQueued) {
      srv_.relay->StreamDropped();
      return;
    }
    queued_ += text.size();
    if (queued_ > srv_.cfg.MaxQueued) {
      // A peer that does not read would make us hold its messages without end.
      closeSocket();
      finish();
      return;
    }
    queue_.push_back(Item{kind, std::move(text), code});
    if (!writing_) write();
  }

  void write() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Item& it = queue_.front();
    auto done = [self = shared_from_this()](ErrorCode ec, size_t = 0) { self->onWrite(ec); };
    switch (it.kind) {
      case Item::kText:
      case Item::kBinary:
        ws_.text(it.kind == Item::kText);
        ws_.async_write(asio::buffer(it.text), done);
        break;
      case Item::kPing:
        ws_.async_ping({}, [done](ErrorCode ec) { done(ec); });
        break;
      case Item::kClose:
        ws_.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(it.code), it.text),
            [done](ErrorCode ec) { done(ec); });
        break;
    }
  }

  void onWrite(ErrorCode ec) {
    queued_ -= queue_.front().text.size();
    queue_.pop_front();
    if (ec) {
      queue_.clear();
      queued_ = 0;
      writing_ = false;
      closeSocket();
      finish();
      return;
    }
    write();
  }

  Server::Impl& srv_;
  void closeSocket() {
    ErrorCode ignored;
    ws_.next_layer().shutdownAndClose(ignored);
  }

  std::shared_ptr<ssl::context> tls_;  // the pair this connection was accepted with
  ErrorCode made_;                     // set when the TLS connection object could not be made
  websocket::stream<TLSSocket> ws_;
  asio::steady_timer ping_;
  asio::steady_timer deadline_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::string ip_, peerAddr_;
  asio::ip::address addr_;
  bool relayPath_ = false;
  std::shared_ptr<RelayStream> relay_;
  uint64_t id_ = 0;
  bool attached_ = false, gone_ = false, closing_ = false, writing_ = false;
  std::deque<Item> queue_;
  size_t queued_ = 0;
  double tokens_ = 0;
  core::TimePoint last_{};
};

void Server::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](ErrorCode ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      ErrorCode epErr;
      auto ep = socket.remote_endpoint(epErr);
      // Past the server's or this address's limit the connection is closed at once.
      if (epErr || !slots->Acquire(SourceKey(ep.address()))) {
        if (!epErr) {
          hub->Counters().Refuse(slots->Total() >= cfg.MaxConnections ? Refusal::kFull
                                                                      : Refusal::kPerAddress);
        }
        socket.close(ec);
      } else {
        // Small messages (the upgrade's answer, welcome, forwarded signals) go out at once:
        // Nagle's algorithm would hold each behind the client's delayed acknowledgement.
        ErrorCode optErr;
        socket.set_option(tcp::no_delay(true), optErr);
        std::make_shared<Connection>(*this, std::move(socket), ep)->Start();
      }
    }
    accept();
  });
}

void Server::Impl::scheduleSweep() {
  sweep.expires_after(cfg.SweepInterval);
  sweep.async_wait([this](ErrorCode ec) {
    if (ec) return;
    hub->Sweep();
    relay->Sweep();
    udp->Sweep();
    scheduleSweep();
  });
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { Stop(); }

Hub& Server::hub() { return *impl_->hub; }
RelayTable& Server::relay() { return *impl_->relay; }
int Server::ConnectionsFrom(const std::string& addr) const { return impl_->slots->Of(addr); }
bool Server::SharedReady() const { return impl_->shared && impl_->shared->Ready(); }

std::string Server::UDPAddr() const { return impl_->udp->Addr(); }

std::string Server::Addr() const {
  ErrorCode ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : endpointText(ep);
}

core::Status Server::ReloadCertificate(const std::string& certFile, const std::string& keyFile) {
  auto tls = NewServerTLS(certFile, keyFile);
  if (!tls) return core::Fail(tls.error());
  std::lock_guard lock(impl_->tlsMu);
  impl_->tls = std::move(*tls);
  return {};
}

bool Server::Draining() const { return impl_->draining.load(); }

void Server::Drain(core::Duration limit) {
  Impl& in = *impl_;
  in.draining = true;
  // The acceptor belongs to the I/O threads: close it there, and wait until it is closed.
  std::promise<void> closed;
  asio::post(in.acceptor.get_executor(), [&] {
    ErrorCode ignored;
    in.acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  auto deadline = core::SteadyClock::now() + limit;
  // Agents whose session ends meanwhile are sent away at the next pass.
  for (;;) {
    in.hub->Drain();
    size_t running = in.hub->RunningSessions();
    if (running == 0) break;
    auto now = core::SteadyClock::now();
    if (now >= deadline) {
      in.cfg.Log(fmt::format("límite de espera alcanzado: {} sesiones terminadas", running));
      in.hub->Drain(true);
      break;
    }
    std::this_thread::sleep_for(std::min<core::Duration>(in.cfg.SweepInterval, deadline - now));
  }
  // The last messages go out as the connections close; a peer that does not read is not waited
  // for beyond a few seconds.
  auto closeBy = core::SteadyClock::now() + std::chrono::seconds(5);
  while (in.slots->Total() > 0 && core::SteadyClock::now() < closeBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Server::Stats Server::Snapshot() const {
  Stats s;
  s.Connections = impl_->slots->Total();
  s.Registrations = impl_->hub->Registrations();
  s.Sessions = impl_->hub->RunningSessions();
  s.RelayPairings = impl_->relay->Pairings();
  s.RelayStreams = impl_->relay->BoundStreams();
  s.Relay = impl_->relay->Stats();
  s.RelayBytes = impl_->udp->RelayBytes();
  s.STUNAnswered = impl_->udp->STUNAnswered();
  s.STUNDropped = impl_->udp->STUNDropped();
  s.STUNLimited = impl_->udp->STUNLimited();
  s.Shared = impl_->shared != nullptr;
  s.SharedReady = SharedReady();
  return s;
}

void Server::Stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->ioc.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    if (impl_->shared) impl_->shared->Stop();
    impl_->udp->Close();
  });
}

core::Result<std::unique_ptr<Server>> Server::Start(Config cfg) {
  if (cfg.UDP.empty()) cfg.UDP = "127.0.0.1:0";
  std::optional<RedisAddress> redisAddr;  // a refused setting is told before anything is bound
  if (!cfg.Redis.empty()) {
    auto addr = ParseRedisURL(cfg.Redis);
    if (!addr) return core::Fail(addr.error());
    if (!cfg.RedisPassword.empty()) addr->Password = cfg.RedisPassword;
    redisAddr = *addr;
    if (cfg.ClusterKey.size() < kMinClusterKey) {
      return core::Fail(
          core::Errorf("servidor: con Redis hace falta una clave de grupo de al menos {} bytes "
                       "(-cluster-key-file)",
                       kMinClusterKey));
    }
  }
  auto impl = std::make_unique<Impl>();
  impl->relay = std::make_unique<RelayTable>(cfg.Relay, core::SystemClock(), cfg.Log);
  auto udp = UDPService::Open(impl->ioc, cfg.UDP, *impl->relay);
  if (!udp) return core::Fail(udp.error());
  impl->udp = std::move(*udp);
  // Sessions are sent to this very address unless told otherwise.
  if (cfg.Hub.STUNServers.empty() || cfg.Hub.RelayAddr.empty()) {
    std::string local = impl->udp->Addr();
    if (impl->udp->LocalEndpoint().address().is_unspecified()) {
      return core::Fail(core::Errorf(
          "servidor: la dirección UDP {} no sirve a los clientes; indique la del relay y las de "
          "STUN",
          local));
    }
    if (cfg.Hub.STUNServers.empty()) cfg.Hub.STUNServers = {local};
    if (cfg.Hub.RelayAddr.empty()) cfg.Hub.RelayAddr = local;
  }
  cfg.defaults();
  impl->cfg = cfg;
  impl->slots = std::make_unique<ConnSlots>(cfg.MaxConnections, cfg.MaxConnsPerAddr);
  if (redisAddr) {
    impl->shared =
        std::make_unique<RedisState>(RedisStateConfig{.Address = *redisAddr,
                                                      .Options = {},
                                                      .JoinBurst = cfg.Hub.JoinBurst,
                                                      .JoinRefill = cfg.Hub.JoinRefill,
                                                      .MaxCodes = cfg.Hub.MaxRegistrations,
                                                      .MaxCodesPerAddr = cfg.Hub.MaxCodesPerAddr,
                                                      .ClusterKey = cfg.ClusterKey,
                                                      .Lease = {},
                                                      .RenewCodes = {},
                                                      .Log = cfg.Log});
    impl->hub = std::make_unique<qd::server::Hub>(cfg.Hub, core::SystemClock(), cfg.Log,
                                                  impl->shared.get(), impl->shared.get());
  } else {
    impl->hub =
        std::make_unique<qd::server::Hub>(cfg.Hub, core::SystemClock(), cfg.Log, impl->relay.get());
  }

  ErrorCode ec;
  auto tls = NewServerTLS(cfg.CertFile, cfg.KeyFile);
  if (!tls) return core::Fail(tls.error());
  impl->tls = std::move(*tls);

  std::string host, port;
  if (!SplitHostPort(cfg.Listen, &host, &port)) {
    return core::Fail(core::Errorf("servidor: dirección no válida: {}", cfg.Listen));
  }
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return core::Fail(
        core::Errorf("servidor: dirección no válida: {}: {}", cfg.Listen, ec.message()));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return core::Fail(
        core::Errorf("servidor: no se puede escuchar en {}: {}", cfg.Listen, ec.message()));

  std::unique_ptr<Server> s(new Server(std::move(impl)));
  Impl& in = *s->impl_;
  if (in.shared) {
    in.cfg.Log(fmt::format("estado compartido en redis ({})",
                           cfg.Redis.starts_with("redis://") ? "tcp" : "socket local"));
    in.shared->Start(in.hub.get(), in.relay.get());
  }
  in.accept();
  in.udp->Start();
  in.scheduleSweep();
  for (int i = 0; i < in.cfg.Threads; ++i) {
    in.threads.emplace_back([&in] { in.ioc.run(); });
  }
  // The WebSocket line comes last: once it is out, both addresses are served.
  in.cfg.Log(fmt::format("escuchando en udp://{} (relay y STUN)", s->UDPAddr()));
  in.cfg.Log(fmt::format("escuchando en wss://{}/ws", s->Addr()));
  return s;
}

}  // namespace qd::server
