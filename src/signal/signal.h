// The agent's signalling client: one WebSocket connection to the signalling server, a reader
// task that sorts incoming messages into control messages and "signal" payloads, and blocking
// operations for each step of a session (register, wait for a join request, answer it, trade
// signal payloads, end).
//
// Threads: the reader task is the only caller of ReadMessage. Send, SendSignal and End may be
// called from any thread. Next and the operations built on it (RegisterClientKeep,
// RegisterDevice, WaitJoinRequest, Approve, Reject) take from the control queue and drop what
// they do not want: one thread at a time. RecvSignal may run on another thread meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/event.h"
#include "net/tls.h"
#include "protocol/protocol.h"
#include "transport/conn.h"
#include "transport/options.h"
#include "ws/websocket.h"

namespace qd::signal {

// Cause of every EndedError: "client: la sesión terminó".
extern const core::Error ErrEnded;

// The session or registration is over; Reason is the server's ("expired", …) or
// "connection_lost" when the connection failed.
class EndedError final : public core::ErrorDetail {
 public:
  explicit EndedError(std::string reason) : Reason(std::move(reason)) {}
  std::string Message() const override { return "sesión terminada: " + Reason; }
  core::Error Unwrap() const override { return ErrEnded; }
  std::string Reason;
};

// An "error" message of the server.
class ServerError final : public core::ErrorDetail {
 public:
  ServerError(std::string code, std::string message)
      : Code(std::move(code)), Message_(std::move(message)) {}
  std::string Message() const override { return fmt::format("servidor: {} ({})", Message_, Code); }
  std::string Code;
  std::string Message_;  // the server's text
};

struct Registration {
  std::string SessionID;
  std::string Code;
  std::chrono::system_clock::time_point ExpiresAt;
  std::string Reclaim;
};

struct JoinRequest {
  std::string OperatorName;  // "peer_name"
  std::string OperatorAddr;  // "peer_addr"
  std::string Auth;          // "auth"
  bool Verified = false;     // "verified": the server vouches for OperatorName
};

// The server's answer to a sign-in.
struct SignedIn {
  std::string Name;  // the name the server vouches for; empty when it keeps no technicians file
  bool Verified = false;
};

// Signs a sign-in challenge (hexadecimal text): the signature as hexadecimal.
using SignFn = std::function<core::Result<std::string>(std::string_view challenge)>;

struct Settings {
  std::optional<net::TLSConfig> TLSConfig;
  // The web proxy for the signalling connection and the relay over TLS (ws::DialOptions::Proxy).
  std::string Proxy{};
};

inline constexpr size_t kQueueSize = 32;
inline constexpr auto kReadTimeout = std::chrono::seconds(90);

class Signal final : public transport::Signaler {
 public:
  // Opens the connection, starts the reader and checks the server's "welcome" (version 1).
  static core::Result<std::unique_ptr<Signal>> Dial(const core::Context& ctx, std::string_view url,
                                                    const Settings* settings = nullptr);
  ~Signal();  // closes the connection if Close was not called, and joins the reader
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Attended registration with the previous code and reclaim token (empty the first time).
  core::Result<Registration> RegisterClientKeep(const core::Context& ctx, std::string_view name,
                                                std::string_view code, std::string_view reclaim);
  // Unattended registration of a device.
  core::Result<Registration> RegisterDevice(const core::Context& ctx, std::string_view name,
                                            std::string_view os, std::string_view code,
                                            std::string_view reclaim, std::string_view techKey,
                                            std::string_view user = {});
  // The next "join_request"; "join_cancelled" while none is pending is skipped.
  core::Result<JoinRequest> WaitJoinRequest(const core::Context& ctx);
  // Accepts the pending request: the session record of "session_started" (may be absent), or
  // an EndedError when the request was cancelled.
  core::Result<std::optional<protocol::SessionInfo>> Approve(const core::Context& ctx);
  // Refuses the pending request and waits for the server's "join_cancelled".
  core::Status Reject(const core::Context& ctx);

