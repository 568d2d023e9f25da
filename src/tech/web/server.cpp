// The page's HTTP and WebSocket server: one Asio task, a guard check on every request, the
// page's files with strict headers, and one open WebSocket whose outgoing messages are queued
// from any thread.
#include "tech/web/server.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "tech/web/assets.h"

namespace qd::tech::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Connections open at once; a local program opening more is refused at the accept.
constexpr int kMaxConnections = 64;

}  // namespace

// Runs the page's server on the one thread that calls Run. The accept loop makes an httpSession
// for each socket; it reads a request, has the guard check it, then answers from the built-in
// assets or a file on disk, or moves the socket into a wsSession. That one reports to the
// PageHandler through Server::impl, which holds the state the connections share. Sends may come
// from any thread, so they only queue under a mutex and post the socket work to the I/O context.
// The order is Listen, Run, then the destructor, which runs what the aborted operations left
// behind.
class wsSession;

// Shared by the server and every page connection: a page (a Viewer) may be held by the handler
// after the server has gone, and its socket must not outlive the I/O context it belongs to.
struct Server::impl : std::enable_shared_from_this<Server::impl> {
  // Listen replaces a port of 0 in here with the real one, so URL, Port and the Host check read
  // the bound port.
  Options opts;
  PageHandler& handler;
  std::string host;  // the Host header every request must carry
  std::string csp;
  std::atomic<int> conns{0};  // declared before io: connections still queued there count down
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::shared_ptr<wsSession> current;           // the open page; used on the server's task only
  // Weak, so the list keeps no page alive. It also holds replaced pages and those still in their
  // handshake, which current does not cover and the destructor must end.
  std::vector<std::weak_ptr<wsSession>> pages;  // every page connection; the server's task only

  impl(Options o, PageHandler& h) : opts(std::move(o)), handler(h) {}
  void log(std::string_view line) const {
    if (opts.Logf) opts.Logf(line);
  }
  void accept();
  void opened(std::shared_ptr<wsSession> s);
  void closed(const std::shared_ptr<wsSession>& s);
};

namespace {

// Counts a connection for its whole life, HTTP and then WebSocket.
struct slot {
  std::atomic<int>* n;
  explicit slot(std::atomic<int>* c) : n(c) { n->fetch_add(1); }
  ~slot() {
    if (n) n->fetch_sub(1);
  }
  // The source is nulled so that only one of the two counts down. An upgrade moves the slot from
  // httpSession to wsSession, and the connection stays counted once throughout.
  slot(slot&& o) noexcept : n(std::exchange(o.n, nullptr)) {}
  slot(const slot&) = delete;
};

}  // namespace

// Kept alive by the shared pointers in its pending operations and by whoever holds the Viewer.
// Socket work runs on the I/O thread; other threads touch only the byte counters and what mu_
// guards.
class wsSession final : public Viewer, public std::enable_shared_from_this<wsSession> {
 public:
  wsSession(tcp::socket sock, std::shared_ptr<Server::impl> srv, slot s)
      : srvOwner_(std::move(srv)), srv_(*srvOwner_), ws_(std::move(sock)), slot_(std::move(s)) {}

