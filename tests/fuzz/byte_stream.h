// A net::Stream over fixed bytes, handed out in chunks of chosen sizes, so that a fuzzer drives
// a reader exactly as a peer's segments would; writes are kept for inspection.
#pragma once

#include <algorithm>
#include <vector>

#include "net/net.h"

namespace qd::fuzz {

class ByteStream final : public net::Stream {
 public:
  // chunk: the largest read each call returns (0 or less: everything that is left).
  ByteStream(std::span<const uint8_t> data, size_t chunk)
      : data_(data.begin(), data.end()), chunk_(chunk) {}

  core::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return std::unexpected(net::ErrClosed);
    if (pos_ == data_.size()) return std::unexpected(net::ErrEOF);
    size_t k = std::min(buf.size(), data_.size() - pos_);
    if (chunk_ > 0) k = std::min(k, chunk_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), k, buf.begin());
    pos_ += k;
    return k;
  }
  core::Status Write(std::span<const uint8_t> d) override {
    if (closed_) return std::unexpected(net::ErrClosed);
    written.insert(written.end(), d.begin(), d.end());
    return {};
  }
  core::Status Close() override {
    if (closed_) return std::unexpected(net::ErrClosed);
    closed_ = true;
    return {};
  }
  void SetReadDeadline(std::optional<core::TimePoint>) override {}
  void SetWriteDeadline(std::optional<core::TimePoint>) override {}
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }

  std::vector<uint8_t> written;

 private:
  std::vector<uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace qd::fuzz
