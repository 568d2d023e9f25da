// The received files' folder: the XDG download folder's line read as the XDG tools read it, and
// the folder the agent then uses for a given HOME and configuration.
#include "transfer/downloads.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "support/temp_dir.h"

namespace qd::transfer {
namespace {

// Checks which line of the XDG configuration counts and which values mean no folder, and then the
// folder built from it. XdgDownloadDir gets the text and the home as arguments, so its table needs
// no environment; with two valid lines the later one wins. ReceivedFolder reads the environment,
// so it runs with HOME set to a temporary folder, first without the configuration file and then
// with it.
TEST(XdgDownloadDir, ReadsTheLineAsTheXdgToolsDo) {
  struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n", "/home/ana/Descargas"},
      {"# c\nXDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n  XDG_DOWNLOAD_DIR=\"/datos/bajadas/\"",
       "/datos/bajadas"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a\"\nXDG_DOWNLOAD_DIR=\"$HOME/b\"\n", "/home/ana/b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},  // the home itself: disabled
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"relativa\"\n", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOME/sin cierre\n", std::nullopt},
      {"#XDG_DOWNLOAD_DIR=\"$HOME/comentada\"\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(XdgDownloadDir(c.text, "/home/ana"), c.want) << c.text;
  }
}

#ifndef _WIN32
TEST(ReceivedFolder, UnderTheUsersDownloadFolder) {
  qd::testing::TempDir t;
  const std::string home = t.Path();
  // Copied into a string, because setenv may invalidate the pointer getenv returned.
  const std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  const char* oldXdg = getenv("XDG_CONFIG_HOME");
  const std::string savedXdg = oldXdg ? oldXdg : "";
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  auto plain = ReceivedFolder();
  std::filesystem::create_directories(home + "/.config");
  { std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n"; }
  auto xdg = ReceivedFolder();
  // Restored before the assertions: a failing ASSERT leaves the test at once, and later tests
  // would inherit the temporary HOME.
  setenv("HOME", oldHome.c_str(), 1);
  if (oldXdg) setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  ASSERT_TRUE(plain && xdg);
  EXPECT_EQ(plain->string(), home + "/Downloads/Asistencia recibida");
  EXPECT_EQ(xdg->string(), home + "/Descargas/Asistencia recibida");
}
#endif

}  // namespace
}  // namespace qd::transfer
