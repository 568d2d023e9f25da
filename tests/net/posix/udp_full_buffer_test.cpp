// A send buffer that never drains: in a network namespace of its own, a token bucket on the
// loopback holds the datagrams, so they stay charged to the socket. Needs the rights to make a
// namespace and a queue discipline (root); skipped without them.
#include <csignal>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "net/udp.h"

namespace qd::net {
namespace {

// The child's exit codes.
constexpr int kGaveUp = 0, kNoNamespace = 2, kOtherError = 3, kNeverFull = 4;

int fillAndSend() {
  if (::unshare(CLONE_NEWNET) != 0) return kNoNamespace;
  if (std::system("ip link set lo up && tc qdisc add dev lo root tbf rate 8kbit burst 1600 "
                  "limit 10000000 2>/dev/null") != 0) {
    return kNoNamespace;
  }
  auto a = UDPConn::Listen(UDPAddr{{127, 0, 0, 1}, 0});
  auto b = UDPConn::Listen(UDPAddr{{127, 0, 0, 1}, 0});
  if (!a || !b) return kOtherError;
  (*a)->SetBuffers(4096);
  const std::vector<uint8_t> d(1200, 7);
  for (int i = 0; i < 10000; ++i) {
    auto s = (*a)->WriteTo(d, (*b)->LocalAddr());
    if (!s) return core::Is(s.error(), ErrTimeout) ? kGaveUp : kOtherError;
  }
  return kNeverFull;
}

TEST(UDP, WriteToGivesUpWhenTheSendBufferStaysFull) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(fillAndSend());
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = ::poll(&p, 1, 60'000) == 1;
  ::close(pidfd);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(ended) << "WriteTo still waits for room after a minute";
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no network namespace or tc here";
  EXPECT_EQ(WEXITSTATUS(status), kGaveUp);
}

}  // namespace
}  // namespace qd::net