  // The technician's side: asks to join the agent with this support code (digits only) and
  // waits for the agent's answer. onPending, when given, runs once the server has queued the
  // request ("join_pending"). The session record of "session_started"; a ServerError for the
  // server's refusals ("unavailable", "rate_limited", …); an EndedError with the reason when the
  // request was cancelled ("rejected", "agent_left", …) or ended ("expired", …).
  core::Result<protocol::SessionInfo> Join(const core::Context& ctx, std::string_view name,
                                           std::string_view code, std::string_view auth,
                                           const std::function<void()>& onPending = nullptr);

  // The technician's sign-in with the public key techKey (hexadecimal): asks for a challenge and
  // answers it with sign. A ServerError for a refusal ("unknown_technician", "bad_signature", …).
  core::Result<SignedIn> SignIn(const core::Context& ctx, std::string_view techKey,
                                const SignFn& sign);
  // The signed-in technician's unattended computers.
  core::Result<std::vector<protocol::DeviceInfo>> Devices(const core::Context& ctx);

  // One "signal" message whose data is this JSON text (refused unless valid JSON).
  core::Status SendSignal(std::string_view json) override;
  core::Status SendSignal(const protocol::Candidates& c) {
    return SendSignal(protocol::Marshal(c));
  }
  core::Status SendSignal(const protocol::punchResult& p) {
    return SendSignal(protocol::Marshal(p));
  }
  // The next signal payload as raw JSON; EndedError once the session is marked ended.
  core::Result<std::string> RecvSignal(const core::Context& ctx) override;

  // Sets up the peer link of a started session with this connection carrying the signals. Once
  // it returns, signals are no longer wanted: the reader drops them (DroppedSignals counts them)
  // and goes on reading the control messages.
  core::Result<std::unique_ptr<transport::Conn>> Connect(const core::Context& ctx,
                                                         const protocol::SessionInfo& session,
                                                         transport::Options opts);

  // Encodes and writes one text message.
  core::Status Send(const protocol::Message& m);
  core::Status End();

  // Signals dropped because nobody wanted them any more (after the link was set up, or after
  // the session ended).
  uint64_t DroppedSignals() const { return dropped_.load(); }

  // Fires once, when the session is marked ended.
  core::Event Ended() const { return ended_; }
  std::string EndReason() const;

  // Sends Close 1000 and closes the connection, then waits for the reader to stop.
  core::Status Close();

  // The next control message (for the one thread that reads them).
  core::Result<protocol::Message> Next(const core::Context& ctx);

 private:
  Signal(std::unique_ptr<ws::Conn> conn, std::string url, ws::DialOptions dial);
  core::Result<protocol::Message> expect(const core::Context& ctx,
                                         std::initializer_list<std::string_view> types);
  core::Result<Registration> registerWith(const core::Context& ctx, const protocol::Message& m);
  void readLoop();
  void markEnded(const std::string& reason);

  std::unique_ptr<ws::Conn> conn_;
  // The server's URL and the dial's settings: the relay over TLS is dialled the same way.
  const std::string url_;
  const ws::DialOptions dial_;
  core::Chan<protocol::Message> ctrl_{kQueueSize};
  core::Chan<std::string> signals_{kQueueSize};
  core::Event done_;
  mutable std::mutex mu_;  // guards endReason_
  std::string endReason_;
  core::Event ended_;
  std::once_flag endOnce_;
  std::once_flag closeOnce_;
  core::Status closeResult_;
  // Cancelled when the session ends or Close is called: a reader waiting for room in signals_
  // then drops the payload, so that neither the end nor Close waits on a slow consumer.
  core::Context readerStop_ = core::Context::Background().WithCancel();
  // Cancelled with readerStop_, or once the link is set up: signals are then dropped at once, so
  // that a flood of them never holds up the control messages (a "session_ended", a ping).
  core::Context signalsOff_ = readerStop_.WithCancel();
  std::atomic<uint64_t> dropped_{0};
  std::jthread reader_;
};

}  // namespace qd::signal
