// The installation and removal of unattended access for this user: the consent dialogue that
// writes the configuration, and the removal that stops the running agent and deletes it all.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agent/config.h"
#include "core/console.h"
#include "core/context.h"
#include "core/error.h"
#include "unattended/token.h"

namespace qd::agent {

// The error of the installation that the person declined.
extern const core::Error errInstallCancelled;

// Installs unattended access for this user with the technician key text (empty: the built-in
// key): shows what the person agrees to, asks, and writes the configuration. The answer comes
// from the console line reader; an interruption (ctx ends) while it waits installs nothing and
// returns ctx's error.
core::Status installUnattended(const core::Context& ctx, const std::string& techKey,
                               const agentConfig& cfg);
// Removes unattended access of this user without a question; every step after finding the
// folder is carried out whatever the previous one gave.
core::Status uninstallUnattended();

// What the installation and removal reach outside themselves; tests replace parts of it.
struct installDeps {
  std::string builtinKey;  // the key used when none is given
  core::TextSink out;      // the dialogue
  // The answer's line; ErrChanClosed at the end of input, another error when interrupted.
  std::function<core::Result<std::string>()> readLine;
  std::function<core::Result<std::string>()> configDir;
  std::function<std::string()> hostName;
  std::function<unattended::WallTime()> now;
  std::function<core::Status(int64_t)> stopProgram;  // stopOwnProgram
  std::function<core::Status()> removeStartup;       // removeStartupEntries
  std::function<core::Status(const std::string&)> removeFolder;
  std::function<int64_t()> ownPID;
};

// The real program's dependencies: the console line reader (its wait ends with ctx), standard
// output, the platform's calls.
installDeps systemInstallDeps(const core::Context& ctx);

core::Status installWith(const std::string& techKey, const agentConfig& cfg,
                         const installDeps& deps);
core::Status uninstallWith(const installDeps& deps);

}  // namespace qd::agent
