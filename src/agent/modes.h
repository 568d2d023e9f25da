// The agent's modes besides the service loop itself, and the session the loop runs.
#pragma once

#include <string>

#include "agent/config.h"
#include "agent/install.h"
#include "agent/service.h"
#include "core/context.h"
#include "core/error.h"

namespace qd::agent {

// The unattended mode, started at log-on.
core::Status runUnattended(const core::Context& ctx, const agentConfig& cfg);
// One attended or unattended session.
core::Status run(const core::Context& ctx, serviceState& state, agentConfig cfg);

}  // namespace qd::agent
