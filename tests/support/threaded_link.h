// A link for tests of channels that run on tasks of their own: each direction is a queue whose
// payloads a task hands to the receiving end, as a session's dispatcher does; a full queue drops
// (the reliable channels resend).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/payload_conn.h"

namespace qd::testing {

struct ThreadedLink final : core::PayloadConn {
  core::Chan<std::vector<uint8_t>> queue{256};
  core::Status Send(std::span<const uint8_t> p) override {
    (void)queue.TrySend(std::vector<uint8_t>(p.begin(), p.end()));
    return {};
  }
  // The task that hands this direction's payloads to handle until ctx ends.
  std::jthread Deliver(const core::Context& ctx,
                       std::function<void(std::span<const uint8_t>)> handle) {
    return std::jthread([this, ctx, handle = std::move(handle)] {
      for (;;) {
        auto p = queue.Recv(ctx);
        if (!p) return;
        handle(*p);
      }
    });
  }
};

}  // namespace qd::testing