  // Finishes the handshake with the request httpSession has already read. When it fails the
  // handler hears neither Opened nor Closed, and the session goes with the lambda.
  void accept(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // A longer message makes the read fail, which ends the page through fail().
    ws_.read_message_max(kMaxPageMessage);
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->srv_.opened(self);
      self->read();
    });
  }

  // The bytes are reserved first and checked after. The limit is 4194304: with 4194000 waiting, a
  // text of 300 bytes still goes, while one of 400 makes 4194400 and the page is dropped.
  void SendText(std::string json) override {
    const size_t n = json.size();
    if (text_.fetch_add(n) + n > kMaxTextQueue) {
      // The page does not keep up: it goes, and its next connection gets the state afresh.
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->close(); });
      return;
    }
    if (!enqueue(false, std::vector<uint8_t>(json.begin(), json.end()))) text_.fetch_sub(n);
  }

  // Reserves the bytes only if they fit. When another thread changes the counter in between, the
  // exchange fails, reloads have and the limit is checked again, so two callers cannot pass it
  // together. A picture above 8388608 bytes is refused even with an empty queue.
  bool SendVideo(std::vector<uint8_t> bytes) override {
    const size_t n = bytes.size();
    size_t have = video_.load();
    do {
      if (have + n > kMaxVideoQueue) return false;
    } while (!video_.compare_exchange_weak(have, have + n));
    if (!enqueue(true, std::move(bytes))) {
      video_.fetch_sub(n);
      return false;
    }
    return true;
  }

  // Told to go away: a newer page took over.
  void replace() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      queue_.clear();
    }
    // 4000 lies in the range WebSocket leaves to applications, so the page can tell this from a
    // lost connection. gone_ stays false here: the handler still gets Closed once the pending read
    // ends.
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(4000), "replaced"),
                    [self = shared_from_this()](beast::error_code) {});
  }

  // Drops the TCP connection with no WebSocket goodbye. Pending reads and writes then complete
  // with an error and lead to fail(). Call it on the I/O thread, or once Run has returned.
  void close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // The server is going: nothing more is queued, and the socket closes.
  void end() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      queue_.clear();
    }
    close();
  }

 private:
  struct message {
    bool binary = false;
    std::vector<uint8_t> data;
  };

  // Only the caller that finds no write under way starts the chain, because Beast allows one
  // async_write at a time on a stream. False means the page is closed, and the caller then gives
  // its reserved bytes back.
  bool enqueue(bool binary, std::vector<uint8_t> data) {
    bool start = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      queue_.push_back({binary, std::move(data)});
      if (!writing_) writing_ = start = true;
    }
    if (start) asio::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
    return true;
  }

  // Sends one message and calls itself again from its completion. writing_ is cleared under the
  // same lock enqueue takes, so a message pushed just after the queue was found empty starts a new
  // chain and is not left waiting.
  void writeNext() {
    {
      std::lock_guard lock(mu_);
      if (queue_.empty() || closed_) {
        writing_ = false;
        return;
      }
      // Moved to a member because the buffer must stay valid until the write completes. Its bytes
      // stay counted until then, so the limits include the message on its way.
      out_ = std::move(queue_.front());
      queue_.pop_front();
    }
    ws_.binary(out_.binary);
    ws_.async_write(
        asio::buffer(out_.data), [self = shared_from_this()](beast::error_code ec, size_t) {
          (self->out_.binary ? self->video_ : self->text_).fetch_sub(self->out_.data.size());
          self->out_.data.clear();
          if (ec) {
            self->fail();
            return;
          }
          self->writeNext();
        });
  }

  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->fail();
        return;
      }
      // A flat_buffer keeps its bytes contiguous, so one view covers the message. The view lasts
      // only for the handler's call: the buffer is emptied right after it.
      auto data = self->buf_.cdata();
      if (self->ws_.got_text()) {
        self->srv_.handler.Message(
            self, std::string_view(static_cast<const char*>(data.data()), data.size()));
      } else {
        self->srv_.handler.Binary(
            self, std::span<const uint8_t>(static_cast<const uint8_t*>(data.data()), data.size()));
      }
      self->buf_.consume(self->buf_.size());
      self->read();
    });
  }

  // A read and a write can both fail for the same page; gone_ lets only the first report it. The
  // lock is released before the handler is called, since a SendText from there would take mu_
  // again.
  void fail() {
    {
      std::lock_guard lock(mu_);
      if (gone_) return;
      gone_ = closed_ = true;
      queue_.clear();
    }
    srv_.closed(shared_from_this());
  }

  std::shared_ptr<Server::impl> srvOwner_;  // first: the socket below goes before the context
  Server::impl& srv_;
  websocket::stream<beast::tcp_stream> ws_;
  slot slot_;
  beast::flat_buffer buf_;
  message out_;                             // the message being written
  std::atomic<size_t> video_{0}, text_{0};  // bytes queued, pictures and texts

  std::mutex mu_;  // guards the queue and the flags below
  std::deque<message> queue_;
  // True from the moment a write chain is posted until writeNext finds nothing to send.
  bool writing_ = false;
  bool closed_ = false;
  bool gone_ = false;
};

namespace {

// Lives only through its pending operations, which the I/O context owns, so a plain reference to
// the server is enough here, unlike in wsSession.
class httpSession final : public std::enable_shared_from_this<httpSession> {
 public:
  httpSession(tcp::socket sock, Server::impl& srv, slot s)
      : stream_(std::move(sock)), srv_(srv), slot_(std::move(s)) {}

