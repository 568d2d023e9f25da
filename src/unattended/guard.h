// The join guard of the unattended mode: lets in a join request whose signed token is valid and
// has not been used before.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string_view>

#include "unattended/token.h"

namespace qd::unattended {

// A token's signature is remembered this long after it was accepted: twice the token window,
// the longest time between two acceptances of one token, so that each is accepted once at most.
inline constexpr std::chrono::seconds kReplayMemory = 2 * kTokenWindow;

// Allow may be called from any task.
class JoinGuard {
 public:
  explicit JoinGuard(const PublicKey& pub) : Pub(pub) {}

  // True when the token is a valid "join" token for this support code (the plain code, without
  // grouping spaces) at now and its signature has not been accepted within kReplayMemory.
  bool Allow(std::string_view code, std::string_view token, WallTime now);

  const PublicKey Pub;

 private:
  std::mutex mu_;
  std::map<Signature, WallTime> seen_;  // accepted signatures and when; guarded by mu_
};

}  // namespace qd::unattended
