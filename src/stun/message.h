// STUN Binding messages (RFC 5389): the 20-byte request we send and the parsing of a Binding
// Success Response with its (XOR-)MAPPED-ADDRESS.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace qd::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kBindingRequest = 0x0001;
inline constexpr uint16_t kBindingSuccess = 0x0101;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;

using TxID = std::array<uint8_t, 12>;

// An IP address (4 or 16 bytes) and a port, as a STUN server saw them.
struct Addr {
  std::vector<uint8_t> ip;
  uint16_t port = 0;
  // "a.b.c.d:port", or "[v6]:port".
  std::string String() const;
  friend bool operator==(const Addr&, const Addr&) = default;
};

// A transaction ID from the cryptographic random source.
core::Result<TxID> NewTxID();

std::array<uint8_t, 20> BuildBindingRequest(const TxID& tx);

struct header {
  uint16_t type;
  TxID tx;
  std::span<const uint8_t> attrs;  // the declared attribute bytes
};
core::Result<header> parseHeader(std::span<const uint8_t> packet);

// Decodes an address attribute value; with xored, undoes the XOR with the cookie (and tx).
core::Result<Addr> decodeAddr(std::span<const uint8_t> value, bool xored, const TxID& tx);

struct bindingSuccess {
  Addr mapped;
  TxID tx;
};
core::Result<bindingSuccess> ParseBindingSuccess(std::span<const uint8_t> packet);

// NAT classes.
inline constexpr const char* kCone = "cone";
inline constexpr const char* kSymmetric = "symmetric";
inline constexpr const char* kUnknown = "unknown";

// The NAT class of the answers of the servers, in order: "unknown" below two answers, "cone"
// when all equal the first, "symmetric" otherwise.
std::string classify(std::span<const Addr> answers);

}  // namespace qd::stun
