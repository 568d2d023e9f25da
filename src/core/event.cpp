// One-shot event.
#include "core/event.h"

namespace qd::core {

bool Event::Fire() const {
  std::lock_guard lock(s_->mu);
  if (s_->fired) return false;
  s_->fired = true;
  s_->waiters.NotifyAll();
  return true;
}

bool Event::Fired() const {
  std::lock_guard lock(s_->mu);
  return s_->fired;
}

void Event::Subscribe(Waiter* w) const {
  std::lock_guard lock(s_->mu);
  s_->waiters.Add(w);
  // Checked under the same lock that Fire holds, so a late subscriber is notified at once and no
  // firing slips between Add and this test.
  if (s_->fired) w->Notify();
}

void Event::Unsubscribe(Waiter* w) const {
  std::lock_guard lock(s_->mu);
  s_->waiters.Remove(w);
}

bool Event::WaitUntilImpl(std::optional<TimePoint> deadline) const {
  Waiter w;
  Subscribe(&w);
  bool fired = Fired();
  while (!fired) {
    if (!w.Wait(deadline)) break;
    fired = Fired();
  }
  Unsubscribe(&w);
  // A firing between the timeout and Unsubscribe still counts as success.
  return fired || Fired();
}

}  // namespace qd::core
