// The unattended mode: started at log-on, it registers as a device that keeps its code and lets
// in only the technician who signs a token with the installed key.
#pragma once

#include <functional>

#include "agent/config.h"
#include "agent/service.h"
#include "core/context.h"
#include "core/error.h"
#include "unattended/config.h"

namespace qd::agent {

// The mode itself: the installation's configuration, "agente.pid", the console window, then the
// service loop with the unattended state. Returns a fatalError when it cannot start.
core::Status runUnattended(const core::Context& ctx, const agentConfig& cfg);

// What runUnattended reaches outside itself; tests replace parts of it.
struct unattendedDeps {
  std::function<unattended::uaLoaded()> load;  // loadUAConfig
  serviceDeps service;                         // the sessions, the retry wait, the dialogue
};

core::Status runUnattendedWith(const core::Context& ctx, agentConfig cfg,
                               const unattendedDeps& deps);

}  // namespace qd::agent
