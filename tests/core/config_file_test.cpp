// The configuration file: keys from the option table, the command line winning, and errors that
// name the file, the line and the key.
#include "core/config_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace qd::core {
namespace {

// The flag table keeps pointers to these fields and writes through them, so an Options has to stay
// alive while its FlagSet is in use.
struct Options {
  std::string listen, cert;
  int threads = 0;
  bool verbose = false;
  Duration ttl{};
  std::string config;
};

void define(FlagSet& f, Options& o) {
  f.String("listen", &o.listen, "127.0.0.1:8443", "");
  f.String("cert", &o.cert, "", "");
  f.Int("threads", &o.threads, 1, "");
  // The key is the flag's name, not the field's: the file says "v" to set verbose.
  f.Bool("v", &o.verbose, "");
  f.Duration("code-ttl", &o.ttl, std::chrono::minutes(10), "");
  f.String("config", &o.config, "", "");
}

TEST(ConfigFile, EveryKindOfOptionAndTheCommandLineWins) {
  FlagSet f("p");
  Options o;
  define(f, o);
  std::vector<std::string> args{"-threads", "4"};
  // The command line is parsed first, so that the file finds "threads" already given and its 2
  // does not replace the 4.
  ASSERT_TRUE(f.Parse(args).has_value());
  // The text mixes a comment, an empty line, a CRLF ending, spaces around a key and a quoted value
  // with a space inside. The last argument names the option that a file may not set itself, as the
  // error cases below show.
  auto st = ApplyConfigText(f,
                            "# qd-server\n"
                            "\n"
                            "listen = 0.0.0.0:443\r\n"
                            "  cert=\"/etc/qd server/cert.pem\"  \n"
                            "threads = 2\n"
                            "v = true\n"
                            "code-ttl = 1h30m\n",
                            "a.conf", "config");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(o.listen, "0.0.0.0:443");
  EXPECT_EQ(o.cert, "/etc/qd server/cert.pem");
  EXPECT_EQ(o.threads, 4);  // given on the command line
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.ttl, std::chrono::minutes(90));
}

TEST(ConfigFile, ErrorsNameTheFileTheLineAndTheKey) {
  struct {
    std::string text, want;
  } cases[] = {
      {"listen = a\nlistn = b\n", "b.conf:2: clave desconocida «listn»"},
      {"# x\nthreads = many\n", "b.conf:2: clave «threads»: valor «many» no válido"},
      {"code-ttl = soon\n", "b.conf:1: clave «code-ttl»"},
      {"v = maybe\n", "b.conf:1: clave «v»"},
      {"listen = a\n\nlisten = b\n", "b.conf:3: clave «listen» repetida"},
      {"listen\n", "b.conf:1: se esperaba «clave = valor»"},
      {" = 3\n", "b.conf:1: falta la clave"},
      {"config = other.conf\n", "b.conf:1: clave desconocida «config»"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh table, so that values or keys set by one case cannot affect the next.
    FlagSet f("p");
    Options o;
    define(f, o);
    ASSERT_TRUE(f.Parse({}).has_value());
    auto st = ApplyConfigText(f, c.text, "b.conf", "config");
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << st.error().Message();
  }
}

TEST(ConfigFile, ReadsTheFileAndNamesAMissingOne) {
  auto path = (std::filesystem::temp_directory_path() / "qd-config-file-test.conf").string();
  { std::ofstream(path) << "threads = 3\nlisten = x:1\nthreads = 5\n"; }
  FlagSet f("p");
  Options o;
  define(f, o);
  ASSERT_TRUE(f.Parse({}).has_value());
  auto st = ApplyConfigFile(f, path);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().Message().find(path + ":3: clave «threads» repetida"), std::string::npos)
      << st.error().Message();
  // Removing the file turns the same path into the missing one for the next call.
  std::filesystem::remove(path);
  auto missing = ApplyConfigFile(f, path);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find(path), std::string::npos);
}

}  // namespace
}  // namespace qd::core
