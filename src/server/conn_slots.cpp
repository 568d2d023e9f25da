// Connection slots per source address and in all.
#include "server/conn_slots.h"

namespace qd::server {

bool ConnSlots::Acquire(const std::string& addr) {
  std::lock_guard lock(mu_);
  if (total_ >= maxTotal_) return false;
  int& n = perAddr_[addr];
  if (n >= maxPerAddr_) return false;
  ++n;
  ++total_;
  return true;
}

void ConnSlots::Release(const std::string& addr) {
  std::lock_guard lock(mu_);
  auto it = perAddr_.find(addr);
  if (it == perAddr_.end()) return;
  --total_;
  // Forget an address with no connection left, so that the table stays as small as the
  // connections it counts.
  if (--it->second <= 0) perAddr_.erase(it);
}

int ConnSlots::Total() const {
  std::lock_guard lock(mu_);
  return total_;
}

int ConnSlots::Of(const std::string& addr) const {
  std::lock_guard lock(mu_);
  auto it = perAddr_.find(addr);
  return it == perAddr_.end() ? 0 : it->second;
}

}  // namespace qd::server
