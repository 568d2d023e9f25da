// Rations of replies per source address for what the UDP side answers to anyone (relay refusals,
// STUN answers): a reply costs a datagram towards an address that may be forged, so each source
// gets a trickle. An IPv6 source counts by its /64. At most maxSources addresses are tracked; while
// that many are, new ones get nothing, so that the table stays bounded whatever arrives.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <unordered_map>

#include "core/clock.h"
#include "server/token_bucket.h"

namespace qd::server {

// FNV-1a over an address's bytes; the tables only need a spread, not secrecy (the keys are
// addresses that the sender chooses anyway, and the tables are bounded).
struct AddressHash {
  static size_t Mix(const unsigned char* p, size_t n, size_t h = 1469598103934665603ull) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
  }
  size_t operator()(const boost::asio::ip::address& a) const noexcept {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      return Mix(b.data(), b.size());
    }
    auto b = a.to_v6().to_bytes();
    return Mix(b.data(), b.size(), 7);
  }
};

// Not thread-safe: the owner's lock guards it.
class SourceBudget {
 public:
  SourceBudget(int burst, core::Duration refill, int maxSources)
      : burst_(burst), refill_(refill), maxSources_(static_cast<size_t>(maxSources)) {}

  bool Take(boost::asio::ip::address a, core::TimePoint now) {
    if (a.is_v6()) {
      auto v6 = a.to_v6();
      if (v6.is_v4_mapped()) {
        a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
      } else {
        auto b = v6.to_bytes();
        std::fill(b.begin() + 8, b.end(), 0);
        a = boost::asio::ip::address_v6(b);
      }
    }
    auto it = buckets_.find(a);
    if (it == buckets_.end()) {
      if (buckets_.size() >= maxSources_) return false;
      it = buckets_.emplace(a, TokenBucket(burst_, now)).first;
    }
    return it->second.Take(now, burst_, refill_);
  }
  // Forgets the sources whose ration has refilled.
  void Sweep(core::TimePoint now) {
    std::erase_if(buckets_,
                  [&](const auto& kv) { return kv.second.Refilled(now, burst_, refill_); });
  }
  size_t Size() const { return buckets_.size(); }

 private:
  const int burst_;
  const core::Duration refill_;
  const size_t maxSources_;
  std::unordered_map<boost::asio::ip::address, TokenBucket, AddressHash> buckets_;
};

}  // namespace qd::server
