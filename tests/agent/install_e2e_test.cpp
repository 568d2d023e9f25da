// qd-agent's installation and removal of unattended access as a person runs them, with the
// configuration folder under a temporary XDG_CONFIG_HOME.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qd::testing::Process;

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kDone =
    "Acceso desatendido de Norvik System DESINSTALADO. Nadie podrá entrar sin su permiso.\n";

struct agentRun {
  std::optional<int> code;
  std::string out, err;
};

struct InstallProgram : ::testing::Test {
  qd::testing::TempDir tmp;
  std::string dir = tmp.File("AsistelNorvik");

  agentRun agent(const std::vector<std::string>& args, const std::string& input) {
    Process p(QD_AGENT_BIN, args, {"XDG_CONFIG_HOME=" + tmp.Path()});
    if (!input.empty()) p.WriteStdin(input);
    p.CloseStdin();
    auto code = p.Wait(30s);
    return {code, p.Stdout(), p.Stderr()};
  }
  std::string read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

TEST_F(InstallProgram, AcceptedInstallationWritesOwnerOnlyFiles) {
  auto r = agent({"-instalar-desatendido", "-tecnico", kKey, "-server", "wss://soporte.example/ws",
                  "-name", "Caja 2"},
                 "SÍ\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Asistel · Norvik System — desarrollado por Quillon\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("[s/N]: Consentimiento aceptado.\n")) << r.out;
  EXPECT_EQ(r.err, "");
  std::string json = read(dir + "/desatendido.json");
  EXPECT_TRUE(json.starts_with("{\n  \"tech_key\": \"" + kKey +
                               "\",\n  \"server\": \"wss://soporte.example/ws\",\n"
                               "  \"name\": \"Caja 2\",\n  \"installed\": \""))
      << json;
  EXPECT_TRUE(json.ends_with("\"\n}")) << json;
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/desatendido.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(InstallProgram, DeclinedOrBadKeyInstallsNothing) {
  for (std::string input : {"no\n", "", "sí, pero\n"}) {
    auto r = agent({"-instalar-desatendido", "-tecnico", kKey}, input);
    EXPECT_EQ(r.code, 2) << input;
    EXPECT_TRUE(r.out.ends_with("[s/N]: No se ha instalado nada.\n")) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
  auto bad = agent({"-instalar-desatendido", "-tecnico", "1234"}, "\n");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err,
            "\nError: este instalador no lleva una llave de técnico válida (use -tecnico)\n");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(InstallProgram, RemovalDeletesEverythingAndSucceedsWhenNothingIsThere) {
  auto none = agent({"-desinstalar-desatendido"}, "");
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.out, kDone);

  ASSERT_EQ(agent({"-instalar-desatendido", "-tecnico", kKey}, "s\n").code, 0);
  ASSERT_TRUE(std::filesystem::exists(dir + "/desatendido.json"));
  auto r = agent({"-desinstalar-desatendido"}, "");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kDone);
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(InstallProgram, RemovalStopsTheRunningAgentButNotAStrangerWithItsOldNumber) {
  ASSERT_EQ(agent({"-instalar-desatendido", "-tecnico", kKey}, "s\n").code, 0);

  // A stale number now held by another program.
  Process stranger("/bin/sleep", {"60"});
  std::ofstream(dir + "/agente.pid") << stranger.Pid();
  auto r = agent({"-desinstalar-desatendido"}, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kDone);
  EXPECT_EQ(::kill(stranger.Pid(), 0), 0) << "sleep was stopped";
  EXPECT_FALSE(stranger.Wait(100ms).has_value());

  // A running qd-agent (here one waiting at its final prompt or retrying) is stopped.
  ASSERT_EQ(agent({"-instalar-desatendido", "-tecnico", kKey}, "s\n").code, 0);
  Process running(QD_AGENT_BIN, {"-server", "wss://127.0.0.1:9/ws"},
                  {"XDG_CONFIG_HOME=" + tmp.Path()});
  // Once it writes anything it has surely replaced the forked test runner with qd-agent.
  ASSERT_TRUE(running.WaitForOutput("\n", 20s)) << running.Stdout() << running.Stderr();
  std::ofstream(dir + "/agente.pid") << running.Pid();
  r = agent({"-desinstalar-desatendido"}, "");
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(running.Wait(20s).has_value()) << "the running agent was not stopped";
  EXPECT_FALSE(std::filesystem::exists(dir));
}

}  // namespace
