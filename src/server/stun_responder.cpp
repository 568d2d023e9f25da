// Binding Success answers (RFC 5389) built into a fixed buffer.
#include "server/stun_responder.h"

#include <algorithm>

#include "core/bytes.h"
#include "stun/message.h"

namespace qd::server {

bool LooksLikeSTUN(std::span<const uint8_t> d) {
  return d.size() >= 20 && (d[0] & 0xC0) == 0 && core::GetU32(d.data() + 4) == stun::kMagicCookie;
}

size_t BindingAnswer(std::span<const uint8_t> req, const boost::asio::ip::udp::endpoint& from,
                     BindingAnswerBuffer& out) {
  if (!LooksLikeSTUN(req)) return 0;
  uint16_t type = core::GetU16(req.data());
  uint16_t len = core::GetU16(req.data() + 2);
  // Over UDP the message is the whole datagram.
  if (type != stun::kBindingRequest || len % 4 != 0 || size_t{20} + len != req.size()) return 0;
  for (size_t at = 20; at < req.size();) {
    if (req.size() - at < 4) return 0;
    size_t padded = (size_t{core::GetU16(req.data() + at + 2)} + 3) & ~size_t{3};
    if (padded > req.size() - at - 4) return 0;
    at += 4 + padded;
  }

  auto addr = from.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6());
  }
  uint8_t* p = out.data();
  std::copy(req.begin(), req.begin() + 20, p);  // cookie and transaction ID as received
  core::PutU16(p, stun::kBindingSuccess);
  uint8_t* a = p + 20;
  core::PutU16(a, stun::kAttrXorMappedAddress);
  uint8_t* v = a + 4;
  v[0] = 0;
  core::PutU16(v + 2, static_cast<uint16_t>(from.port() ^ (stun::kMagicCookie >> 16)));
  size_t valueLen;
  if (addr.is_v4()) {
    v[1] = 1;
    core::PutU32(v + 4, addr.to_v4().to_uint() ^ stun::kMagicCookie);
    valueLen = 8;
  } else {
    v[1] = 2;
    auto bytes = addr.to_v6().to_bytes();
    // The XOR key is the cookie followed by the transaction ID: bytes 4 to 19 of the header.
    for (size_t i = 0; i < 16; ++i) v[4 + i] = bytes[i] ^ p[4 + i];
    valueLen = 20;
  }
  core::PutU16(a + 2, static_cast<uint16_t>(valueLen));
  core::PutU16(p + 2, static_cast<uint16_t>(4 + valueLen));
  return 20 + 4 + valueLen;
}

}  // namespace qd::server
