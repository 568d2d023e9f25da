// Context watch: one short-lived thread waits for the first of the context's end and the stop.
#include "net/context_watch.h"

#include "core/select.h"

namespace qd::net {

ContextWatch::ContextWatch(const core::Context& ctx, std::function<void()> onDone) {
  thread_ = std::jthread([this, done = ctx.Done(), stop = stop_, fn = std::move(onDone)] {
    core::EventCase ended(done), stopped(stop);
    if (core::Select({&stopped, &ended}) == 1) {
      triggered_.store(true);
      fn();
    }
  });
}

ContextWatch::~ContextWatch() {
  stop_.Fire();
  if (thread_.joinable()) thread_.join();
}

}  // namespace qd::net
