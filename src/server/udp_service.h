// qd-server's UDP address: one socket that serves both the STUN binding responder and the relay.
// The first bytes of a datagram tell them apart: a STUN header (first byte below 64 and the magic
// cookie at offset 4) goes to the responder, a relay control packet ("QDR1" and a code) to the
// relay's binding, anything else (peer packets, "QDP1") is relay traffic, forwarded unchanged
// from a bound endpoint to the other end's endpoint and dropped from anyone else.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "server/relay_table.h"
#include "server/source_budget.h"

namespace qd::server {

// Runs on the caller's io_context. One receive is outstanding at a time and its handler answers
// and forwards with non-blocking sends (a full send buffer drops the datagram, as the network
// could), so the socket is only ever used by one handler at a time whatever the thread count.
class UDPService {
 public:
  // Binds "host:port" (port 0 picks a free one; "[::]:port" is dual-stack). relay must outlive
  // the service.
  static core::Result<std::unique_ptr<UDPService>> Open(boost::asio::io_context& ioc,
                                                        const std::string& addr, RelayTable& relay);
  // Starts receiving; the handlers run on the io_context's threads.
  void Start();
  // Closes the socket. Call with the io_context stopped, or from its threads.
  void Close();

  // The bound address, "ip:port" (or "[ip]:port").
  std::string Addr() const;
  boost::asio::ip::udp::endpoint LocalEndpoint() const;
  // Binding Requests answered, datagrams that looked like STUN but were dropped, and requests
  // left unanswered by their source's ration (the relay's StunBurst and StunRefill).
  uint64_t STUNAnswered() const { return stunAnswered_.load(); }
  uint64_t STUNDropped() const { return stunDropped_.load(); }
  uint64_t STUNLimited() const { return stunLimited_.load(); }
  // Forgets the STUN rations that have refilled; from any thread.
  void Sweep();
  // Bytes of relay datagrams forwarded to the other end.
  uint64_t RelayBytes() const { return relayBytes_.load(); }

 private:
  UDPService(boost::asio::io_context& ioc, RelayTable& relay)
      : socket_(ioc),
        relay_(relay),
        stun_(relay.Limits().StunBurst, relay.Limits().StunRefill, relay.Limits().MaxStunSources) {}
  bool allowSTUN(const boost::asio::ip::address& a);
  void receive();
  void handle(size_t n);
  void sendTo(const uint8_t* data, size_t n, const boost::asio::ip::udp::endpoint& to);

  boost::asio::ip::udp::socket socket_;
  RelayTable& relay_;
  // One datagram of any size, so that nothing is forwarded cut short.
  std::array<uint8_t, 65536> buf_;
  boost::asio::ip::udp::endpoint from_;
  std::atomic<uint64_t> stunAnswered_{0}, stunDropped_{0}, stunLimited_{0}, relayBytes_{0};
  std::mutex stunMu_;  // guards stun_: the handler and the sweep may run on different threads
  SourceBudget stun_;
};

}  // namespace qd::server
