// The agent's streaming half alone, for the picture comparison: the X11 capturer and the video
// sender as the agent configures them, its payloads written to one loopback TCP viewer (each after
// its 32-bit length) and the viewer's control payloads read back. The peer link's sealing is left
// out, so its CPU is the capture, the encoding and the pacing.
//   qd_serve PORT [DISPLAY [TILE-SIZE]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/x11/x11_capturer.h"
#include "core/bytes.h"
#include "video/sender.h"

namespace {

class TCPConn final : public qd::video::Conn {
 public:
  explicit TCPConn(int fd) : fd_(fd) {}
  qd::core::Status Send(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu_);
    buf_.resize(4 + p.size());
    qd::core::PutU32(buf_.data(), static_cast<uint32_t>(p.size()));
    std::copy(p.begin(), p.end(), buf_.begin() + 4);
    for (size_t off = 0; off < buf_.size();) {
      const ssize_t k = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (k <= 0) return qd::core::Fail(qd::core::Error("viewer gone"));
      off += static_cast<size_t>(k);
    }
    return {};
  }

 private:
  int fd_;
  std::mutex mu_;
  std::vector<uint8_t> buf_;
};

bool readFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t k = ::read(fd, p, n);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qd_serve PORT [DISPLAY [TILE-SIZE]]\n");
    return 2;
  }
  auto cap = qd::capture::x11::X11Capturer::Open({.Display = argc > 2 ? argv[2] : ""});
  if (!cap) {
    std::fprintf(stderr, "qd_serve: %s\n", cap.error().Message().c_str());
    return 1;
  }
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0) {
    std::perror("qd_serve: listen");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  const int fd = ::accept(ls, nullptr, nullptr);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  TCPConn conn(fd);
  qd::video::StreamConfig cfg{.FPS = 25};
  if (argc > 3) cfg.Encoder.TileSize = std::atoi(argv[3]);
  auto sender = qd::video::NewSender(**cap, conn, cfg);
  qd::core::Context ctx = qd::core::Context::Background().WithCancel();
  std::thread controls([&] {
    std::vector<uint8_t> p;
    uint8_t len[4];
    while (readFull(fd, len, 4)) {
      p.resize(qd::core::GetU32(len));
      if (!readFull(fd, p.data(), p.size())) break;
      sender->HandleControl(p);
    }
    ctx.Cancel();
  });
  (void)sender->Run(ctx);
  ::shutdown(fd, SHUT_RDWR);
  controls.join();
  return 0;
}
