// Cancellation contexts: a tree in which cancelling a node cancels every descendant, with
// optional deadlines. Operations that wait take a Context and return its Err() when it ends.
#pragma once

#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/error.h"
#include "core/event.h"

namespace qd::core {

// The reason of a context cancelled without a cause.
extern const Error ErrCanceled;
// The reason of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;

// A handle to one node of the tree; copies share the node. Thread-safe.
class Context {
 public:
  // The root that is never cancelled.
  static Context Background();

  // A child that ends when this context ends or when Cancel is called on it.
  Context WithCancel() const;
  // A child that also ends at the deadline (the earlier of its own and the parent's).
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(Duration d) const { return WithDeadline(SteadyClock::now() + d); }

  // Cancels this context and all its descendants with the cause (ErrCanceled when empty).
  // The first reason recorded wins; cancelling Background does nothing.
  void Cancel(Error cause = {}) const;

  // Fired when the context ends.
  Event Done() const;
  // Empty while the context runs; afterwards the cause, ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  bool IsDone() const { return static_cast<bool>(Err()); }
  std::optional<TimePoint> Deadline() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Waits for the duration. Returns ctx.Err() when the context ends first.
Status SleepFor(const Context& ctx, Duration d);

// Waits for the event. Returns ctx.Err() when the context ends first.
Status WaitEvent(const Context& ctx, const Event& ev);

}  // namespace qd::core
