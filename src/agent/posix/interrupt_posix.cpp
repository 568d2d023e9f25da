// SIGINT and SIGTERM on POSIX: the handler writes the signal to a pipe (the only safe thing to
// do in a handler); a watcher thread reads it and cancels the root context.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "agent/interrupt.h"

namespace qd::agent {
namespace {

// The wake pipe's write end, shared with handlers running on any thread. A handler counts itself
// in before it reads the descriptor, and the owner closes the pipe only after clearing it and
// seeing no handler inside, so a handler never writes to a closed or reused descriptor.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> gPipeWrite{-1};
std::atomic<int> gInHandler{0};

extern "C" void onSignal(int sig) {
  int saved = errno;
  gInHandler.fetch_add(1);
  const int fd = gPipeWrite.load();
  unsigned char b = static_cast<unsigned char>(sig);
  if (fd >= 0) (void)!::write(fd, &b, 1);
  gInHandler.fetch_sub(1);
  errno = saved;
}

}  // namespace

struct interruptHandler::Impl {
  int fds[2] = {-1, -1};
  std::jthread watcher;
};

interruptHandler::interruptHandler(core::Context root) : impl_(new Impl) {
  if (::pipe(impl_->fds) != 0) return;  // without a pipe the default dispositions stay
  ::fcntl(impl_->fds[1], F_SETFL, O_NONBLOCK);
  ::fcntl(impl_->fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(impl_->fds[1], F_SETFD, FD_CLOEXEC);
  gPipeWrite.store(impl_->fds[1]);
  int readFd = impl_->fds[0];
  impl_->watcher = std::jthread([readFd, root] {
    for (;;) {
      unsigned char b = 0;
      ssize_t n = ::read(readFd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 0) return;  // 0: the handler is being stopped
      root.Cancel();
    }
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // Writes to a closed connection must come back as errors, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
}

interruptHandler::~interruptHandler() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  if (impl_->fds[1] >= 0) {
    unsigned char stop = 0;
    (void)!::write(impl_->fds[1], &stop, 1);
    if (impl_->watcher.joinable()) impl_->watcher.join();
    gPipeWrite.store(-1);
    while (gInHandler.load() != 0) std::this_thread::yield();  // a handler still writing
    ::close(impl_->fds[0]);
    ::close(impl_->fds[1]);
  }
  delete impl_;
}

void interruptHandler::modeFinished() {}

}  // namespace qd::agent
