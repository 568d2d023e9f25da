// Runs an action (closing a socket) when a context ends while a blocking step is under way, so
// that connects and handshakes that cannot take a context are still cut short at once.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "core/context.h"
#include "core/event.h"

namespace qd::net {

class ContextWatch {
 public:
  ContextWatch(const core::Context& ctx, std::function<void()> onDone);
  ~ContextWatch();  // stops watching; waits for a running action to finish
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

  // Whether the context ended while watched (the action ran).
  bool Triggered() const { return triggered_.load(); }

 private:
  core::Event stop_;
  std::atomic<bool> triggered_{false};
  std::jthread thread_;
};

}  // namespace qd::net
