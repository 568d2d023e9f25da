// A TCP connection as a Stream, with deadlines kept here and applied to every wait.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "net/net.h"
#include "net/socket.h"

namespace qd::net {

class TCPConn final : public Stream {
 public:
  explicit TCPConn(std::unique_ptr<Socket> sock) : sock_(std::move(sock)) {}

  core::Result<size_t> Read(std::span<uint8_t> buf) override;
  using Stream::Write;
  core::Status Write(std::span<const uint8_t> data) override;
  core::Status Close() override;
  void SetReadDeadline(std::optional<core::TimePoint> t) override;
  void SetWriteDeadline(std::optional<core::TimePoint> t) override;
  std::string RemoteAddr() const override { return sock_->RemoteAddr(); }

  std::optional<core::TimePoint> ReadDeadline() const;
  std::optional<core::TimePoint> WriteDeadline() const;
  Socket& socket() { return *sock_; }

 private:
  std::unique_ptr<Socket> sock_;
  mutable std::mutex mu_;  // guards the deadlines
  std::optional<core::TimePoint> readDeadline_, writeDeadline_;
};

}  // namespace qd::net