  // Runs once per request, again after each kept-alive answer. A parser serves a single message,
  // hence the new one; buf_ stays, as it may already hold the start of the next request.
  void start() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(4096);
    // Set once for the whole read, so sending byte by byte gains no time. An idle kept-alive
    // connection ends by it too.
    stream_.expires_after(kRequestTimeout);
    http::async_read(stream_, buf_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) {
                         self->shutdown();
                         return;
                       }
                       self->handle();
                     });
  }

 private:
  void handle() {
    const auto& req = parser_->get();
    auto header = [&](http::field f) {
      auto it = req.find(f);
      return it == req.end() ? std::string_view() : std::string_view(it->value());
    };
    RequestFacts facts{.Target = std::string_view(req.target()),
                       .Host = header(http::field::host),
                       .Origin = header(http::field::origin),
                       .Upgrade = websocket::is_upgrade(req)};
    // Comes before any routing, so that a refused request learns nothing about which paths exist.
    const Verdict v = Check(facts, srv_.host, srv_.opts.Secret);
    if (v.Status != 200) {
      // The path may hold the secret (typed under another host name, say): never logged.
      srv_.log(fmt::format("web: refused {} (path withheld): {}",
                           std::string_view(req.method_string()), v.Problem));
      return respond(static_cast<http::status>(v.Status), "text/plain; charset=utf-8",
                     v.Status == 404 ? "no encontrado\n" : "rechazado\n", false);
    }
    if (facts.Upgrade) {
      if (v.Path != "/ws") {
        return respond(http::status::not_found, "text/plain; charset=utf-8", "no encontrado\n",
                       false);
      }
      stream_.expires_never();
      // The socket and the slot leave this session, which ends when this handler returns. The new
      // one shares ownership of the server state, because the handler may hold the page for
      // longer.
      auto ws = std::make_shared<wsSession>(stream_.release_socket(), srv_.shared_from_this(),
                                            std::move(slot_));
      // Ended pages are swept at each upgrade, so reconnecting does not make the list grow without
      // end.
      std::erase_if(srv_.pages, [](const auto& w) { return w.expired(); });
      srv_.pages.push_back(ws);
      ws->accept(parser_->release());
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      return respond(http::status::method_not_allowed, "text/plain; charset=utf-8",
                     "método no permitido\n", false);
    }
    if (v.Path.starts_with(kFilesPath)) return download(v.Path.substr(kFilesPath.size()));
    const Asset* a = FindAsset(v.Path);
    if (!a) {
      return respond(http::status::not_found, "text/plain; charset=utf-8", "no encontrado\n",
                     req.keep_alive());
    }
    respond(http::status::ok, a->Type, a->Body, req.keep_alive(), req.method() == http::verb::head);
  }

  // The response is a member because async_write reads it until it completes. The next request is
  // read only after that, so one answer is never overwritten by another.
  void respond(http::status st, std::string_view type, std::string_view body, bool keepAlive,
               bool head = false) {
    res_ = {};
    res_.result(st);
    res_.version(11);
    res_.set(http::field::content_type, std::string(type));
    res_.set(http::field::cache_control, "no-store");
    res_.set("Content-Security-Policy", srv_.csp);
    res_.set("X-Content-Type-Options", "nosniff");
    res_.set("X-Frame-Options", "DENY");
    res_.set("Referrer-Policy", "no-referrer");
    res_.set("Cross-Origin-Opener-Policy", "same-origin");
    res_.set("Cross-Origin-Resource-Policy", "same-origin");
    res_.keep_alive(keepAlive);
    if (!head) res_.body() = std::string(body);
    // Taken from the argument and not from the stored body: a HEAD for an asset of 1200 bytes
    // announces 1200 and sends none.
    res_.content_length(body.size());
    http::async_write(stream_, res_,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                        if (ec || !keepAlive) {
                          self->shutdown();
                          return;
                        }
                        self->start();
                      });
  }

  // A received file, once per token, streamed from the disk.
  void download(std::string_view token) {
    // A HEAD gets 404 without asking for the token, so a probe of the link does not use up the
    // single download. For a GET the token is spent even if the file then fails to open.
    const bool head = parser_->get().method() == http::verb::head;
    auto d = head ? std::nullopt : srv_.handler.TakeDownload(token);
    http::file_body::value_type body;
    beast::error_code ec;
    if (d) body.open(d->Path.c_str(), beast::file_mode::scan, ec);
    if (!d || ec) {
      return respond(http::status::not_found, "text/plain; charset=utf-8", "no encontrado\n",
                     false);
    }
    fileRes_.emplace();
    auto& r = *fileRes_;
    r.result(http::status::ok);
    r.version(11);
    r.set(http::field::content_type, "application/octet-stream");
    r.set(http::field::content_disposition, ContentDisposition(d->Name));
    r.set(http::field::cache_control, "no-store");
    r.set("X-Content-Type-Options", "nosniff");
    r.set("Referrer-Policy", "no-referrer");
    r.set("Cross-Origin-Resource-Policy", "same-origin");
    r.keep_alive(false);
    r.body() = std::move(body);
    r.prepare_payload();
    http::async_write(stream_, r, [self = shared_from_this()](beast::error_code, size_t) {
      self->fileRes_.reset();
      self->shutdown();
    });
  }

  // Closes the sending side only, after what was already written. The socket itself closes when
  // the last reference to the session goes.
  void shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  Server::impl& srv_;
  slot slot_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::optional<http::response<http::file_body>> fileRes_;
};

}  // namespace

