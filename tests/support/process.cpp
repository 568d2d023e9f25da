// Child processes for end-to-end tests.
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <regex>
#include <stdexcept>

// Runs a program with its standard streams on pipes and lets a test drive it under time limits.
// Output is read only inside the waiting methods: they call pump(), which moves what has arrived
// into out_ and err_, where the searches look. Wait() reaps the child and records status_, by
// which the destructor knows there is nothing left to kill. RunProgram makes one complete run of
// this, while StartLoopbackServer leaves the child running and takes its URL from stderr.
extern char** environ;

namespace qd::testing {

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
  int in[2], out[2], err[2];
  if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  // File actions run in the order added, so these closes must follow the dup2 calls. A child that
  // kept in[1] would hold its own stdin open and never see its end.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
    posix_spawn_file_actions_addclose(&fa, fd);
  }
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  // These pointers lead into argStore's strings, so it must not change from here until the spawn.
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A given entry replaces the inherited one of the same name: with both present the program
  // would read whichever comes first.
  auto nameOf = [](std::string_view e) { return e.substr(0, e.find('=') + 1); };
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    // Names are compared up to and including '=': a given "HOME=/tmp" drops the inherited
    // "HOME=/root".
    for (const auto& g : env) replaced = replaced || nameOf(g) == nameOf(*e);
    if (!replaced) envStore.emplace_back(*e);
  }
  envStore.insert(envStore.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child starts with default signal dispositions and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Ignored signals stay ignored across exec, and this constructor ignores SIGPIPE in the parent,
  // so later children would inherit that.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn returns the error number itself rather than setting errno.
  int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed in the parent by now; an open copy of a write end here would keep
  // pump() from ever seeing end of file.
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  if (rc != 0) throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  ::signal(SIGPIPE, SIG_IGN);
}

Process::~Process() {
  // Once a status is recorded the child has been reaped, and its pid may belong to another
  // process.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {in_, outFd_, errFd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Process::WriteStdin(const std::string& text) {
  const char* p = text.data();
  size_t n = text.size();
  while (n > 0) {
    ssize_t w = ::write(in_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      // A child that no longer reads gives EPIPE here, since SIGPIPE is ignored; the rest of the
      // text is dropped without an error.
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void Process::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  // The -1 keeps a second call or the destructor from closing a reused descriptor.
  in_ = -1;
}

void Process::Signal(int sig) { ::kill(pid_, sig); }

void Process::pump(int timeoutMs) {
  // poll skips negative descriptors, so a stream already closed needs no special case.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (::poll(fds, 2, timeoutMs) <= 0) return;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    // POLLHUP can come without POLLIN; skipping it would leave the descriptor open and make each
    // later poll return at once.
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
    } else {
      ::close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
    }
  }
}

// *from is an offset into all output so far and moves past the match, so repeated calls find
// successive occurrences: in "ready\nready\n" it goes from 0 to 5, then 11. On failure it stays
// put.
bool Process::WaitForOutputFrom(size_t* from, const std::string& text,
                                std::chrono::milliseconds limit, bool onStderr) {
  auto end = std::chrono::steady_clock::now() + limit;
  const std::string& buf = onStderr ? err_ : out_;
  for (;;) {
    if (size_t at = buf.find(text, *from); at != std::string::npos) {
      *from = at + text.size();
      return true;
    }
    // Tested after the search, so text from the last pump still counts when the limit has passed.
    if (std::chrono::steady_clock::now() >= end || (outFd_ < 0 && errFd_ < 0)) return false;
    pump(20);
  }
}

// Searches from the beginning each time, so text that arrived before the call also satisfies it.
bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds limit,
                            bool onStderr) {
  auto end = std::chrono::steady_clock::now() + limit;
  const std::string& buf = onStderr ? err_ : out_;
  while (buf.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end || (outFd_ < 0 && errFd_ < 0)) return false;
    pump(20);
  }
  return true;
}

// No value means the limit ran out and the child was killed. After a normal end, later calls
// return the stored status.
std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A signal death follows the shell's convention: SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      return std::nullopt;
    }
    // Reading while waiting matters: a child blocked on a full pipe would never exit.
    pump(20);
  }
  // Collect what is left (bounded: a grandchild could keep the pipes open).
  auto drainEnd = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((outFd_ >= 0 || errFd_ >= 0) && std::chrono::steady_clock::now() < drainEnd) pump(50);
  return status_;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input, std::chrono::milliseconds limit) {
  Process p(program, args);
  p.WriteStdin(input);
  // A program that reads to the end of its input would otherwise run until the limit.
  p.CloseStdin();
  RunResult r;
  r.exitCode = p.Wait(limit);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

LoopbackServer StartLoopbackServer(const std::string& program, const std::string& dataDir,
                                   std::chrono::milliseconds limit) {
  LoopbackServer s;
  s.Proc = std::make_unique<Process>(
      program,
      std::vector<std::string>{"-listen", "127.0.0.1:0", "-udp", "127.0.0.1:0", "-data", dataDir});
  // The newline in the search text ensures that the URL's line is complete before it is parsed.
  if (!s.Proc->WaitForOutput("/ws\n", limit, true)) {
    s.Error = "qd-server did not announce its URL: " + s.Proc->Stderr();
    return s;
  }
  std::smatch m;
  // The match results point into this string, so it needs a name and must outlive m.
  const std::string err = s.Proc->Stderr();
  if (!std::regex_search(err, m, std::regex("(wss://127\\.0\\.0\\.1:[0-9]+/ws)"))) {
    s.Error = "no loopback URL in qd-server's output: " + err;
    return s;
  }
  s.Url = m[1];
  s.CA = dataDir + "/ca.pem";
  return s;
}

}  // namespace qd::testing
