// The running peer link: sealed payloads to and from the other end over one datagram path (a UDP
// socket, or the relay's TLS stream), with replay protection, keepalives (and relay bind repeats),
// a peer timeout and a farewell. Only sealed packets that open and pass the replay window show that
// the other end is alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event.h"
#include "core/payload_conn.h"
#include "net/udp.h"
#include "protocol/protocol.h"
#include "transport/crypto.h"
#include "transport/options.h"

namespace qd::transport {

// Shutdown reasons.
extern const core::Error ErrConnClosed;   // "transport: conexión cerrada"
extern const core::Error ErrPeerClosed;   // "transport: el otro extremo cerró la sesión"
extern const core::Error ErrPeerTimeout;  // "transport: el otro extremo no responde"
// Cause of "transport: la carga supera 1200 bytes".
extern const core::Error ErrPayloadTooLarge;

inline constexpr size_t kRecvQueue = 4096;
inline constexpr const char* kModeP2P = "p2p";
inline constexpr const char* kModeRelay = "relay";
inline constexpr const char* kModeRelayTLS = "relay-tls";

class Conn;
struct punchPhase;
class linkSetup;

// The class of a sealed packet on a path that queues: video tiles and frame ends are bulk,
// everything else (input, control, keepalives, the farewell) urgent.
net::Traffic trafficOf(uint8_t kind, std::span<const uint8_t> payload);

// Turns an approved session into a running link (see establish.cpp).
core::Result<std::unique_ptr<Conn>> Establish(const core::Context& ctx, Signaler& sig,
                                              const protocol::SessionInfo& session, Options opts);

// Threads: Send from any number of threads; Recv from one consuming thread; the rest from any.
// Two tasks run from start until shutdown: the reader (the path's only reader) and the
// keepalive; they do the same on every path. The destructor closes the link (with the farewell) and
// joins them.
class Conn final : public core::PayloadConn {
 public:
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Seals and sends one payload of at most 1200 bytes; after shutdown, the reason.
  core::Status Send(std::span<const uint8_t> payload) override;
  // The next payload in order of arrival; after shutdown the queued ones, then the reason.
  core::Result<std::vector<uint8_t>> Recv(const core::Context& ctx);
  // Farewell (three close packets), shutdown, and waits for both tasks. Always succeeds; a
  // later call sends nothing and keeps the first reason.
  core::Status Close();
  core::Event Done() const { return done_; }
  // The shutdown reason, or an empty error while running.
  core::Error Err() const;
  std::string Mode() const { return mode_; }
  std::string VerificationCode() const { return keys_.sas; }
  // The link's transcript as this end saw it (transcriptOf): what the technician's proofs inside
  // the link are bound to.
  const std::string& Transcript() const { return transcript_; }
  net::UDPAddr RemoteAddr() const { return remote_; }
  net::UDPAddr LocalAddr() const { return path_->LocalAddr(); }
  // Payloads thrown away because the receive queue was full.
  uint64_t Dropped() const { return dropped_.load(); }
  // How long video has been waiting ahead of the path's socket (zero on UDP).
  core::Duration QueueDelay() const { return path_->QueueDelay(); }

 private:
  friend class linkSetup;
  friend struct punchPhase;
  Conn(std::unique_ptr<net::PacketConn> path, std::vector<uint8_t> key, Options opts,
       sessionKeys keys, std::string transcript);

  void start(std::string mode, net::UDPAddr remote, std::string relayToken);
  void readLoop();
  void keepaliveLoop();
  void shutdown(const core::Error& reason, bool farewell);
  // Seals kind and payload with the next counter and sends the datagram to remote_.
  core::Status sendSealed(uint8_t kind, std::span<const uint8_t> payload);
  void touch();

  std::unique_ptr<net::PacketConn> path_;
  const std::vector<uint8_t> key_;
  Options opts_;
  std::string mode_;
  net::UDPAddr remote_;
  std::string relayToken_;
  const sessionKeys keys_;
  const std::string transcript_;
  std::atomic<uint64_t> sendCtr_{0};
  replayFilter replay_;
  std::atomic<int64_t> lastRecv_{0};  // steady-clock nanoseconds of the last sealed packet opened
  core::Chan<std::vector<uint8_t>> recv_{kRecvQueue};
  core::Event done_;
  std::once_flag once_;
  mutable std::mutex errMu_;
  core::Error err_;
  std::atomic<uint64_t> dropped_{0};
  bool started_ = false;
  std::mutex joinMu_;  // guards the joins of the two tasks (never taken by the tasks)
  std::jthread reader_, keepalive_;
};

}  // namespace qd::transport
