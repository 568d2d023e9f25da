// The metrics and health listener on Boost.Beast: one request per connection, bounded in size
// and time.
#include "server/ops_http.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "server/host_port.h"

namespace qd::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Answers small HTTP requests on one dedicated thread running an io_context. OpsListener::Start
// binds the acceptor and starts that thread; each accepted socket goes to an OpsConn, which reads
// a request, asks the handler for a page, writes it and ends. The handler runs inline on the same
// thread, so a slow page holds up the other connections. OpsRoutes builds a handler that picks the
// page by path.
struct OpsListener::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  OpsHandler handler;
  std::thread thread;

  void accept();
};

namespace {

class OpsConn : public std::enable_shared_from_this<OpsConn> {
 public:
  OpsConn(tcp::socket s, const OpsHandler& h) : stream_(std::move(s)), handler_(h) {}

  // The pending operation's lambda holds a shared_ptr to the connection, which keeps it alive
  // while a read or write is outstanding. A failed read starts nothing further, so the connection
  // is released without an answer.
  void Start() {
    // The deadline is set once, so reading the request and writing the answer share these 10
    // seconds.
    stream_.expires_after(std::chrono::seconds(10));
    parser_.header_limit(8 * 1024);
    parser_.body_limit(0);
    http::async_read(stream_, buf_, parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (!ec) self->answer();
                     });
  }

 private:
  void answer() {
    const auto& req = parser_.get();
    res_.version(req.version());
    res_.keep_alive(false);
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res_.result(http::status::method_not_allowed);
      res_.set(http::field::allow, "GET, HEAD");
      res_.set(http::field::content_type, "text/plain; charset=utf-8");
      res_.body() = "method not allowed\n";
    } else {
      std::string target(req.target());
      // For "/metrics?x=1" find gives 8 and the path is "/metrics"; without a '?' it gives npos
      // and substr keeps the whole target.
      OpsPage page = handler_(target.substr(0, target.find('?')));
      res_.result(static_cast<unsigned>(page.Status));
      res_.set(http::field::content_type, page.ContentType);
      res_.set(http::field::cache_control, "no-store");
      res_.body() = std::move(page.Body);
    }
    res_.prepare_payload();
    // Clearing after prepare_payload keeps the Content-Length a GET would have, while HEAD sends
    // no body.
    if (req.method() == http::verb::head) res_.body().clear();
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code, size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream stream_;
  const OpsHandler& handler_;
  beast::flat_buffer buf_;
  http::request_parser<http::empty_body> parser_;
  http::response<http::string_body> res_;
};

}  // namespace

void OpsListener::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) std::make_shared<OpsConn>(std::move(s), handler)->Start();
    accept();
  });
}

OpsListener::OpsListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OpsListener::~OpsListener() {
  // stop lets a handler in progress finish and then makes run return; the join ensures the thread
  // no longer uses Impl when its members are destroyed.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string OpsListener::Addr() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? std::string() : HostPortText(ep.address(), ep.port());
}

core::Result<std::unique_ptr<OpsListener>> OpsListener::Start(const std::string& addr,
                                                              OpsHandler handler) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) {
    return core::Fail(core::Errorf("métricas: dirección no válida: {}", addr));
  }
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  // An empty host listens on all IPv4 interfaces. With numeric_service the port must be a number,
  // since service names are not looked up.
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return core::Fail(core::Errorf("métricas: dirección no válida: {}: {}", addr, ec.message()));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return core::Fail(core::Errorf("métricas: no se puede escuchar en {}: {}", addr, ec.message()));
  }
  std::unique_ptr<OpsListener> l(new OpsListener(std::move(impl)));
  // The first accept must be pending before the thread starts: run returns at once when the
  // io_context has no work. Each accept then arms the next.
  l->impl_->accept();
  l->impl_->thread = std::thread([p = l->impl_.get()] { p->ioc.run(); });
  return l;
}

OpsHandler OpsRoutes(std::function<std::string()> metrics,
                     std::function<bool(std::string* why)> healthy) {
  return [metrics = std::move(metrics), healthy = std::move(healthy)](const std::string& path) {
    if (path == "/metrics") {
      return OpsPage{200, "text/plain; version=0.0.4; charset=utf-8", metrics()};
    }
    if (path == "/healthz") {
      std::string why;
      if (healthy(&why)) return OpsPage{200, "text/plain; charset=utf-8", "ok\n"};
      return OpsPage{503, "text/plain; charset=utf-8", why + "\n"};
    }
    return OpsPage{404, "text/plain; charset=utf-8", "not found\n"};
  };
}

}  // namespace qd::server
