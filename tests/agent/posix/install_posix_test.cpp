// The removal's platform calls on Linux with real processes and real folders: only a process of
// this same program is stopped, and the folder goes by path, whatever characters it holds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/install_platform.h"
#include "support/temp_dir.h"

namespace qd::agent {
namespace {

// A child of this test program (the same program file) that waits for signals; it tells the
// parent through a pipe once its signal disposition is set.
pid_t forkWaiter(bool ignoreTerm) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);
    char c = 'x';
    (void)!::write(fds[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char c = 0;
  EXPECT_EQ(::read(fds[0], &c, 1), 1);
  ::close(fds[0]);
  return pid;
}

// The child's end: the signal that ended it, or 0 when it has not ended.
int endedBy(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return 0;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(StopOwnProgram, StopsAProcessOfThisProgram) {
  pid_t child = forkWaiter(false);
  ASSERT_GT(child, 0);
  auto st = stopOwnProgram(child);
  EXPECT_TRUE(st.has_value()) << st.error().Message();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(StopOwnProgram, OneThatIgnoresTheRequestIsKilled) {
  pid_t child = forkWaiter(true);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(stopOwnProgram(child).has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(StopOwnProgram, LeavesAnotherProgramAlone) {
  // A stale number now held by some other program, here sleep.
  pid_t other = ::fork();
  if (other == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(other, 0);
  // Wait until the exec has happened, so that the process is really another program.
  std::string exe = "/proc/" + std::to_string(other) + "/exe";
  for (int i = 0; i < 1000 && std::filesystem::read_symlink(exe).filename() != "sleep"; ++i) {
    ::usleep(10000);
  }
  ASSERT_EQ(std::filesystem::read_symlink(exe).filename(), "sleep");
  auto st = stopOwnProgram(other);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find("no es este programa"), std::string::npos)
      << st.error().Message();
  EXPECT_EQ(endedBy(other), 0);
  EXPECT_EQ(::kill(other, 0), 0);
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST(StopOwnProgram, NumbersWithoutAProcessAreErrors) {
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  for (int64_t pid : {static_cast<int64_t>(gone), int64_t{0}, int64_t{-1}, int64_t{1} << 40}) {
    EXPECT_FALSE(stopOwnProgram(pid).has_value()) << pid;
  }
}

TEST(RemoveConfigFolder, RemovesThePathAsWrittenAndNothingElse) {
  qd::testing::TempDir tmp;
  // Characters a shell or the Windows command interpreter would act on.
  std::string dir = tmp.File("Asistel \"Norvik\" $(touch HECHO) `touch HECHO2`; & %APPDATA% | x'");
  std::string outside = tmp.File("fuera");
  std::filesystem::create_directories(dir + "/sub");
  std::filesystem::create_directories(outside);
  std::ofstream(dir + "/desatendido.json") << "{}";
  std::ofstream(dir + "/sub/f") << "x";
  std::ofstream(outside + "/guardar") << "x";
  std::filesystem::create_directory_symlink(outside, dir + "/enlace");

  auto st = removeConfigFolder(dir);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::exists(outside + "/guardar"));  // a link is not followed
  // Nothing but the folder itself went or came.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.Path())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"fuera"});
  EXPECT_FALSE(std::filesystem::exists("HECHO"));

  // A folder that does not exist is no error.
  EXPECT_TRUE(removeConfigFolder(dir).has_value());
}

TEST(HostName, IsTheSystemsName) {
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  EXPECT_EQ(hostName(), buf);
}

}  // namespace
}  // namespace qd::agent
