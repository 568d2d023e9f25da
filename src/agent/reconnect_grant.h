// The reconnect grant: the permission for one technician to come back without being asked,
// held by the service loop while the agent runs: the question, the grant's creation, its
// hand-over to the technician at the start of each session, and its withdrawal.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "core/chan.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/context.h"
#include "core/error.h"
#include "input/conn.h"

namespace qd::agent {

struct reconnectGrant {
  std::array<uint8_t, 16> secret{};  // from the cryptographic random source
  std::string operatorName;          // the technician's name at the time of the grant
  bool control = false;              // whether the returning technician gets remote control

  // Whether a join request's auth text carries the secret's identifier (transport::grantID, 32
  // lower-case hex digits). Compares in constant time.
  bool matches(std::string_view auth) const;
};

// matches with a grant that may be absent (then false).
bool grantMatches(const std::shared_ptr<reconnectGrant>& grant, std::string_view auth);

// Fills the buffer from a cryptographic random source.
using randomFn = std::function<core::Status(std::span<uint8_t>)>;
core::Status systemRandom(std::span<uint8_t> buf);

// Asks whether the technician may come back without a question while this window stays open.
// True only for the answers "s", "si" and "sí"; a closed queue or the end of ctx is no.
bool askReconnect(const core::Context& ctx, std::string_view operatorName,
                  core::Chan<std::string> lines, const core::TextSink& out);

// Right after the person approved a request: asks askReconnect and, on yes, replaces grant by a
// new one with 16 random bytes, the technician's name (made printable) and the control choice.
// On no, or when the random source fails (silently), grant stays as it was.
void offerReconnect(const core::Context& ctx, std::shared_ptr<reconnectGrant>& grant,
                    std::string_view operatorName, bool control, core::Chan<std::string> lines,
                    const core::TextSink& out, const randomFn& random = systemRandom);

// The hand-over at the start of a session with a grant: sends its payload "6" up to 6 times,
// every apart, stopping before a sending once ctx has ended; send errors are ignored. Blocks.
inline constexpr int kGrantSends = 6;
void sendGrant(const core::Context& ctx, input::Conn& conn, const reconnectGrant& grant,
               core::Duration every = std::chrono::seconds(1));
// sendGrant on a task of its own with a copy of the payload; conn must outlive the task.
std::jthread startGrantSender(const core::Context& ctx, input::Conn& conn,
                              const reconnectGrant& grant);

// "r" during a session: without a grant says so; with one says it is withdrawn, drops it and
// sends "7" (errors ignored). Returns true when a grant was dropped (the session then shows
// its status block).
bool revokeInSession(std::shared_ptr<reconnectGrant>& grant, input::Conn& conn,
                     const core::TextSink& out);
// "r" while waiting for a join request: with a grant says it is withdrawn and drops it; without
// one does nothing.
void revokeWhileWaiting(std::shared_ptr<reconnectGrant>& grant, const core::TextSink& out);

// The unattended state of the unattended mode.
struct uaState;

}  // namespace qd::agent
