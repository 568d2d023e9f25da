// Cancellation tree: each node keeps weak references to its children and cancels them with
// its own reason; a deadline is a timer on the shared timer thread.
#include "core/context.h"

#include <mutex>
#include <vector>

#include "core/select.h"
#include "core/timer.h"

namespace qd::core {

// Builds the tree of contexts and ends its nodes. State::cancel records the reason, fires the
// node's event and goes on to the children still alive. A child owns its parent while the parent
// only watches it, so an unused branch can be freed. WithDeadline is WithCancel plus a timer that
// leads to the same cancel.
const Error ErrCanceled{"operación cancelada"};
const Error ErrDeadlineExceeded{"tiempo de espera agotado"};

struct Context::State {
  std::mutex mu;
  bool cancelable = true;
  Event done;
  Error err;
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;
  std::vector<std::weak_ptr<State>> children;
  Timer timer;

  static void cancel(const std::shared_ptr<State>& s, const Error& reason) {
    std::vector<std::weak_ptr<State>> children;
    std::shared_ptr<State> parent;
    {
      std::lock_guard lock(s->mu);
      // A set err marks the node as ended, which makes later calls return here, as they do for
      // Background.
      if (!s->cancelable || s->err) return;
      s->err = reason;
      // The links are taken out under the lock and followed after it is released: a cancelled
      // child may call removeChild on this node, which would deadlock on a mutex still held.
      children.swap(s->children);
      parent = std::move(s->parent);
      s->timer.Stop();
    }
    // Fired after err is stored, so whoever this wakes finds the reason in Err().
    s->done.Fire();
    for (auto& w : children) {
      if (auto c = w.lock()) cancel(c, reason);
    }
    if (parent) parent->removeChild(s.get());
  }

  void removeChild(const State* child) {
    std::lock_guard lock(mu);
    std::erase_if(children, [&](const std::weak_ptr<State>& w) {
      auto c = w.lock();
      return !c || c.get() == child;
    });
  }
};

Context Context::Background() {
  static const Context bg = [] {
    auto s = std::make_shared<State>();
    s->cancelable = false;
    return Context(s);
  }();
  return bg;
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  Error parentErr;
  {
    std::lock_guard lock(s_->mu);
    child->deadline = s_->deadline;
    parentErr = s_->err;
    // Background keeps no child list, since it has nothing to pass on. A parent that has already
    // ended is not linked either; the child is cancelled below with its reason.
    if (!parentErr && s_->cancelable) {
      std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      s_->children.push_back(child);
      child->parent = s_;
    }
  }
  if (parentErr) State::cancel(child, parentErr);
  return Context(child);
}

Context Context::WithDeadline(TimePoint deadline) const {
  Context c = WithCancel();
  // A strong reference in the callback would keep the node alive until its deadline.
  std::weak_ptr<State> weak = c.s_;
  {
    std::lock_guard lock(c.s_->mu);
    if (c.s_->err) return c;
    if (c.s_->deadline && *c.s_->deadline <= deadline) return c;  // the parent ends first
    c.s_->deadline = deadline;
  }
  Timer t = AtFunc(deadline, [weak] {
    if (auto s = weak.lock()) State::cancel(s, ErrDeadlineExceeded);
  });
  std::lock_guard lock(c.s_->mu);
  // The node may have ended while no lock was held, when cancel could not yet stop this timer.
  if (c.s_->err) {
    t.Stop();
  } else {
    c.s_->timer = std::move(t);
  }
  return c;
}

void Context::Cancel(Error cause) const { State::cancel(s_, cause ? cause : ErrCanceled); }

Event Context::Done() const { return s_->done; }

Error Context::Err() const {
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

Status SleepFor(const Context& ctx, Duration d) {
  EventCase done(ctx.Done());
  TimerCase timer = TimerCase::After(d);
  if (Select({&done, &timer}) == 0) return Fail(ctx.Err());
  return {};
}

Status WaitEvent(const Context& ctx, const Event& ev) {
  EventCase fired(ev);
  EventCase done(ctx.Done());
  if (Select({&fired, &done}) == 1) return Fail(ctx.Err());
  return {};
}

}  // namespace qd::core
