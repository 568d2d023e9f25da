// STUN message building and parsing; every malformed input ends in an error value.
#include "stun/message.h"

#include <optional>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/bytes.h"

namespace qd::stun {
namespace {

// Builds the Binding request and turns received bytes into an address, checking lengths before
// reading. ParseBindingSuccess has parseHeader validate the frame, then walks the attributes and
// passes address values to decodeAddr, which removes the XOR mask where there is one. The parsed
// transaction ID is returned with the address so the caller can match it to its request. classify
// then compares addresses from several servers.
const core::Error errShort{"stun: paquete corto"};
const core::Error errNotStun{"stun: no es STUN"};
const core::Error errCookie{"stun: magic cookie inválida"};
const core::Error errLength{"stun: longitud inválida"};
const core::Error errNotSuccess{"stun: no es Binding Success"};
const core::Error errTruncated{"stun: atributo truncado"};
const core::Error errNoAddress{"stun: respuesta sin dirección"};
const core::Error errAddrShort{"stun: dirección corta"};
const core::Error errV4Short{"stun: IPv4 corta"};
const core::Error errV6Short{"stun: IPv6 corta"};
const core::Error errFamily{"stun: familia desconocida"};

}  // namespace

std::string Addr::String() const {
  if (ip.size() == 4) return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
  std::string h;
  // Zero runs are not collapsed: the loopback address prints as [0:0:0:0:0:0:0:1]:port.
  for (size_t i = 0; i + 1 < ip.size(); i += 2) {
    if (i) h += ':';
    h += fmt::format("{:x}", core::GetU16(ip.data() + i));
  }
  return fmt::format("[{}]:{}", h, port);
}

core::Result<TxID> NewTxID() {
  TxID tx;
  if (RAND_bytes(tx.data(), static_cast<int>(tx.size())) != 1) {
    return core::Fail(core::Error("stun: fuente aleatoria no disponible"));
  }
  return tx;
}

std::array<uint8_t, 20> BuildBindingRequest(const TxID& tx) {
  std::array<uint8_t, 20> p{};
  core::PutU16(p.data(), kBindingRequest);
  // The length field counts the bytes after the 20-byte header; this request has no attributes.
  core::PutU16(p.data() + 2, 0);
  core::PutU32(p.data() + 4, kMagicCookie);
  std::copy(tx.begin(), tx.end(), p.begin() + 8);
  return p;
}

core::Result<header> parseHeader(std::span<const uint8_t> p) {
  if (p.size() < 20) return core::Fail(errShort);
  // A STUN message starts with two zero bits, so its first byte is at most 63.
  if (p[0] > 63) return core::Fail(errNotStun);
  if (core::GetU32(p.data() + 4) != kMagicCookie) return core::Fail(errCookie);
  uint16_t len = core::GetU16(p.data() + 2);
  // The size check above keeps the subtraction from wrapping. Bytes beyond the declared length are
  // tolerated and left out of attrs.
  if (len % 4 != 0 || len > p.size() - 20) return core::Fail(errLength);
  header h;
  h.type = core::GetU16(p.data());
  std::copy(p.begin() + 8, p.begin() + 20, h.tx.begin());
  // A view into the packet, not a copy: the header must not outlive the buffer.
  h.attrs = p.subspan(20, len);
  return h;
}

core::Result<Addr> decodeAddr(std::span<const uint8_t> v, bool xored, const TxID& tx) {
  if (v.size() < 4) return core::Fail(errAddrShort);
  uint8_t family = v[1];
  size_t n;
  if (family == 1) {
    if (v.size() < 8) return core::Fail(errV4Short);
    n = 4;
  } else if (family == 2) {
    if (v.size() < 20) return core::Fail(errV6Short);
    n = 16;
  } else {
    return core::Fail(errFamily);
  }
  Addr a;
  a.port = core::GetU16(v.data() + 2);
  a.ip.assign(v.begin() + 4, v.begin() + 4 + static_cast<std::ptrdiff_t>(n));
  if (xored) {
    // The port is masked with the cookie's upper half, 0x2112: 0x3326 on the wire becomes 0x1234,
    // port 4660.
    a.port ^= static_cast<uint16_t>(kMagicCookie >> 16);
    uint8_t mask[16];
    core::PutU32(mask, kMagicCookie);
    std::copy(tx.begin(), tx.end(), mask + 4);
    // IPv4 uses just the four cookie bytes of the mask; IPv6 runs on into the transaction ID.
    for (size_t i = 0; i < n; ++i) a.ip[i] ^= mask[i];
  }
  return a;
}

core::Result<bindingSuccess> ParseBindingSuccess(std::span<const uint8_t> packet) {
  auto h = parseHeader(packet);
  if (!h) return core::Fail(h.error());
  if (h->type != kBindingSuccess) return core::Fail(errNotSuccess);
  std::optional<Addr> mapped;
  std::span<const uint8_t> rest = h->attrs;
  while (rest.size() >= 4) {
    uint16_t type = core::GetU16(rest.data());
    size_t len = core::GetU16(rest.data() + 2);
    if (len > rest.size() - 4) return core::Fail(errTruncated);
    auto value = rest.subspan(4, len);
    if (type == kAttrXorMappedAddress) {
      auto a = decodeAddr(value, true, h->tx);
      // A malformed XOR address fails the whole message, even when a plain address was already
      // found.
      if (!a) return core::Fail(a.error());
      return bindingSuccess{*a, h->tx};
    }
    if (type == kAttrMappedAddress) {
      // Kept only as a fallback, since an XOR address may still follow; a malformed plain one is
      // skipped.
      if (auto a = decodeAddr(value, false, h->tx)) mapped = *a;
    }
    // Values are padded to a multiple of four: a length of 5 takes 4 + 8 = 12 bytes.
    size_t step = 4 + (len + 3) / 4 * 4;
    if (step > rest.size()) break;
    rest = rest.subspan(step);
  }
  if (!mapped) return core::Fail(errNoAddress);
  return bindingSuccess{*mapped, h->tx};
}

std::string classify(std::span<const Addr> answers) {
  // With one answer there is nothing to compare. Equality below covers the port as well as the IP.
  if (answers.size() < 2) return kUnknown;
  for (const Addr& a : answers) {
    if (!(a == answers.front())) return kSymmetric;
  }
  return kCone;
}

}  // namespace qd::stun
