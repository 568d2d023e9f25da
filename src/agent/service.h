// The service loop: one session after another for as long as the program runs, with growing
// retry delays when the server cannot be reached, until cancellation or a fatal error.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/config.h"
#include "agent/reconnect_grant.h"
#include "core/clock.h"
#include "core/console.h"
#include "core/context.h"
#include "core/error.h"

namespace qd::agent {

// What outlives a session; read and written only on the loop's task.
struct serviceState {
  std::string code;                       // support code of the last registration
  std::string reclaim;                    // the server's reclaim token for that code
  std::shared_ptr<reconnectGrant> grant;  // permission to come back without being asked
  std::shared_ptr<uaState> ua;            // present only in unattended mode
};

// The session returned this when the support code expired unused.
extern const core::Error errCodeExpired;
// The session returned this when the server said it is stopping ("server_stopping"): the agent
// registers again at once (after less than a second, so that the agents of a stopping instance
// do not all arrive together), which reaches another instance behind the same name; when the
// server says so less than 30 s after the session began, it waits the growing delay instead.
extern const core::Error errServerStopping;

// One session: returns no error after a normal end, errCodeExpired, a fatalError, or any other
// error when the server or the peer link failed.
using sessionFn = std::function<core::Status(const core::Context&, serviceState&, agentConfig)>;
// The retry wait: returns the context's error when it ends first.
using waitFn = std::function<core::Status(const core::Context&, core::Duration)>;

struct serviceDeps {
  sessionFn run;
  waitFn wait;
  core::TextSink out;                    // the dialogue (standard output)
  std::function<core::TimePoint()> now;  // the steady clock when absent
};

// Runs sessions until the context is cancelled (returns its error) or a session ends with a
// fatalError (returns the held error). Never returns without an error.
core::Error serveState(const core::Context& ctx, serviceState& state, const agentConfig& cfg,
                       const serviceDeps& deps);

// The attended entry: serveState with an empty state.
core::Error serve(const core::Context& ctx, const agentConfig& cfg, const serviceDeps& deps);

}  // namespace qd::agent