// Rearms itself after each connection and after errors; only the abort that closing the acceptor
// causes ends the loop.
void Server::impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      // Slots are added only here, on the I/O thread, so the check and the later increment cannot
      // race. With 63 open the next is taken; with 64 the new socket closes as it leaves scope.
      if (conns.load() >= kMaxConnections) {
        log("web: too many open connections, one refused");
      } else {
        sock.set_option(tcp::no_delay(true), ec);
        std::make_shared<httpSession>(std::move(sock), *this, slot(&conns))->start();
      }
    }
    accept();
  });
}

void Server::impl::opened(std::shared_ptr<wsSession> s) {
  if (current) current->replace();
  current = s;
  handler.Opened(std::move(s));
}

void Server::impl::closed(const std::shared_ptr<wsSession>& s) {
  // A replaced page closes after its successor has become current, so only the page still in
  // charge may clear it. The handler is told in both cases.
  if (current == s) current.reset();
  handler.Closed(s);
}

core::Result<std::unique_ptr<Server>> Server::Listen(Options opts, PageHandler& handler) {
  auto i = std::make_shared<impl>(std::move(opts), handler);
  beast::error_code ec;
  const auto addr = asio::ip::make_address(i->opts.Listen.IP, ec);
  if (ec) return core::Fail(core::Errorf("web: {}: {}", i->opts.Listen.IP, ec.message()));
  const tcp::endpoint ep(addr, i->opts.Listen.Port);
  // Each step runs only if the ones before it succeeded, and the first error is the one reported.
  // The address option must be set before bind to have an effect.
  i->acceptor.open(ep.protocol(), ec);
  if (!ec) i->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) i->acceptor.bind(ep, ec);
  if (!ec) i->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return core::Fail(
        core::Errorf("web: cannot listen on {}: {}", HostOf(i->opts.Listen), ec.message()));
  }
  // Must come before host and csp, which both carry the port: asked for 0, the system may have
  // given 50123, and browsers will send that one.
  i->opts.Listen.Port = i->acceptor.local_endpoint().port();
  i->host = HostOf(i->opts.Listen);
  i->csp = fmt::format(
      "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
      "connect-src ws://{}; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      i->host);
  return std::unique_ptr<Server>(new Server(std::move(i)));
}

Server::Server(std::shared_ptr<impl> i) : impl_(std::move(i)) {}

// Run has returned (or never ran): every page connection is ended, and the handlers of their
// aborted operations run now, so that none is left in the context holding a page, which holds
// the context. A page the handler still holds keeps the context until it lets go.
Server::~Server() {
  beast::error_code ec;
  impl_->acceptor.close(ec);
  impl_->current.reset();
  for (const auto& w : impl_->pages) {
    if (auto p = w.lock()) p->end();
  }
  // A stopped context runs nothing until it is restarted. The handlers run by poll may call
  // PageHandler::Closed, on the destroying thread, so the handler must still exist.
  impl_->io.restart();
  while (impl_->io.poll() > 0) {
  }
}

std::string Server::URL() const {
  return fmt::format("http://{}/{}/", impl_->host, impl_->opts.Secret);
}

uint16_t Server::Port() const { return impl_->opts.Listen.Port; }

void Server::Run(const core::Context& ctx) {
  // Queued before io.run(), which would return at once with no work to wait for.
  impl_->accept();
  std::jthread stopper([this, done = ctx.Done()] {
    done.Wait();
    // Posted because the acceptor and current belong to the I/O thread. stop() makes run() return
    // with connections still open; what is left of them is finished by the destructor.
    asio::post(impl_->io, [this] {
      beast::error_code ec;
      impl_->acceptor.close(ec);
      if (impl_->current) impl_->current->close();
      impl_->io.stop();
    });
  });
  impl_->io.run();
}

std::string ContentDisposition(std::string_view name) {
  // The name percent-encoded as UTF-8; a plain ASCII fallback for old readers.
  std::string enc, plain;
  // Works byte by byte: "Año 1.pdf" gives "A%C3%B1o%201.pdf" and the fallback "A__o_1.pdf", one
  // underscore per byte. Quotes and line breaks are replaced too, so a name cannot end the header
  // value early.
  for (unsigned char c : name) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    enc += safe ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    plain += safe ? static_cast<char>(c) : '_';
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", plain, enc);
}

const Asset* FindAsset(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const Asset& a : Assets()) {
    if (a.Path == path) return &a;
  }
  return nullptr;
}

}  // namespace qd::tech::web
