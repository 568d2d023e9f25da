// The agent's modes besides the service loop itself.
#pragma once

#include <string>

#include "agent/config.h"
#include "agent/service.h"
#include "core/context.h"
#include "core/error.h"

namespace qd::agent {

// The error of the installation that the person declined.
extern const core::Error errInstallCancelled;

// Installs unattended access for this user with the technician key text.
core::Status installUnattended(const std::string& techKey, const agentConfig& cfg);
// Removes unattended access of this user.
core::Status uninstallUnattended();
// The unattended mode, started at log-on.
core::Status runUnattended(const core::Context& ctx, const agentConfig& cfg);

}  // namespace qd::agent
