// The first half of a session: registration and the code box, the wait for a join request
// (with "r" withdrawing a reconnect grant), and the decision on each request (the join guard in
// unattended mode, a matching reconnect grant, or the person's answer) until one is approved.
#pragma once

#include <string>
#include <utility>

#include "agent/config.h"
#include "agent/link_check.h"
#include "agent/service.h"
#include "agent/session.h"
#include "core/context.h"
#include "core/error.h"
#include "protocol/protocol.h"
#include "signal/signal.h"

namespace qd::agent {

// What an approval hands to the runtime.
struct approval {
  protocol::SessionInfo info;
  bool control = false;  // the technician may operate the computer from the start
  // The reconnect grant belongs to this technician: it admitted them, or their approval created
  // it. Only then is its secret handed over in the session.
  bool grantHolder = false;
  signal::JoinRequest request;  // the request let in
  linkProofNeed proof;          // what the technician must prove inside the link
};

// The line of a refused unattended join: a token refused by the guard, or a link whose first
// payload does not prove the key.
std::string unattendedRefusal(const signal::JoinRequest& req);
// The line of a technician let in by a reconnect grant whose link did not prove the secret.
std::string grantRefusal(const signal::JoinRequest& req);

// The visible name: the configured one, else the computer's.
std::string visibleName(const agentConfig& cfg, const sessionIO& io);

// Registers (attended or, with state.ua, unattended), updates the state (dropping a grant when
// the code changed) and writes the code box.
core::Status registerAgent(const core::Context& ctx, signal::Signal& sig, serviceState& state,
                           const agentConfig& cfg, const sessionIO& io);

// The next join request, taking console lines meanwhile ("r" withdraws a grant).
core::Result<signal::JoinRequest> waitRequest(const core::Context& ctx, signal::Signal& sig,
                                              serviceState& state, const sessionIO& io);

// Asks the person: {approved, control allowed}.
std::pair<bool, bool> askAccess(const core::Context& ctx, const signal::JoinRequest& req,
                                const sessionIO& io);

// Waits for requests and decides on each until one is approved; errCodeExpired when the code
// expired, the failure of the server otherwise.
core::Result<approval> admit(const core::Context& ctx, signal::Signal& sig, serviceState& state,
                             const agentConfig& cfg, const sessionIO& io);

}  // namespace qd::agent
