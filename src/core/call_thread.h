// CallThread: one thread that runs the calls handed to it, one at a time and in the order given,
// for system objects that belong to the thread that made them (a screen device context must be
// released by the thread that got it; the injector's calls keep their order).
#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "core/chan.h"
#include "core/event.h"

namespace qd::core {

// Thread-safe; a call must not Run or Stop on its own thread. Run hands a call over (no buffer) and
// waits until it has run; after Stop, Run returns false without running anything. The destructor
// stops and joins the thread.
class CallThread {
 public:
  CallThread();
  ~CallThread();
  CallThread(const CallThread&) = delete;
  CallThread& operator=(const CallThread&) = delete;

  // Runs f on the thread and waits for it; false (f not run) once the thread is stopped.
  bool Run(const std::function<void()>& f);
  // Runs last (when given) as the thread's final call and ends the thread's work; callers waiting
  // to hand a call over fail. Only the first Stop runs its call; later ones do nothing.
  void Stop(const std::function<void()>& last = {});

 private:
  Chan<std::function<void()>> calls_{0};
  Event done_;
  std::once_flag once_;
  std::jthread thread_;  // last: started once the members it uses exist
};

}  // namespace qd::core
