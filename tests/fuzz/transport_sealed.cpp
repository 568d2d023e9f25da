// Fuzz target: the peer link's packets. Raw bytes are opened under a fixed key and read as
// punch packets; then a script of packets built from the input is sealed, possibly altered,
// and opened, and the replay window is compared with a plain model of it.
#include <array>
#include <set>

#include "fuzz_check.h"
#include "transport/crypto.h"

using namespace qd;

namespace {

const std::array<uint8_t, 32> kKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                      12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                      23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The window as written down: each counter once, never 0, and only within the 1024 highest seen.
struct WindowModel {
  std::set<uint64_t> seen;
  uint64_t max = 0;
  bool check(uint64_t c) {
    if (c == 0) return false;
    uint64_t top = std::max(max, c);
    if (top - c >= 1024 || seen.contains(c)) return false;
    seen.insert(c);
    max = top;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto aead = *transport::newGCM(kKey);
  std::span<const uint8_t> all(data, size);

  std::vector<uint8_t> payload;
  auto raw = transport::openInto(*aead, all, payload);
  (void)raw;
  auto p = transport::parse(kKey, all);
  if (p.valid) QD_FUZZ_CHECK(size == transport::kPunchLen && (p.type == 1 || p.type == 2));

  // Script: per step a counter delta (or a jump), a kind, a payload length and whether one
  // byte of the sealed packet is flipped.
  fuzz::Bytes in(data, size);
  transport::replayFilter filter;
  WindowModel model;
  uint64_t counter = 0;
  while (in.size() >= 4) {
    uint8_t op = in.U8();
    if (op & 0x80) {
      counter = in.U64();
    } else {
      counter += static_cast<int8_t>(in.U8());
    }
    uint8_t kind = in.U8();
    auto body = in.Take(in.U8() % 64);
    auto sealed = transport::seal(*aead, counter, kind, body);
    QD_FUZZ_CHECK(sealed.has_value());
    QD_FUZZ_CHECK(sealed->size() == body.size() + transport::kSealOverhead);
    bool flip = op & 0x40;
    if (flip) (*sealed)[(op & 0x3f) % sealed->size()] ^= 0x01;
    auto o = transport::open(*aead, *sealed);
    if (!flip) {
      QD_FUZZ_CHECK(o.has_value());
      QD_FUZZ_CHECK(o->counter == counter && o->kind == kind);
      QD_FUZZ_CHECK(std::equal(o->payload.begin(), o->payload.end(), body.begin(), body.end()));
    } else {
      QD_FUZZ_CHECK(!o.has_value());
      continue;
    }
    QD_FUZZ_CHECK(filter.check(counter) == model.check(counter));
  }
  return 0;
}
