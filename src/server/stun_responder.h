// The STUN binding responder: a Binding Request gets a Binding Success Response with the same
// transaction ID and the request's source as XOR-MAPPED-ADDRESS.
#pragma once

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qd::server {

// Room for the largest answer: header, attribute header, IPv6 address value.
using BindingAnswerBuffer = std::array<uint8_t, 20 + 4 + 20>;

// Whether a datagram is meant for the STUN responder: at least 20 bytes, the two top bits of the
// first byte clear and the magic cookie at offset 4. Relay control ("QDR1") and peer packets
// ("QDP1") never are.
bool LooksLikeSTUN(std::span<const uint8_t> datagram);

// The answer to a Binding Request from `from`, written into out; its size, or 0 when the
// datagram is not a well-formed Binding Request (other methods and classes, a declared length
// that does not match the datagram, attributes running past it), which is dropped unanswered.
// Attributes of the request are not interpreted. A source given as an IPv4-mapped IPv6 address
// (a dual-stack socket) is answered as IPv4.
size_t BindingAnswer(std::span<const uint8_t> request, const boost::asio::ip::udp::endpoint& from,
                     BindingAnswerBuffer& out);

}  // namespace qd::server
