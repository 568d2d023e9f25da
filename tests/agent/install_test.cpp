// The unattended installation dialogue and the removal, with the configuration folder in a
// temporary folder and the platform's calls recorded.
#include "agent/install.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/fatal.h"
#include "agent/install_platform.h"
#include "core/chan.h"
#include "support/temp_dir.h"
#include "unattended/config.h"
#include "unattended/files.h"

namespace qd::agent {
namespace {

namespace ua = qd::unattended;

const std::string kKey = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
const std::string kKeyLower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kOtherKey(64, 'e');

const std::string kDialogue =
    "Asistel · Norvik System — desarrollado por Quillon\n"
    "\n"
    "=====================  ACCESO DESATENDIDO  =====================\n"
    "Si acepta, Norvik System podrá ver y manejar ESTE equipo (PC-RECEPCION)\n"
    "en cualquier momento, AUNQUE USTED NO ESTÉ DELANTE, para darle soporte.\n"
    "\n"
    " · El programa se instalará en su usuario y se iniciará al encender.\n"
    " · Solo podrá entrar el técnico de Norvik System con su llave privada.\n"
    " · Cada vez que se conecte verá un aviso en pantalla.\n"
    " · Puede quitarlo cuando quiera con «Desinstalar acceso desatendido».\n"
    "=================================================================\n"
    "¿Acepta instalar el acceso desatendido? [s/N]: ";

struct installFixture {
  qd::testing::TempDir tmp;
  std::string dir = tmp.File("AsistelNorvik");
  std::string out;
  core::Result<std::string> answer = std::string("s");
  std::vector<std::string> calls;
  core::Error dirError;
  int64_t ownPID = 100;

