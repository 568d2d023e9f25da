// The installation's platform calls on Linux: the host name, stopping the unattended agent by a
// process descriptor after checking its program, and direct removal of the folder.
#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "agent/install_platform.h"
#include "core/defer.h"
#include "unattended/files.h"

namespace qd::agent {
namespace {

// How long the stopped agent gets to end on SIGTERM before SIGKILL, and then to be gone.
constexpr int kTermWaitMs = 3000;
constexpr int kKillWaitMs = 2000;

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  std::string s(buf, static_cast<size_t>(n));
  // A program file replaced since it started shows with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  if (s.ends_with(kDeleted)) s.resize(s.size() - kDeleted.size());
  return s;
}

// Whether the process pid runs the same program file as this one: the same file by device and
// inode, or the same path (the file may have been replaced by an update since).
bool sameProgram(int64_t pid) {
  std::string theirs = "/proc/" + std::to_string(pid) + "/exe";
  struct stat a {
  }, b{};
  if (::stat(theirs.c_str(), &a) == 0 && ::stat("/proc/self/exe", &b) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    return true;
  }
  std::string path = readLink(theirs);
  return !path.empty() && path == readLink("/proc/self/exe");
}

// Waits until the process behind the descriptor has ended; false after ms.
bool waitEnded(int pidfd, int ms) {
  pollfd p{pidfd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string userName() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
  const char* env = std::getenv("USER");
  return env ? env : "";
}

core::Status stopOwnProgram(int64_t pid) {
  if (pid < 1 || pid > INT_MAX)
    return core::Fail(core::Errorf("número de proceso {} no válido", pid));
  // The descriptor pins this very process: should it end and its number be reused between the
  // check and the signal, the signal goes nowhere instead of reaching the newcomer.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0) {
    if (errno == ESRCH)
      return core::Fail(core::Wrap(errNotRunning, fmt::format("proceso {}", pid)));
    return core::Fail(core::Errorf("proceso {}: {}", pid, std::generic_category().message(errno)));
  }
  core::Defer closeFd([&] { ::close(pidfd); });
  if (!sameProgram(pid)) {
    // A number left by an agent that ended, now another program's: no agent of ours runs there.
    return core::Fail(core::Wrap(
        errNotRunning, fmt::format("el proceso {} no es este programa; no se detiene", pid)));
  }
  auto signal = [&](int sig) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
  };
  if (!signal(SIGTERM)) {
    return core::Fail(core::Errorf("proceso {}: {}", pid, std::generic_category().message(errno)));
  }
  if (waitEnded(pidfd, kTermWaitMs)) return {};
  signal(SIGKILL);
  if (waitEnded(pidfd, kKillWaitMs)) return {};
  return core::Fail(core::Errorf("el proceso {} no ha terminado", pid));
}

core::Status removeStartupEntries() {
  // On Linux the program is started by hand or by whatever the person set up; no installer
  // creates entries for it, so there is nothing to remove.
  return {};
}

core::Status removeConfigFolder(const std::string& dir) { return unattended::RemoveTree(dir); }

}  // namespace qd::agent
