// The viewers' shared part: the loopback connection, byte counting and the picture.
#include "bench/compare/view.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace qd::bench {

// The shutdown wakes a read blocked in the receiving thread, without which the join could wait
// forever. The descriptor is closed only after the join, so its number cannot be reused while the
// thread still reads from it.
View::~View() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (th_.joinable()) th_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string View::Start(int port, int w, int h) {
  w_ = w;
  h_ = h;
  // The size and the black picture are set before the thread starts, so run finds them ready
  // without a lock.
  pic_.assign(static_cast<size_t>(w) * h * 4, 0);
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return "cannot connect to port " + std::to_string(port) + ": " + std::strerror(errno);
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  th_ = std::thread([this] {
    std::string e = run();
    // Failure() must not stay empty once the thread has ended, so a plain end of the connection
    // gets a text too.
    if (e.empty()) e = "connection ended";
    std::lock_guard lock(mu_);
    err_ = e;
  });
  return {};
}

std::vector<uint8_t> View::Picture() {
  std::lock_guard lock(mu_);
  return pic_;
}

std::string View::Failure() {
  std::lock_guard lock(mu_);
  return err_;
}

bool View::readFull(void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    const ssize_t k = ::read(fd_, b, n);
    if (k <= 0) return false;
    bytes_ += static_cast<uint64_t>(k);
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool View::writeFull(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    const ssize_t k = ::write(fd_, b, n);
    if (k <= 0) return false;
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void View::blit(int x, int y, int w, int h, const uint8_t* src, size_t stride) {
  // At a width of 1920, a 64-pixel block at x = 1900 is cut to 20 pixels per row, while stride
  // still steps over whole source rows. A block with a negative corner is dropped whole.
  const int x1 = std::min(x + w, w_), y1 = std::min(y + h, h_);
  if (x < 0 || y < 0 || x1 <= x) return;
  std::lock_guard lock(mu_);
  for (int r = y; r < y1; ++r) {
    std::memcpy(&pic_[(static_cast<size_t>(r) * w_ + x) * 4], src + (r - y) * stride,
                static_cast<size_t>(x1 - x) * 4);
  }
}

}  // namespace qd::bench