  installDeps deps() {
    installDeps d;
    d.builtinKey = "";
    d.out = [this](std::string_view s) { out += s; };
    d.readLine = [this] { return answer; };
    d.configDir = [this]() -> core::Result<std::string> {
      if (dirError) return core::Fail(dirError);
      return dir;
    };
    d.hostName = [] { return std::string("PC-RECEPCION"); };
    d.now = [] { return ua::WallTime{std::chrono::seconds(1'797'373'445)}; };
    d.stopProgram = [this](int64_t pid) -> core::Status {
      calls.push_back("stop " + std::to_string(pid));
      return {};
    };
    d.removeStartup = [this]() -> core::Status {
      calls.push_back("startup");
      return core::Fail(core::Error("no hay"));
    };
    d.removeFolder = [this](const std::string& f) -> core::Status {
      calls.push_back("folder " + f);
      std::filesystem::remove_all(f);
      return {};
    };
    d.ownPID = [this] { return ownPID; };
    return d;
  }
  agentConfig cfg(std::string name = "") {
    agentConfig c;
    c.server = "wss://soporte.example/ws";
    c.name = std::move(name);
    return c;
  }
};

TEST(InstallUnattended, AcceptedAnswersWriteTheConfiguration) {
  for (std::string a : {"s", "si", "sí", "S", "SI", "SÍ", "  Sí \r", "\tS"}) {
    installFixture f;
    f.answer = a;
    auto st = installWith(kKey, f.cfg(), f.deps());
    ASSERT_TRUE(st.has_value()) << a << ": " << st.error().Message();
    EXPECT_EQ(f.out, kDialogue + "Consentimiento aceptado.\n") << a;
    auto saved = ua::readUAConfig(f.dir);
    ASSERT_TRUE(saved.has_value()) << a;
    EXPECT_EQ(saved->TechKey, kKeyLower);
    EXPECT_EQ(saved->Server, "wss://soporte.example/ws");
    // No name, code or reclaim: those keys are absent from the file.
    auto text = ua::ReadFileBounded(ua::uaConfigPath(f.dir), 4096);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "{\n  \"tech_key\": \"" + kKeyLower +
                         "\",\n  \"server\": \"wss://soporte.example/ws\",\n  \"installed\": \"" +
                         ua::FormatInstalled(ua::WallTime{std::chrono::seconds(1'797'373'445)}) +
                         "\"\n}");
  }
}

TEST(InstallUnattended, AnythingElseInstallsNothing) {
  // Also the end of input: the line reader's queue closed.
  for (core::Result<std::string> a : {core::Result<std::string>(""),
                                      {"n"},
                                      {"no"},
                                      {"sí, acepto"},
                                      {"s s"},
                                      {"yes"},
                                      core::Result<std::string>(core::Fail(core::ErrChanClosed))}) {
    installFixture f;
    f.answer = a;
    auto st = installWith(kKey, f.cfg(), f.deps());
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(core::Is(st.error(), errInstallCancelled));
    EXPECT_EQ(f.out, kDialogue + "No se ha instalado nada.\n");
    EXPECT_FALSE(std::filesystem::exists(f.dir));
  }
}

TEST(InstallUnattended, InterruptionWhileAskingIsNoRefusal) {
  installFixture f;
  core::Context ctx = core::Context::Background().WithCancel();
  ctx.Cancel();
  f.answer = core::Fail(ctx.Err());
  auto st = installWith(kKey, f.cfg(), f.deps());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(core::Is(st.error(), ctx.Err()));
  EXPECT_FALSE(core::Is(st.error(), errInstallCancelled));
  EXPECT_EQ(f.out, kDialogue + "\nNo se ha instalado nada.\n");
  EXPECT_FALSE(std::filesystem::exists(f.dir));
}

TEST(InstallUnattended, InvalidOrMissingKeyIsFatalBeforeAnyQuestion) {
  for (std::string key : {std::string(), std::string("abc"), kKey.substr(2), kKey + "00"}) {
    installFixture f;
    auto st = installWith(key, f.cfg(), f.deps());
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(core::As<fatalError>(st.error()), nullptr);
    EXPECT_EQ(st.error().Message(),
              "este instalador no lleva una llave de técnico válida (use -tecnico)");
    EXPECT_EQ(f.out, "");
  }
  // The built-in key serves when none is given.
  installFixture f;
  auto d = f.deps();
  d.builtinKey = kOtherKey;
  ASSERT_TRUE(installWith("", f.cfg(), d).has_value());
  EXPECT_EQ(ua::readUAConfig(f.dir)->TechKey, kOtherKey);
}

TEST(InstallUnattended, ReinstallingKeepsTheCodeOnlyForTheSameKey) {
  installFixture f;
  ASSERT_TRUE(ua::MakePrivateDir(f.dir).has_value());
  ua::unattendedConfig old{kKeyLower, "wss://viejo/ws", "Viejo", "123456789", "rk", "x"};
  ASSERT_TRUE(ua::saveUAConfig(f.dir, old).has_value());

  ASSERT_TRUE(installWith(kKey, f.cfg("Recepción"), f.deps()).has_value());
  auto same = ua::readUAConfig(f.dir);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->Code, "123456789");
  EXPECT_EQ(same->Reclaim, "rk");
  EXPECT_EQ(same->Name, "Recepción");
  EXPECT_EQ(same->Server, "wss://soporte.example/ws");

  ASSERT_TRUE(installWith(kOtherKey, f.cfg(), f.deps()).has_value());
  auto other = ua::readUAConfig(f.dir);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->TechKey, kOtherKey);
  EXPECT_EQ(other->Code, "");
  EXPECT_EQ(other->Reclaim, "");

  // A corrupt earlier file is simply replaced.
  std::ofstream(ua::uaConfigPath(f.dir), std::ios::trunc) << "{corrupto";
  ASSERT_TRUE(installWith(kKey, f.cfg(), f.deps()).has_value());
  EXPECT_EQ(ua::readUAConfig(f.dir)->TechKey, kKeyLower);
}

TEST(InstallUnattended, FolderProblemsAreReturned) {
  installFixture f;
  f.dirError = core::Error("sin carpeta de usuario");
  auto st = installWith(kKey, f.cfg(), f.deps());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), f.dirError);

  // A file where the folder should be.
  installFixture g;
  std::ofstream(g.dir) << "no soy una carpeta";
  st = installWith(kKey, g.cfg(), g.deps());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(g.out.find("Consentimiento aceptado."), std::string::npos);
}

TEST(UninstallUnattended, RemovesEverythingAndStopsTheRecordedAgent) {
  installFixture f;
  ASSERT_TRUE(installWith(kKey, f.cfg(), f.deps()).has_value());
  std::ofstream(ua::JoinPath(f.dir, ua::kPIDFileName)) << "4242\n";
  f.out.clear();
  ASSERT_TRUE(uninstallWith(f.deps()).has_value());
  EXPECT_EQ(f.calls, (std::vector<std::string>{"stop 4242", "startup", "folder " + f.dir}));
  EXPECT_FALSE(std::filesystem::exists(f.dir));
  EXPECT_EQ(
      f.out,
      "Acceso desatendido de Norvik System DESINSTALADO. Nadie podrá entrar sin su permiso.\n");
}

TEST(UninstallUnattended, SaysSoWhenTheRunningAgentCannotBeStopped) {
  struct {
    core::Error stop;
    std::string warning;  // empty: none
  } cases[] = {
      {core::Error("el proceso 4242 no ha terminado"),
       "Aviso: no se pudo detener el acceso desatendido en marcha (el proceso 4242 no ha "
       "terminado). Ya no admitirá a ningún técnico y se cerrará en cuanto uno lo intente.\n"},
      {core::Wrap(errNotRunning, "proceso 4242"), ""},  // a number left by an agent that ended
  };
  for (const auto& c : cases) {
    installFixture f;
    ASSERT_TRUE(installWith(kKey, f.cfg(), f.deps()).has_value());
    std::ofstream(ua::JoinPath(f.dir, ua::kPIDFileName)) << "4242\n";
    f.out.clear();
    installDeps d = f.deps();
    d.stopProgram = [&](int64_t) -> core::Status { return core::Fail(c.stop); };
    ASSERT_TRUE(uninstallWith(d).has_value());
    EXPECT_FALSE(std::filesystem::exists(f.dir)) << "the removal goes on";
    EXPECT_EQ(f.out, c.warning +
                         "Acceso desatendido de Norvik System DESINSTALADO. Nadie podrá entrar sin "
                         "su permiso.\n");
  }
}

TEST(UninstallUnattended, NothingInstalledOwnOrInvalidPIDStopsNothing) {
  struct {
    std::optional<std::string> pidFile;
  } cases[] = {{std::nullopt}, {"100"}, {"0"}, {"-5"}, {"abc"}, {""}};
  for (const auto& c : cases) {
    installFixture f;  // own PID 100
    if (c.pidFile) {
      ASSERT_TRUE(ua::MakePrivateDir(f.dir).has_value());
      std::ofstream(ua::JoinPath(f.dir, ua::kPIDFileName)) << *c.pidFile;
    }
    ASSERT_TRUE(uninstallWith(f.deps()).has_value());
    ASSERT_EQ(f.calls.size(), 2u);
    EXPECT_EQ(f.calls[0], "startup") << c.pidFile.value_or("(ninguno)");
    EXPECT_EQ(f.out,
              "Acceso desatendido de Norvik System DESINSTALADO. Nadie podrá entrar sin su "
              "permiso.\n");
  }
  installFixture f;
  f.dirError = core::Error("sin carpeta de usuario");
  auto st = uninstallWith(f.deps());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), f.dirError);
  EXPECT_TRUE(f.calls.empty());
}

}  // namespace
}  // namespace qd::agent
