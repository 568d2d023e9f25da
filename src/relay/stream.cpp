// The relay stream: the bind over WebSocket, and a reader task that queues the packets so that
// reads can wait with deadlines without ever cutting a WebSocket frame in half.
#include "relay/stream.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/utf8.h"
#include "net/context_watch.h"
#include "relay/bind.h"
#include "relay/packets.h"
#include "relay/stream_writer.h"

namespace qd::relay {

// Carries relay packets over a WebSocket behind the net::PacketConn interface. DialStream
// connects, lets BindStream read the relay's answer directly, and only then hands the connection
// to streamConn, whose thread takes over the reading. Received packets pass through a bounded
// queue to ReadFrom, while outgoing ones go to the stream writer. The mutex mu_ ties the reader
// thread, ReadFrom and Close together through the queue, the deadline and the closing flags.
std::string StreamURL(std::string_view signalURL) {
  // scheme://host[:port] and nothing after it.
  size_t scheme = signalURL.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = signalURL.find_first_of("/?#", start);
  return std::string(signalURL.substr(0, end)) + std::string(kStreamPath);
}

core::Status BindStream(const core::Context& ctx, ws::Conn& conn, std::string_view token,
                        core::Duration limit) {
  if (auto s = conn.WriteMessage(ws::BinaryMessage, BuildBind(token)); !s) return s;
  const int64_t oldMax = conn.MaxMessageSize;
  conn.MaxMessageSize = kMaxStreamPacket;
  conn.SetReadDeadline(core::SteadyClock::now() + limit);
  std::optional<core::Result<ws::Message>> answer;
  {
    // The context ends the wait by closing the connection: nothing more is read from it then.
    net::ContextWatch tie(ctx, [&conn] { (void)conn.Close(); });
    answer = conn.ReadMessage();
  }
  conn.SetReadDeadline(std::nullopt);
  conn.MaxMessageSize = oldMax;
  // Checked before the answer, since a read cut short by the watch fails with an error that hides
  // the real cause.
  if (auto err = ctx.Err()) return core::Fail(err);
  if (!*answer) {
    if (core::Is(answer->error(), net::ErrTimeout)) return core::Fail(ErrNoBindAnswer);
    return core::Fail(answer->error());
  }
  const auto& d = (*answer)->Data;
  if ((*answer)->Type == ws::BinaryMessage && IsControl(d)) {
    auto c = parseControl(d);
    if (c.code == kCodeAccepted) return {};
    if (c.code == kCodeRefused) {
      return core::Fail(core::Error(
          fmt::format("relay: bind rechazado ({})", core::PrintableUTF8(c.rest)), ErrBindRefused));
    }
  }
  // A text message, a non-control packet or another code ends up here: one message is read, with
  // no second try.
  return core::Fail(ErrNoBindAnswer);
}

namespace {

class streamConn final : public net::PacketConn {
 public:
  explicit streamConn(std::unique_ptr<ws::Conn> conn) : conn_(std::move(conn)), writer_(*conn_) {
    conn_->MaxMessageSize = kMaxStreamPacket;
    reader_ = std::jthread([this] { readLoop(); });
  }
  ~streamConn() override { (void)Close(); }

  core::Result<size_t> ReadFrom(std::span<uint8_t> buf, net::UDPAddr& from) override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!queue_.empty()) {
        auto p = std::move(queue_.front());
        queue_.pop_front();
        // Behaves like a datagram: a 1500-byte packet read into 1200 bytes returns 1200 and the
        // rest is lost.
        size_t n = std::min(buf.size(), p.size());
        std::copy_n(p.begin(), n, buf.begin());
        from = {};
        return n;
      }
      // Tested after the queue, so packets that arrived before the close are still delivered.
      if (closed_) return core::Fail(net::ErrClosed);
      if (deadline_ && core::SteadyClock::now() >= *deadline_) return core::Fail(net::ErrTimeout);
      if (deadline_) {
        cv_.wait_until(lock, *deadline_);
      } else {
        cv_.wait(lock);
      }
    }
  }

  core::Status WriteTo(std::span<const uint8_t> data, const net::UDPAddr& to) override {
    return Write(data, to, net::Traffic::kUrgent);
  }

  core::Status Write(std::span<const uint8_t> data, const net::UDPAddr&, net::Traffic t) override {
    {
      std::lock_guard lock(mu_);
      // Tests closed_ rather than closeCalled_, so a write made while Close drains still reaches
      // the writer.
      if (closed_) return core::Fail(net::ErrClosed);
    }
    return writer_.Push(data, t);
  }

  core::Duration QueueDelay() const override { return writer_.QueueDelay(); }

  void SetReadDeadline(std::optional<core::TimePoint> t) override {
    std::lock_guard lock(mu_);
    deadline_ = t;
    // Wakes a waiting ReadFrom, which would otherwise sleep on by the old deadline.
    cv_.notify_all();
  }

  net::UDPAddr LocalAddr() const override { return {}; }

  core::Status Close() override {
    {
      std::lock_guard lock(mu_);
      // A second caller returns at once, without waiting for the first to finish.
      if (closeCalled_) return core::Fail(net::ErrClosed);
      closeCalled_ = true;
    }
    // What was queued before Close (the link's farewell) still goes out, within the time a UDP
    // send may wait for room.
    writer_.Drain(net::kUDPWriteWait);
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    (void)conn_->Close();  // wakes the reader and a write in progress
    std::lock_guard join(joinMu_);
    // The reader thread must not join itself, should Close run on it.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    writer_.Join();
    return {};
  }

 private:
  void readLoop() {
    for (;;) {
      // Reads without holding mu_, so ReadFrom and SetReadDeadline can proceed while this blocks.
      auto m = conn_->ReadMessage();
      std::lock_guard lock(mu_);
      if (!m) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      // Text messages are nothing the relay sends on this path.
      if (m->Type != ws::BinaryMessage || queue_.size() >= kStreamQueue) continue;
      // Once kStreamQueue packets wait, newer ones are dropped and the queued ones kept.
      queue_.push_back(std::move(m->Data));
      cv_.notify_all();
    }
  }

  std::unique_ptr<ws::Conn> conn_;
  streamWriter writer_;
  std::mutex mu_;  // guards the queue, closed_, closeCalled_ and the deadline
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  bool closed_ = false, closeCalled_ = false;
  std::optional<core::TimePoint> deadline_;
  std::mutex joinMu_;
  // Declared last so that it is destroyed, and thereby joined, before the members readLoop uses.
  std::jthread reader_;
};

}  // namespace

std::unique_ptr<net::PacketConn> NewStreamConn(std::unique_ptr<ws::Conn> conn) {
  return std::make_unique<streamConn>(std::move(conn));
}

core::Result<std::unique_ptr<net::PacketConn>> DialStream(const core::Context& ctx,
                                                          std::string_view url,
                                                          const ws::DialOptions& opts,
                                                          std::string_view token,
                                                          core::Duration limit) {
  // The limit covers the dial here and starts afresh for the bind answer, so 5 s can become about
  // 10 s in all.
  auto sub = ctx.WithTimeout(limit);
  auto conn = ws::Dial(sub, url, &opts);
  // Asks ctx, not sub: the caller's cancellation is returned as such, while a dial that merely ran
  // out of time keeps its own error.
  if (auto err = ctx.Err()) return core::Fail(err);
  if (!conn) return core::Fail(core::Wrap(conn.error(), "relay TLS"));
  if (auto s = BindStream(ctx, **conn, token, limit); !s) return core::Fail(s.error());
  return NewStreamConn(std::move(*conn));
}

}  // namespace qd::relay
