// The unattended configuration: folder, exact file form, owner-only permissions, hostile files,
// the PID file.
#include "unattended/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"
#include "unattended/files.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qd::unattended {
namespace {

const std::string kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

void writeRaw(const std::string& path, const std::string& body) {
  std::ofstream(path, std::ios::binary) << body;
}

TEST(ConfigFormTest, FileIsTheExactIndentedObject) {
  unattendedConfig full{kKey,   "wss://soporte.example/ws", "Recepción", "123456789",
                        "rk-1", "2026-12-15T23:04:05+01:00"};
  EXPECT_EQ(MarshalConfig(full),
            "{\n"
            "  \"tech_key\": \"" +
                kKey +
                "\",\n"
                "  \"server\": \"wss://soporte.example/ws\",\n"
                "  \"name\": \"Recepción\",\n"
                "  \"code\": \"123456789\",\n"
                "  \"reclaim\": \"rk-1\",\n"
                "  \"installed\": \"2026-12-15T23:04:05+01:00\"\n"
                "}");
  // Without name, code and reclaim those keys are absent; server and installed stay even empty.
  unattendedConfig bare{kKey, "", "", "", "", "2026-12-15T22:04:05Z"};
  EXPECT_EQ(MarshalConfig(bare),
            "{\n"
            "  \"tech_key\": \"" +
                kKey +
                "\",\n"
                "  \"server\": \"\",\n"
                "  \"installed\": \"2026-12-15T22:04:05Z\"\n"
                "}");
  for (const auto& c : {full, bare}) {
    auto back = ParseConfig(MarshalConfig(c));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
  }
}

TEST(ConfigFormTest, ReadingIgnoresUnknownKeysAndRefusesWrongForms) {
  auto ok = ParseConfig(R"({"otro": {"x": [1, 2]}, "server": "wss://a/ws", "code": null,
                            "tech_key": "ab", "nuevo": 3})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->TechKey, "ab");
  EXPECT_EQ(ok->Server, "wss://a/ws");
  EXPECT_EQ(ok->Code, "");

  const std::string bad[] = {
      "",
      "   ",
      "{",
      R"({"tech_key": "ab")",
      "[]",
      R"("tech_key")",
      "42",
      "null",
      R"({"tech_key": 5})",
      R"({"server": ["wss://a/ws"]})",
      R"({"installed": {"when": "now"}})",
      R"({"name": true})",
      "{\"name\": \"\xff\xfe\"}",  // not UTF-8
      R"({"x": )" + std::string(100000, '[') + std::string(100000, ']') + "}",
      std::string("{\"tech_key\": \"ab\"}\0garbage", 26),  // text after the object
  };
  for (const auto& b : bad) {
    auto r = ParseConfig(b);
    ASSERT_FALSE(r.has_value()) << b.substr(0, 60);
    EXPECT_NE(r.error().Message().find("no es un archivo de configuración válido"),
              std::string::npos)
        << r.error().Message();
  }
}

