// The entry: mode choice, outcomes and exit codes, with injected modes and console.
#include "agent/entry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "agent/fatal.h"
#include "agent/modes.h"

namespace qd::agent {
namespace {

using namespace std::chrono_literals;

// Runs agentMain with a recorder in place of the console and of each mode. The closures from
// deps() hold this, so the fixture has to outlive the call. The recorded texts and counts add up
// over calls, hence a new fixture for each run that is checked.
struct Fixture {
  std::string out, err, called;
  int linesStarted = 0;
  core::Chan<std::string> lines{0};
  // Every fake mode returns this status, so a test sets it before calling main; left alone, it
  // counts as success.
  core::Status modeResult;

  entryDeps deps() {
    entryDeps d;
    d.handleInterrupts = false;
    d.out = [this](std::string_view s) { out += s; };
    d.err = [this](std::string_view s) { err += s; };
    d.lines = lines;
    d.startLines = [this] { ++linesStarted; };
    // No test sends a line, so after an error the final wait lasts this long.
    d.exitWait = 10ms;
    d.installUnattended = [this](const core::Context&, const std::string& key, const agentConfig&) {
      called += "install(" + key + ")";
      return modeResult;
    };
    d.uninstallUnattended = [this] {
      called += "uninstall";
      return modeResult;
    };
    d.runUnattended = [this](const core::Context&, const agentConfig&) {
      called += "unattended";
      return modeResult;
    };
    d.run = [this](const core::Context&, serviceState&, agentConfig) {
      called += "session";
      return modeResult;
    };
    // Returns success at once, so a pause asked for through this hook takes no time.
    d.wait = [](const core::Context&, core::Duration) { return core::Status(); };
    return d;
  }
  int main(std::vector<std::string> args) { return agentMain(args, deps()); }
};

TEST(Entry, VersionAloneWhateverElseIsGiven) {
  Fixture f;
  EXPECT_EQ(f.main({"-instalar-desatendido", "-version", "-fps", "3"}), 0);
  EXPECT_EQ(f.out, "qd-agent 1.3.0\n");
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(f.called, "");
  EXPECT_EQ(f.linesStarted, 0);
}

TEST(Entry, HelpAndOptionErrors) {
  Fixture help;
  EXPECT_EQ(help.main({"-h"}), 0);
  EXPECT_NE(help.err.find("mostrar versión"), std::string::npos);
  EXPECT_EQ(help.out, "");
  Fixture bad;
  EXPECT_EQ(bad.main({"-fps", "x"}), 2);
  // rfind with position 0 matches only at the start: the problem must come first, with the options
  // listed after it.
  EXPECT_EQ(bad.err.rfind("valor «x» no válido para la opción -fps", 0), 0u) << bad.err;
  EXPECT_NE(bad.err.find("mostrar versión"), std::string::npos);
  EXPECT_EQ(bad.called, "");
}

// Precedence is fixed by the entry, not by the order of the arguments: -desatendido comes first in
// every case but loses to installing and uninstalling. Of these successful runs, only the
// unattended one starts the line reader.
TEST(Entry, FirstModeWins) {
  struct Case {
    std::vector<std::string> args;
    std::string called;
    int linesStarted;
  } cases[] = {
      {{"-desatendido", "-instalar-desatendido", "-tecnico", "K"}, "install(K)", 0},
      {{"-desatendido", "-desinstalar-desatendido"}, "uninstall", 0},
      {{"-desatendido"}, "unattended", 1},
  };
  for (auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.main(c.args), 0);
    EXPECT_EQ(f.called, c.called);
    EXPECT_EQ(f.linesStarted, c.linesStarted);
  }
}

TEST(Entry, ErrorsEndWithMessageWaitAndCodeOne) {
  Fixture f;
  // The fatal error is wrapped once more, yet must still be recognised: "captura" does not appear
  // in the printed text. That called is "session" just once also shows that a fatal error is not
  // retried.
  f.modeResult = core::Fail(core::Wrap(makeFatal(core::Error("tamaño no válido")), "captura"));
  EXPECT_EQ(f.main({}), 1);
  EXPECT_EQ(f.called, "session");
  EXPECT_EQ(f.err, "\nError: tamaño no válido\n") << "a fatal error prints the held text alone";
  EXPECT_EQ(f.out, "\nPulse Enter para cerrar esta ventana…");
  EXPECT_EQ(f.linesStarted, 2) << "serve and the final wait both start the reader";

  Fixture u;
  u.modeResult = core::Fail(core::Error("no hay configuración"));
  EXPECT_EQ(u.main({"-desinstalar-desatendido"}), 1);
  EXPECT_EQ(u.err, "\nError: no hay configuración\n");
}

TEST(Entry, DeclinedInstallationEndsWithTwo) {
  Fixture f;
  // A declined installation is recognised through its wrapping as well. It ends with 2 instead of
  // 1 and prints no error text.
  f.modeResult = core::Fail(core::Wrap(errInstallCancelled, "instalación"));
  EXPECT_EQ(f.main({"-instalar-desatendido"}), 2);
  EXPECT_EQ(f.err, "");
}

#ifndef _WIN32  // the configuration folder is found through XDG_CONFIG_HOME here
TEST(Entry, UnattendedModeWithoutInstallationEndsWithErrorOne) {
  // An empty configuration folder of its own: nothing is installed there.
  std::string home = (std::filesystem::temp_directory_path() / "qd-entry-XXXXXX").string();
  // mkdtemp writes the final name over the XXXXXX in place, so home then holds the real path. The
  // assertion comes before the environment is changed, so leaving here needs no restoring.
  ASSERT_NE(::mkdtemp(home.data()), nullptr);
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because setenv may invalidate the pointer from getenv. An empty optional
  // records that the variable was not set, which differs from set but empty.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  Fixture f;
  // Starts from the program's own dependencies, so the real unattended mode runs; only the
  // console, interrupt and waiting parts are replaced.
  entryDeps d = programDeps();
  d.handleInterrupts = false;
  d.out = [&](std::string_view s) { f.out += s; };
  d.err = [&](std::string_view s) { f.err += s; };
  d.lines = f.lines;
  d.startLines = [] {};
  d.exitWait = 1ms;
  std::vector<std::string> args{"-desatendido"};
  // The checks from here on use EXPECT, so a failure still reaches the lines that restore the
  // variable and delete the folder.
  EXPECT_EQ(agentMain(args, d), 1);
  EXPECT_EQ(f.err, "\nError: el acceso desatendido no está instalado en este usuario\n");
  // The refused start must leave no pid file behind.
  EXPECT_FALSE(std::filesystem::exists(home + "/AsistelNorvik/agente.pid"));
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  std::filesystem::remove_all(home);
}
#endif

}  // namespace
}  // namespace qd::agent
