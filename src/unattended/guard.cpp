// The join guard: signature check, then the replay memory.
#include "unattended/guard.h"

namespace qd::unattended {

bool JoinGuard::Allow(std::string_view code, std::string_view token, WallTime now) {
  verifyResult v = verify(Pub, "join", code, token, now);
  if (!v.valid) return false;
  std::lock_guard lock(mu_);
  std::erase_if(seen_, [&](const auto& e) { return now - e.second > kReplayMemory; });
  auto [it, fresh] = seen_.emplace(v.replayKey, now);
  return fresh;
}

}  // namespace qd::unattended