TEST(ConfigFileTest, SavedOwnerOnlyAndReadBack) {
  qd::testing::TempDir tmp;
  std::string dir = tmp.File("conf/AsistelNorvik");
  ASSERT_TRUE(MakePrivateDir(dir).has_value());
  unattendedConfig cfg{kKey, "wss://a/ws", "", "987654321", "r", "2026-12-15T22:04:05Z"};
  ASSERT_TRUE(saveUAConfig(dir, cfg).has_value());
  auto back = readUAConfig(dir);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, cfg);
  // Saving again replaces the file whole and leaves nothing beside it.
  cfg.Code = "111222333";
  ASSERT_TRUE(saveUAConfig(dir, cfg).has_value());
  EXPECT_EQ(readUAConfig(dir)->Code, "111222333");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(uaConfigPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder that existed with wider permissions is narrowed.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_TRUE(MakePrivateDir(dir).has_value());
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST(ConfigFileTest, MissingCorruptOrHugeFilesAreReportedPlainly) {
  qd::testing::TempDir tmp;
  std::string dir = tmp.Path();
  auto missing = readUAConfig(dir);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(core::Is(missing.error(), ErrNoFile));

  struct {
    std::string body;
    std::string says;
  } cases[] = {
      {"{\"tech_key\": ", "no es un archivo de configuración válido"},
      {"[1,2,3]", "no es un objeto JSON"},
      {"{\"tech_key\": 7}", "\"tech_key\" no es un texto"},
      {"{\"name\": \"" + std::string(kMaxConfigBytes, 'x') + "\"}", "demasiado grande"},
  };
  for (const auto& c : cases) {
    writeRaw(uaConfigPath(dir), c.body);
    auto r = readUAConfig(dir);
    ASSERT_FALSE(r.has_value());
    std::string msg = r.error().Message();
    EXPECT_NE(msg.find(uaConfigPath(dir)), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
  }
  // A folder in the file's place is an error too, not a crash or an endless read.
  std::filesystem::remove(uaConfigPath(dir));
  std::filesystem::create_directory(uaConfigPath(dir));
  EXPECT_FALSE(readUAConfig(dir).has_value());
}

TEST(LockFileTest, OneHolderAtATime) {
  qd::testing::TempDir tmp;
  const std::string path = JoinPath(tmp.Path(), std::string(kLockFileName));
  auto first = LockFile(path);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = LockFile(path);  // another open of the file, as another process's would be
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ErrLocked);
  first->reset();
  auto third = LockFile(path);
  EXPECT_TRUE(third) << "a released lock is free again";
  auto noFolder = LockFile(JoinPath(tmp.File("falta"), "x.lock"));
  ASSERT_FALSE(noFolder);
  EXPECT_NE(noFolder.error(), ErrLocked);
}

TEST(PIDFileTest, WrittenAndReadBack) {
  qd::testing::TempDir tmp;
  std::string dir = tmp.Path();
  EXPECT_EQ(readPID(dir), 0);
  writePID(dir);
#ifndef _WIN32
  EXPECT_EQ(readPID(dir), static_cast<int64_t>(::getpid()));
#else
  EXPECT_GT(readPID(dir), 0);
#endif
  struct {
    std::string body;
    int64_t pid;
  } cases[] = {
      {"4321", 4321},
      {" 4321\r\n", 4321},
      {"", 0},
      {"abc", 0},
      {"12 34", 0},
      {"12abc", 0},
      {"0x10", 0},
      {"99999999999999999999999", 0},
      {std::string(100, '1'), 0},
  };
  for (const auto& c : cases) {
    writeRaw(JoinPath(dir, kPIDFileName), c.body);
    EXPECT_EQ(readPID(dir), c.pid) << c.body;
  }
  // Writing into a folder that does not exist fails quietly.
  writePID(tmp.File("no/existe"));
}

#ifndef _WIN32
// Sets an environment variable for one test and puts the old value back.
class scopedEnv {
 public:
  scopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    had_ = std::getenv(name) != nullptr;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~scopedEnv() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(ConfigDirTest, FollowsXDGThenHome) {
  struct {
    const char* xdg;
    const char* home;
    std::string dir;  // empty: an error
  } cases[] = {
      {"/cfg", "/home/ana", "/cfg/AsistelNorvik"},
      {"/cfg/", "/home/ana", "/cfg/AsistelNorvik"},
      {nullptr, "/home/ana", "/home/ana/.config/AsistelNorvik"},
      {"", "/home/ana/", "/home/ana/.config/AsistelNorvik"},
      {"relativa/cfg", "/home/ana", "/home/ana/.config/AsistelNorvik"},
      {"/cfg", nullptr, "/cfg/AsistelNorvik"},
      {nullptr, nullptr, ""},
      {nullptr, "", ""},
  };
  for (const auto& c : cases) {
    scopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    scopedEnv home("HOME", c.home);
    auto d = ConfigDir();
    if (c.dir.empty()) {
      EXPECT_FALSE(d.has_value()) << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(*d, c.dir);
    }
  }
}

TEST(ConfigDirTest, LoadReturnsTheFolderEvenWhenReadingFails) {
  qd::testing::TempDir tmp;
  scopedEnv xdg("XDG_CONFIG_HOME", tmp.Path().c_str());
  uaLoaded l = loadUAConfig();
  EXPECT_EQ(l.dir, tmp.File("AsistelNorvik"));
  EXPECT_FALSE(l.cfg.has_value());
}

TEST(InstalledTimeTest, LocalTimeWithOffset) {
  const WallTime t{std::chrono::seconds(1'797'373'445)};  // 2026-12-15T22:24:05Z
  struct {
    const char* tz;
    std::string text;
  } cases[] = {
      {"UTC0", "2026-12-15T22:24:05Z"},
      {"CET-1", "2026-12-15T23:24:05+01:00"},
      {"XST+3:30", "2026-12-15T18:54:05-03:30"},
  };
  for (const auto& c : cases) {
    scopedEnv tz("TZ", c.tz);
    ::tzset();
    EXPECT_EQ(FormatInstalled(t + std::chrono::milliseconds(900)), c.text) << c.tz;
  }
  ::tzset();
}
#endif

}  // namespace
}  // namespace qd::unattended
