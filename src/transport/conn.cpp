// The running link: one reader task owns the path's reads; senders seal with their own
// counters; the keepalive task refreshes the path and gives up on a silent peer.
#include "transport/conn.h"

#include <array>

#include "core/payload_kinds.h"
#include "core/select.h"
#include "relay/packets.h"

namespace qd::transport {

const core::Error ErrConnClosed{"transport: conexión cerrada"};
const core::Error ErrPeerClosed{"transport: el otro extremo cerró la sesión"};
const core::Error ErrPeerTimeout{"transport: el otro extremo no responde"};
const core::Error ErrPayloadTooLarge{"transport: carga demasiado grande"};

namespace {

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             core::SteadyClock::now().time_since_epoch())
      .count();
}

constexpr int kFarewells = 3;

}  // namespace

Conn::Conn(std::unique_ptr<net::PacketConn> path, std::vector<uint8_t> key, Options opts,
           sessionKeys keys, std::string transcript)
    : path_(std::move(path)),
      key_(std::move(key)),
      opts_(std::move(opts)),
      keys_(std::move(keys)),
      transcript_(std::move(transcript)) {}

Conn::~Conn() {
  if (started_) {
    Close();
  } else {
    path_->Close();
  }
}

void Conn::start(std::string mode, net::UDPAddr remote, std::string relayToken) {
  mode_ = std::move(mode);
  remote_ = remote;
  relayToken_ = std::move(relayToken);
  touch();
  started_ = true;
  reader_ = std::jthread([this] { readLoop(); });
  keepalive_ = std::jthread([this] { keepaliveLoop(); });
}

void Conn::touch() { lastRecv_.store(nowNanos()); }

core::Status Conn::sendSealed(uint8_t kind, std::span<const uint8_t> payload) {
  // One buffer per sending thread: no allocation per packet once it has grown.
  thread_local std::vector<uint8_t> packet;
  packet.clear();
  uint64_t ctr = sendCtr_.fetch_add(1) + 1;
  if (auto s = sealInto(*keys_.send, ctr, kind, payload, packet); !s) return s;
  return path_->Write(packet, remote_, trafficOf(kind, payload));
}

net::Traffic trafficOf(uint8_t kind, std::span<const uint8_t> payload) {
  // A picture's tiles and its frame end, and a file's bytes: what may wait, or be dropped and
  // asked for again (the file's channel resends them).
  if (kind == kKindData && !payload.empty() &&
      (payload[0] == core::kinds::TileFragment || payload[0] == core::kinds::FrameEnd ||
       payload[0] == core::kinds::FileDataChunk)) {
    return net::Traffic::kBulk;
  }
  return net::Traffic::kUrgent;
}

core::Status Conn::Send(std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPayload) {
    return core::Fail(core::Error(fmt::format("transport: la carga supera {} bytes", kMaxPayload),
                                  ErrPayloadTooLarge));
  }
  if (done_.Fired()) return core::Fail(Err());
  auto s = sendSealed(kKindData, payload);
  if (!s && done_.Fired()) return core::Fail(Err());  // the socket closed under the send
  return s;
}

core::Result<std::vector<uint8_t>> Conn::Recv(const core::Context& ctx) {
  core::Chan<std::vector<uint8_t>>::RecvCase item(recv_);
  core::EventCase cancelled(ctx.Done()), ended(done_);
  switch (core::Select({&item, &cancelled, &ended})) {
    case 0:
      return std::move(*item.value);  // recv_ is never closed
    case 1:
      return core::Fail(ctx.Err());
    default: {
      std::vector<uint8_t> last;
      if (recv_.TryRecv(last) == core::RecvState::kValue) return last;
      return core::Fail(Err());
    }
  }
}

core::Error Conn::Err() const {
  std::lock_guard lock(errMu_);
  return err_;
}

void Conn::readLoop() {
  std::array<uint8_t, 2048> buf;
  std::vector<uint8_t> plain;
  plain.reserve(buf.size());
  for (;;) {
    net::UDPAddr from;
    auto n = path_->ReadFrom(buf, from);
    if (!n) {
      shutdown(ErrConnClosed, false);
      return;
    }
    std::span<const uint8_t> d(buf.data(), *n);
    if (mode_ == kModeRelay && (from != remote_ || relay::IsControl(d))) continue;
    if (mode_ == kModeRelayTLS && relay::IsControl(d)) continue;
    if (d.size() > 5 && d[4] == kSealed) {
      auto h = openInto(*keys_.recv, d, plain);
      if (!h || !replay_.check(h->counter)) continue;
      touch();
      if (h->kind == kKindData) {
        // The reader is the queue's only producer, so a full queue stays full until it sends.
        if (recv_.Len() >= kRecvQueue) {
          dropped_.fetch_add(1);
        } else {
          recv_.TrySend(std::vector<uint8_t>(plain));
        }
      } else if (h->kind == kKindClose) {
        shutdown(ErrPeerClosed, false);
        return;
      }
      continue;
    }
    // A late punch request is still answered, but punch packets are no sign of life: they
    // authenticate with the session's punch key alone, and a recorded one can be replayed.
    auto p = parse(key_, d);
    if (!p.valid) continue;
    if (p.type == kPunchRequest) {
      if (auto ack = buildAuth(key_, kPunchAck)) (void)path_->WriteTo(*ack, from);
    }
  }
}

void Conn::keepaliveLoop() {
  const auto bind = relay::BuildBind(relayToken_);
  const int64_t limit =
      std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.PeerTimeout).count();
  while (!done_.WaitFor(opts_.KeepAlive)) {
    if (mode_ == kModeRelay) (void)path_->WriteTo(bind, remote_);
    (void)sendSealed(kKindKeepalive, {});
    if (nowNanos() - lastRecv_.load() > limit) {
      shutdown(ErrPeerTimeout, false);
      return;
    }
  }
}

void Conn::shutdown(const core::Error& reason, bool farewell) {
  std::call_once(once_, [&] {
    if (farewell) {
      for (int i = 0; i < kFarewells; ++i) (void)sendSealed(kKindClose, {});
    }
    {
      std::lock_guard lock(errMu_);
      err_ = reason;
    }
    done_.Fire();
    path_->Close();
  });
}

core::Status Conn::Close() {
  shutdown(ErrConnClosed, true);
  // Callers on several threads take turns: a thread may be joined once only.
  std::lock_guard lock(joinMu_);
  for (auto* t : {&reader_, &keepalive_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
  return {};
}

}  // namespace qd::transport
