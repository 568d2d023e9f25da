// Big-endian integers on the wire: fixed-position helpers, an appending writer and a bounds-
// checked reader. Every wire format of the project goes through these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qd::core {

inline void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void PutU32(uint8_t* p, uint32_t v) {
  PutU16(p, static_cast<uint16_t>(v >> 16));
  PutU16(p + 2, static_cast<uint16_t>(v));
}
inline void PutU64(uint8_t* p, uint64_t v) {
  PutU32(p, static_cast<uint32_t>(v >> 32));
  PutU32(p + 4, static_cast<uint32_t>(v));
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetU32(const uint8_t* p) {
  return (static_cast<uint32_t>(GetU16(p)) << 16) | GetU16(p + 2);
}
inline uint64_t GetU64(const uint8_t* p) {
  return (static_cast<uint64_t>(GetU32(p)) << 32) | GetU32(p + 4);
}

// Appends big-endian values to a byte vector.
class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}
  ByteWriter& U8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  ByteWriter& U16(uint16_t v) { return put(v, 2); }
  ByteWriter& U32(uint32_t v) { return put(v, 4); }
  ByteWriter& U64(uint64_t v) { return put(v, 8); }
  ByteWriter& Bytes(std::span<const uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
  }
  ByteWriter& Text(std::string_view s) {
    out_.insert(out_.end(), s.begin(), s.end());
    return *this;
  }

 private:
  ByteWriter& put(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t>& out_;
};

// Reads big-endian values from a byte span. A read past the end fails: it returns zero (or an
// empty span), consumes nothing, and leaves Ok() false for good, so a parser can read a whole
// record and check once.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}
  uint8_t U8() { return has(1) ? in_[pos_++] : 0; }
  uint16_t U16() { return has(2) ? GetU16(take(2)) : 0; }
  uint32_t U32() { return has(4) ? GetU32(take(4)) : 0; }
  uint64_t U64() { return has(8) ? GetU64(take(8)) : 0; }
  std::span<const uint8_t> Bytes(size_t n) {
    if (!has(n)) return {};
    return {take(n), n};
  }
  std::span<const uint8_t> Rest() { return Bytes(Remaining()); }
  size_t Remaining() const { return in_.size() - pos_; }
  size_t Pos() const { return pos_; }
  bool Ok() const { return ok_; }

 private:
  bool has(size_t n) {
    if (ok_ && n <= in_.size() - pos_) return true;
    ok_ = false;
    return false;
  }
  const uint8_t* take(size_t n) {
    const uint8_t* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace qd::core
