// The key under which per-address limits count a peer: an IPv4 address (IPv4-mapped IPv6
// included) as itself, an IPv6 address by its /64, the block one subscriber is commonly given,
// so that one host cannot multiply its budgets by changing the low bits of its address.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>

namespace qd::server {

// "192.0.2.7"; "2001:db8:1:2::/64".
inline std::string SourceKey(boost::asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace qd::server
