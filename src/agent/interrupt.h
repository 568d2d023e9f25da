// The platform's interrupt (Ctrl+C, Ctrl+Break) and termination requests (SIGTERM; on Windows
// console close, log-off and shutdown) cancel the root context instead of killing the process.
#pragma once

#include "core/context.h"

namespace qd::agent {

class interruptHandler {
 public:
  // Starts handling: the first such event cancels root; later ones are ignored.
  explicit interruptHandler(core::Context root);
  // Stops handling and restores the platform's default behaviour.
  ~interruptHandler();
  interruptHandler(const interruptHandler&) = delete;
  interruptHandler& operator=(const interruptHandler&) = delete;

  // Called when the running mode has wound down (on Windows the console handler waits for it
  // before letting the platform end the process).
  void modeFinished();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace qd::agent
