// The second half of a session, from the approval to its end: the peer link, the screen source,
// the video sender, remote control, the monitor list, the payload dispatcher, and the loop of
// status lines and console commands until the person, the technician, the server, the link or a
// cancellation ends it. Everything it creates is released before it returns.
#pragma once

#include "agent/config.h"
#include "agent/service.h"
#include "agent/session.h"
#include "agent/session_setup.h"
#include "core/context.h"
#include "core/error.h"
#include "signal/signal.h"

namespace qd::agent {

// Runs the approved session. No error after a normal end; a fatalError when the screen source
// cannot be opened; any other error when the link or the sending of the screen failed.
core::Status runApproved(const core::Context& ctx, signal::Signal& sig, serviceState& state,
                         const agentConfig& cfg, const sessionIO& io, const approval& ok);

}  // namespace qd::agent
