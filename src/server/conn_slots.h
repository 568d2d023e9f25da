// Open connections counted in all and per source address, so that one host cannot hold every
// slot of the server. A slot is taken when the TCP connection is accepted and given back when
// the connection is gone, whether or not it ever finished its upgrade or registration.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

namespace qd::server {

// Safe from any thread.
class ConnSlots {
 public:
  ConnSlots(int maxTotal, int maxPerAddr) : maxTotal_(maxTotal), maxPerAddr_(maxPerAddr) {}

  // Takes a slot for a connection from addr; false (nothing taken) when the server or that
  // address is full.
  bool Acquire(const std::string& addr);
  // Gives back a slot taken by Acquire.
  void Release(const std::string& addr);

  int Total() const;
  int Of(const std::string& addr) const;

 private:
  mutable std::mutex mu_;
  const int maxTotal_, maxPerAddr_;
  int total_ = 0;
  std::unordered_map<std::string, int> perAddr_;  // addresses with at least one connection
};

}  // namespace qd::server
