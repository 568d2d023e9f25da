// The delayed removal's command line: a path that could change the command or name another folder
// is refused, and an accepted one is quoted whole after "rmdir /s /q".
#include "agent/removal_command.h"

#include <gtest/gtest.h>

namespace qd::agent {
namespace {

const std::string kPrefix = "ping 127.0.0.1 -n 4 >nul & rmdir /s /q ";

TEST(RemovalCommand, AcceptedPathsAreQuotedWhole) {
  const char* accepted[] = {
      "C:\\Users\\ana\\AppData\\Roaming\\AsistelNorvik",
      "c:/Users/ana/AppData/Roaming/AsistelNorvik",
      "D:\\Perfil de José (2) ; , = @ # $ ' ` ~ [x] {y} + ☃\\AsistelNorvik",
      "\\\\servidor\\perfiles\\ana\\AsistelNorvik",
      "C:\\x\\AsistelNorvik\\",
  };
  for (std::string dir : accepted) {
    auto cmd = removalCommand(dir);
    ASSERT_TRUE(cmd.has_value()) << dir << ": " << cmd.error().Message();
    EXPECT_EQ(*cmd, kPrefix + "\"" + dir + "\"");
  }
}

TEST(RemovalCommand, PathsThatCouldChangeTheCommandAreRefused) {
  struct Case {
    std::string dir;
    std::string why;
  };
  const std::string tail = "\\AsistelNorvik";
  const Case refused[] = {
      {"C:\\a\" & del /q C:\\*" + tail, "intérprete"},  // ends the quotes, starts a command
      {"C:\\%USERPROFILE%" + tail, "intérprete"},       // expands even between quotes
      {"C:\\hola!PATH!" + tail, "intérprete"},          // expands with delayed expansion
      {"C:\\a^b" + tail, "intérprete"},
      {"C:\\a&b" + tail, "intérprete"},
      {"C:\\a|b" + tail, "intérprete"},
      {"C:\\a<b" + tail, "intérprete"},
      {"C:\\a>b" + tail, "intérprete"},
      {"C:\\a\nrmdir /s /q C:\\" + tail, "control"},  // a line end ends the command
      {"C:\\a\rb" + tail, "control"},
      {std::string("C:\\a\0b", 6) + tail, "control"},
      {"C:\\a\tb" + tail, "control"},
      {"C:\\a\x7f" + tail, "control"},
      {"C:\\a\xff" + tail, "UTF-8"},
      {"AsistelNorvik", "ruta completa"},  // relative: would be the interpreter's own folder
      {".\\AsistelNorvik", "ruta completa"},
      {"\\AsistelNorvik", "ruta completa"},
      {"C:AsistelNorvik", "ruta completa"},
      {"\\\\\\AsistelNorvik", "ruta completa"},
      {"", "ruta completa"},
      {"C:\\", "configuración"},  // another folder: the whole drive
      {"C:\\Users\\ana", "configuración"},
      {"C:\\Users\\ana\\AsistelNorvik2", "configuración"},
  };
  for (const Case& c : refused) {
    auto cmd = removalCommand(c.dir);
    ASSERT_FALSE(cmd.has_value()) << c.dir << " gave " << *cmd;
    EXPECT_NE(cmd.error().Message().find(c.why), std::string::npos)
        << c.dir << ": " << cmd.error().Message();
    EXPECT_TRUE(cmd.error().Message().starts_with("no se borra la carpeta \""))
        << cmd.error().Message();
  }
}

}  // namespace
}  // namespace qd::agent
