// The agent's command line: option forms, errors, help, and the bit-rate rules.
#include "agent/config.h"

#include <gtest/gtest.h>

#include "agent/build_config.h"

namespace qd::agent {
namespace {

parseResult parse(std::vector<std::string> args) { return parseCommandLine(args); }

// The expected start rate follows the ceiling up to 4,000,000 bit/s and stays there above it:
// -max-kbps 2000 gives 2e6 for both, while 8000 gives a ceiling of 8e6 and a start of 4e6. Zero is
// accepted and makes both rates 0.
TEST(Config, DefaultsAndBitrateRules) {
  parseResult r = parse({});
  ASSERT_EQ(r.outcome, parseOutcome::kRun);
  EXPECT_EQ(r.cmd.cfg.server, kDefaultServer);
  EXPECT_EQ(r.cmd.cfg.fps, 25);
  EXPECT_EQ(r.cmd.cfg.maxBitrate, 8'000'000.0);
  EXPECT_EQ(r.cmd.cfg.startBitrate, 4'000'000.0);

  struct Case {
    std::string kbps;
    double max, start;
  } cases[] = {{"2000", 2e6, 2e6}, {"8000", 8e6, 4e6}, {"4000", 4e6, 4e6}, {"0", 0, 0}};
  for (auto& c : cases) {
    parseResult p = parse({"-max-kbps", c.kbps});
    ASSERT_EQ(p.outcome, parseOutcome::kRun) << c.kbps;
    EXPECT_EQ(p.cmd.cfg.maxBitrate, c.max) << c.kbps;
    EXPECT_EQ(p.cmd.cfg.startBitrate, c.start) << c.kbps;
  }
}

TEST(Config, OptionForms) {
  // One command line mixes the accepted forms: one dash or two, the value after "=" or as the next
  // argument, and a bare -v meaning true. Parsing stops at "resto", the first argument that is not
  // an option, so the -bogus after it raises no error.
  parseResult r = parse({"-fps=0", "-name", "Caja 3", "--synthetic=1920x1080", "-v",
                         "-force-relay=true", "-allow-lock=false", "-display", "1", "-server",
                         "wss://x.example/ws", "resto", "-bogus"});
  ASSERT_EQ(r.outcome, parseOutcome::kRun) << r.problem;
  const agentConfig& c = r.cmd.cfg;
  EXPECT_EQ(c.fps, 0);
  EXPECT_EQ(c.name, "Caja 3");
  EXPECT_EQ(c.synthetic, "1920x1080");
  EXPECT_TRUE(c.verbose);
  EXPECT_TRUE(c.forceRelay);
  EXPECT_FALSE(c.allowLock);
  EXPECT_EQ(c.display, 1);
  EXPECT_EQ(c.server, "wss://x.example/ws");

  // The parser accepts several modes together and sets a flag for each; choosing one of them is
  // left to agentMain.
  parseResult modes = parse({"-instalar-desatendido", "-desatendido", "-tecnico", "KEY",
                             "-desinstalar-desatendido", "-version"});
  ASSERT_EQ(modes.outcome, parseOutcome::kRun);
  EXPECT_TRUE(modes.cmd.install && modes.cmd.unattended && modes.cmd.uninstall &&
              modes.cmd.version);
  EXPECT_EQ(modes.cmd.techKey, "KEY");
}

TEST(Config, ErrorsNameTheProblemAndListOptions) {
  // Each problem text is compared whole. 99999999999 is a well-formed integer that does not fit,
  // so it gets the range message, unlike "x" and "2.5", which are not integers at all.
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  } cases[] = {
      {{"-fps", "x"}, "valor «x» no válido para la opción -fps: se esperaba un número entero"},
      {{"-fps=2.5"}, "valor «2.5» no válido para la opción -fps: se esperaba un número entero"},
      {{"-fps", "99999999999"}, "valor «99999999999» no válido para la opción -fps: fuera de rango"},
      {{"-bogus"}, "opción no definida: -bogus"},
      {{"-v=quizá"}, "valor «quizá» no válido para la opción -v: se esperaba true o false"},
      {{"-server"}, "falta el valor de la opción: -server"},
      {{"---x"}, "sintaxis de opción incorrecta: ---x"},
  };
  for (auto& c : cases) {
    parseResult r = parse(c.args);
    EXPECT_EQ(r.outcome, parseOutcome::kError) << c.args[0];
    EXPECT_EQ(r.problem, c.problem);
  }
  // A failed parse carries the usage text too, so the caller can print it below the problem.
  parseResult r = parse({"-bogus"});
  for (const char* help : {"URL del servidor de señalización", "fotogramas por segundo objetivo",
                           "(por defecto 25)", "(por defecto 8000)",
                           "permitir bloquear el teclado y ratón locales durante el control "
                           "(orden «b»)",
                           "llave pública del técnico para -instalar-desatendido (por defecto, "
                           "la incluida)"}) {
    EXPECT_NE(r.usage.find(help), std::string::npos) << help;
  }
  EXPECT_EQ(parse({"-h"}).outcome, parseOutcome::kHelp);
  // Help ends the parse where it stands: -bogus alone is an error, but here it is never reached.
  EXPECT_EQ(parse({"-help", "-bogus"}).outcome, parseOutcome::kHelp);
  EXPECT_EQ(parse({"--help"}).outcome, parseOutcome::kHelp);
}

}  // namespace
}  // namespace qd::agent
