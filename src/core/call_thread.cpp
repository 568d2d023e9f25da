// The call thread's loop, hand-over and stop.
#include "core/call_thread.h"

namespace qd::core {

CallThread::CallThread()
    : thread_([this] {
        while (auto f = calls_.Recv()) (*f)();
      }) {}

CallThread::~CallThread() {
  Stop();
  // The jthread joins here: the loop has seen the end of the hand-over.
}

bool CallThread::Run(const std::function<void()>& f) {
  if (done_.Fired()) return false;
  Event finished;
  auto sent = calls_.Send([&] {
    f();
    finished.Fire();
  });
  if (!sent) return false;
  finished.Wait();
  return true;
}

void CallThread::Stop(const std::function<void()>& last) {
  std::call_once(once_, [&] {
    Run([&] {
      if (last) last();
      done_.Fire();
      // Callers waiting to hand a call over fail, and the loop ends once this call returns.
      calls_.Close();
    });
  });
}

}  // namespace qd::core
