// TCP streams and the dialler: resolution on a helper thread bounded by the context, then one
// connection attempt per address, each cut short by the context's end.
#include "net/tcp.h"

#include <mutex>

#include "core/detached.h"
#include "core/select.h"
#include "net/context_watch.h"

namespace qd::net {

const core::Error ErrEOF{"EOF"};
const core::Error ErrClosed{"use of closed network connection"};
const core::Error ErrTimeout{"i/o timeout"};

// "::1" and "443" give "[::1]:443"; "localhost" and "80" give "localhost:80". The host is passed
// without brackets.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

core::Result<size_t> TCPConn::Read(std::span<uint8_t> buf) {
  // recv returns 0 for an empty buffer too, which RecvSome would report as ErrEOF.
  if (buf.empty()) return size_t{0};
  for (;;) {
    // Interrupt shuts only the sending side, so recv could still deliver data after Close; this
    // test is what ends reading.
    if (sock_->Interrupted()) return core::Fail(ErrClosed);
    auto n = sock_->RecvSome(buf);
    // The receive comes before the wait, so bytes that have already arrived are returned even when
    // the deadline has passed.
    if (n || n.error() != errWouldBlock) return n;
    if (auto w = sock_->Wait(false, ReadDeadline()); !w) return core::Fail(w.error());
  }
}

core::Status TCPConn::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (sock_->Interrupted()) return core::Fail(ErrClosed);
    auto n = sock_->SendSome(data);
    if (n) {
      // A send may take only part: if 4 of 10 bytes go, the next pass sends the other 6. After an
      // error the caller is not told how many bytes had gone out.
      data = data.subspan(*n);
      continue;
    }
    if (n.error() != errWouldBlock) return core::Fail(n.error());
    if (auto w = sock_->Wait(true, WriteDeadline()); !w) return w;
  }
  return {};
}

core::Status TCPConn::Close() {
  if (!sock_->Interrupt()) return core::Fail(ErrClosed);
  return {};
}

void TCPConn::SetReadDeadline(std::optional<core::TimePoint> t) {
  std::lock_guard lock(mu_);
  readDeadline_ = t;
}

void TCPConn::SetWriteDeadline(std::optional<core::TimePoint> t) {
  std::lock_guard lock(mu_);
  writeDeadline_ = t;
}

std::optional<core::TimePoint> TCPConn::ReadDeadline() const {
  std::lock_guard lock(mu_);
  return readDeadline_;
}

std::optional<core::TimePoint> TCPConn::WriteDeadline() const {
  std::lock_guard lock(mu_);
  return writeDeadline_;
}

// getaddrinfo cannot be cancelled: it runs on a detached thread that owns its share of the
// state, and the caller stops waiting when the context ends.
core::Result<std::vector<Endpoint>> resolve(const core::Context& ctx, const std::string& host,
                                            const std::string& port) {
  struct Shared {
    std::mutex mu;
    core::Result<std::vector<Endpoint>> result;
    core::Event done;
  };
  if (ctx.IsDone()) return core::Fail(ctx.Err());
  auto shared = std::make_shared<Shared>();
  // host and port are captured by value, because the caller may have returned while the lookup
  // still runs.
  const bool started = core::StartDetached([shared, host, port] {
    auto r = resolveBlocking(host, port);
    {
      std::lock_guard lock(shared->mu);
      shared->result = std::move(r);
    }
    // Fired after the result is stored, so the woken caller finds it complete.
    shared->done.Fire();
  });
  // Without a thread the lookup runs on the caller's own, and the context cannot cut it short.
  if (!started) return resolveBlocking(host, port);
  core::EventCase resolved(shared->done), ended(ctx.Done());
  // Select gives the index of the case that fired: 1 is ended, and the late result is then dropped
  // with the last share of the state.
  if (core::Select({&resolved, &ended}) == 1) return core::Fail(ctx.Err());
  std::lock_guard lock(shared->mu);
  return std::move(shared->result);
}

core::Result<std::unique_ptr<TCPConn>> DialTCP(const core::Context& ctx, std::string_view host,
                                               std::string_view port) {
  if (ctx.IsDone()) return core::Fail(ctx.Err());
  auto eps = resolve(ctx, std::string(host), std::string(port));
  if (!eps) return core::Fail(eps.error());
  core::Error last;
  for (const Endpoint& ep : *eps) {
    auto sock = Socket::StartConnect(ep);
    if (!sock) {
      last = sock.error();
      continue;
    }
    Socket* s = sock->get();
    core::Status st;
    bool cancelled;
    {
      // The inner scope matters: the watch's destructor joins its thread, so the action cannot
      // touch s once the socket is moved into a TCPConn or destroyed for the next address.
      ContextWatch watch(ctx, [s] { s->Interrupt(); });
      st = s->FinishConnect(ctx.Deadline());
      cancelled = watch.Triggered();
    }
    // Tested before st, because an interrupted wait reports ErrClosed and the caller must get the
    // context's error. IsDone also catches an end that came after Triggered was read, when the
    // socket may already be interrupted.
    if (cancelled || ctx.IsDone()) return core::Fail(ctx.Err());
    // The context's own deadline passed in the wait before its timer marked it.
    if (!st && st.error() == ErrTimeout) return core::Fail(core::ErrDeadlineExceeded);
    if (st) return std::make_unique<TCPConn>(std::move(*sock));
    // Only the error of the last address tried reaches the caller.
    last = core::Wrapf(st.error(), "net: conexión a {} fallida", ep.text);
  }
  if (!last) last = core::Errorf("net: {} no tiene direcciones", host);
  return core::Fail(last);
}

}  // namespace qd::net
