// File transfer between the real programs on a private X display: qd-tech sends and fetches
// files of 50 MB, checked by their SHA-256; the person refuses, either end cancels, the link dies
// in the middle, and hostile names land cleaned. Nothing unfinished is ever left under a final
// name. The technician picks a file from the listing of the person's folders, asked once per
// session.
#include <fmt/format.h>

#include <fstream>
#include <random>

#include "agent/x11_session_fixture.h"
#include "core/encoding.h"
#include "transfer/store.h"

namespace qd::agent {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBig = 50u << 20;

// A file of n bytes that no compressor or cache could fake.
void randomFile(const fs::path& p, size_t n, uint32_t seed) {
  fs::create_directories(p.parent_path());
  std::mt19937 rng(seed);
  std::vector<uint32_t> block(1 << 16);
  std::ofstream out(p, std::ios::binary);
  for (size_t done = 0; done < n;) {
    for (auto& w : block) w = rng();
    const size_t k = std::min(n - done, block.size() * sizeof(uint32_t));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(k));
    done += k;
  }
}

std::string hashHex(const fs::path& p) {
  auto d = transfer::HashFile(p);
  return d ? core::HexEncode(*d) : std::string("unreadable");
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class FilesE2E : public X11SessionE2E {
 protected:
  fs::path received() const { return fs::path(dir_) / "home/Downloads/Asistencia recibida"; }
  fs::path fetched() const { return fs::path(dir_) / "fetched"; }
  fs::path local(const std::string& name) const { return fs::path(dir_) / "tech" / name; }
  fs::path agentFile(const std::string& name) const { return fs::path(dir_) / "agent" / name; }

  void Start(Xvfb& x, size_t* at) {
    fs::create_directories(fetched());
    techOptions_ = {"-files", fetched().string()};
    StartSession(x.Display(), at);
  }
  // Waits for qd-tech's line that opens with text and returns it whole.
  std::string TechLine(size_t* from, const std::string& text) {
    if (!tech_->WaitForOutputFrom(from, text, 120s)) {
      ADD_FAILURE() << "no \"" << text << "\"\n" << tech_->Stdout() << tech_->Stderr();
      return "";
    }
    const std::string& out = tech_->Stdout();
    const size_t start = *from - text.size();
    const size_t end = out.find('\n', start);
    return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
};

TEST_F(FilesE2E, FiftyMegabytesBothWaysWithTheirHashes) {
  Xvfb x(kW, kH);
  size_t at = 0, t = 0;
  Start(x, &at);
  if (HasFatalFailure()) return;

  // Technician → person.
  randomFile(local("informe.pdf"), kBig, 1);
  const std::string sent = hashHex(local("informe.pdf"));
  tech_->WriteStdin("send " + local("informe.pdf").string() + "\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(
      &at, "El técnico quiere enviarle «informe.pdf» (52,4 MB). ¿Aceptar? [s/N]\n", 30s))
      << agent_->Stdout() << tech_->Stdout();
  agent_->WriteStdin("s\n");
  const std::string done = TechLine(&t, "transfer 1 done ");
  EXPECT_NE(done.find(fmt::format("bytes={} sha256={} kept_as=\"informe.pdf\"", kBig, sent)),
            std::string::npos)
      << done;
  EXPECT_NE(tech_->Stdout().find("progress 1 "), std::string::npos) << tech_->Stdout();
  EXPECT_TRUE(agent_->WaitForOutputFrom(
      &at,
      fmt::format("Archivo recibido y guardado en «{}».\n", (received() / "informe.pdf").string()),
      30s))
      << agent_->Stdout();
  EXPECT_NE(agent_->Stdout().find("Recibiendo «informe.pdf»: "), std::string::npos);
  EXPECT_EQ(hashHex(received() / "informe.pdf"), sent);
  EXPECT_EQ(listing(received()), std::vector<std::string>{"informe.pdf"});

  // Person → technician.
  randomFile(agentFile("registro.log"), kBig, 2);
  const std::string kept = hashHex(agentFile("registro.log"));
  tech_->WriteStdin("fetch " + agentFile("registro.log").string() + "\n");
  ASSERT_TRUE(
      agent_->WaitForOutputFrom(&at,
                                fmt::format("El técnico pide el archivo «{}». ¿Enviarlo? [s/N]\n",
                                            agentFile("registro.log").string()),
                                30s))
      << agent_->Stdout() << tech_->Stdout();
  agent_->WriteStdin("s\n");
  const std::string got = TechLine(&t, "transfer 2 done ");
  EXPECT_NE(got.find(fmt::format("bytes={} sha256={} saved=\"{}\"", kBig, kept,
                                 (fetched() / "registro.log").string())),
            std::string::npos)
      << got;
  EXPECT_EQ(hashHex(fetched() / "registro.log"), kept);
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "Archivo «registro.log» enviado.\n", 30s))
      << agent_->Stdout();
  Quit(&at);
}

TEST_F(FilesE2E, RefusalCancelFromEachEndAndHostileNames) {
  Xvfb x(kW, kH);
  size_t at = 0, t = 0;
  Start(x, &at);
  if (HasFatalFailure()) return;

  randomFile(local("no.bin"), 1000, 3);
  tech_->WriteStdin("send " + local("no.bin").string() + "\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "«no.bin» (1,0 KB). ¿Aceptar? [s/N]\n", 30s))
      << agent_->Stdout();
  agent_->WriteStdin("n\n");
  TechLine(&t, "transfer 1 refused reason=person");
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "Transferencia rechazada.\n", 30s));

  // The technician cancels once bytes flow; the person's side keeps nothing.
  randomFile(local("grande.bin"), 4 * kBig, 4);
  tech_->WriteStdin("send " + local("grande.bin").string() + "\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "¿Aceptar? [s/N]\n", 30s)) << agent_->Stdout();
  agent_->WriteStdin("s\n");
  TechLine(&t, "progress 2 ");
  tech_->WriteStdin("cancel\n");
  TechLine(&t, "transfer 2 cancelled by=technician");
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "El técnico canceló la transferencia.\n", 30s))
      << agent_->Stdout();
  EXPECT_EQ(listing(received()), std::vector<std::string>{}) << "nothing, not even the temporary";

  // The person cancels a file the technician asked for.
  randomFile(agentFile("grande.bin"), 4 * kBig, 5);
  tech_->WriteStdin("fetch " + agentFile("grande.bin").string() + "\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "¿Enviarlo? [s/N]\n", 30s)) << agent_->Stdout();
  agent_->WriteStdin("s\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "Enviando «grande.bin»: ", 60s)) << agent_->Stdout();
  agent_->WriteStdin("x\n");
  EXPECT_TRUE(agent_->WaitForOutputFrom(&at, "Transferencia cancelada.\n", 30s));
  TechLine(&t, "transfer 3 cancelled by=agent");
  EXPECT_EQ(listing(fetched()), std::vector<std::string>{});

  // Names the person's system would misread land cleaned.
  const struct {
    std::string name, lands;
  } hostile[] = {{"CON", "_CON"},
                 {"nul.txt", "_nul.txt"},
                 {"a\x07"
                  "b\x1b[2J.txt",
                  "ab[2J.txt"}};
  int id = 4;
  for (const auto& h : hostile) {
    randomFile(local(h.name), 100, 6);
    tech_->WriteStdin("send " + local(h.name).string() + "\n");
    ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "¿Aceptar? [s/N]\n", 30s)) << agent_->Stdout();
    agent_->WriteStdin("s\n");
    TechLine(&t, fmt::format("transfer {} done ", id++));
    EXPECT_EQ(hashHex(received() / h.lands), hashHex(local(h.name))) << h.lands;
  }
  std::vector<std::string> want;
  for (const auto& h : hostile) want.push_back(h.lands);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listing(received()), want);
  Quit(&at);
}

// How often text occurs in out from position from on.
size_t occurrences(const std::string& out, const std::string& text, size_t from = 0) {
  size_t n = 0;
  for (size_t at = out.find(text, from); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

TEST_F(FilesE2E, TheTechnicianPicksAFileFromTheListingAskedOncePerSession) {
  Xvfb x(kW, kH);
  size_t at = 0, t = 0;
  randomFile(agentFile("Cartas/carta.txt"), 3000, 8);
  randomFile(agentFile("b\x1b[2J.log"), 10, 9);
  const std::string kQuestion =
      "El técnico quiere ver la lista de sus carpetas para elegir un archivo. ¿Permitir? [s/N]\n";
  Start(x, &at);
  if (HasFatalFailure()) return;
  const size_t sessionStart = at;

  tech_->WriteStdin("list\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, kQuestion, 30s)) << agent_->Stdout();
  agent_->WriteStdin("s\n");
  // The starting places: the home folder and the root, whole paths.
  TechLine(&t, "folder 1 path=\"\" parent=none entries=2\n");
  TechLine(&t, "entry dir 0 ");
  EXPECT_NE(tech_->Stdout().find(fmt::format(" \"{}/home\"\n", dir_)), std::string::npos)
      << tech_->Stdout();
  EXPECT_NE(tech_->Stdout().find(" \"/\"\n"), std::string::npos) << tech_->Stdout();

  // A folder: its subfolder first, then the files; a name with an escape shown escaped.
  tech_->WriteStdin("list " + agentFile("").string() + "\n");
  const std::string folder = TechLine(&t, "folder 2 path=");
  EXPECT_EQ(folder, fmt::format("folder 2 path=\"{}/agent\" parent=\"{}\" entries=2", dir_, dir_));
  const std::string first = TechLine(&t, "entry ");
  EXPECT_TRUE(first.starts_with("entry dir 0 ")) << first;
  EXPECT_TRUE(first.ends_with(" \"Cartas\"")) << first;
  const std::string second = TechLine(&t, "entry ");
  EXPECT_TRUE(second.starts_with("entry file 10 ")) << second;
  EXPECT_TRUE(second.ends_with(" \"b\\u001b[2J.log\"")) << second;

  // Into the subfolder, and the file picked there is fetched (asked for as every file is).
  tech_->WriteStdin("list " + agentFile("Cartas").string() + "\n");
  TechLine(&t, "folder 3 path=");
  const std::string file = TechLine(&t, "entry ");
  EXPECT_TRUE(file.starts_with("entry file 3000 ")) << file;
  EXPECT_TRUE(file.ends_with(" \"carta.txt\"")) << file;
  tech_->WriteStdin("fetch " + agentFile("Cartas").string() + "/carta.txt\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "¿Enviarlo? [s/N]\n", 30s)) << agent_->Stdout();
  agent_->WriteStdin("s\n");
  const std::string got = TechLine(&t, "transfer 1 done ");
  EXPECT_EQ(hashHex(fetched() / "carta.txt"), hashHex(agentFile("Cartas/carta.txt"))) << got;
  EXPECT_EQ(occurrences(agent_->Stdout(), kQuestion, sessionStart), 1u) << agent_->Stdout();

  // Another session: the person says no, and the next listing is refused without a question.
  agent_->WriteStdin("q\n");
  ASSERT_TRUE(tech_->WaitForOutput("ended ", 30s)) << tech_->Stdout();
  ASSERT_TRUE(tech_->Wait(30s));
  t = 0;
  JoinTech(&at);
  if (HasFatalFailure()) return;
  const size_t secondStart = at;
  tech_->WriteStdin("list " + agentFile("").string() + "\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, kQuestion, 30s)) << agent_->Stdout();
  agent_->WriteStdin("n\n");
  TechLine(&t, "list 1 refused reason=person");
  tech_->WriteStdin("list\n");
  TechLine(&t, "list 2 refused reason=person");
  EXPECT_EQ(occurrences(agent_->Stdout(), kQuestion, secondStart), 1u) << agent_->Stdout();
  EXPECT_EQ(tech_->Stdout().find("folder "), std::string::npos) << tech_->Stdout();
  Quit(&at);
}

TEST_F(FilesE2E, LinkKilledMidTransferLeavesNothing) {
  Xvfb x(kW, kH);
  size_t at = 0;
  Start(x, &at);
  if (HasFatalFailure()) return;
  randomFile(local("grande.bin"), 4 * kBig, 7);
  tech_->WriteStdin("send " + local("grande.bin").string() + "\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "¿Aceptar? [s/N]\n", 30s)) << agent_->Stdout();
  agent_->WriteStdin("s\n");
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "Recibiendo «grande.bin»: ", 60s)) << agent_->Stdout();
  tech_->Signal(SIGKILL);
  ASSERT_TRUE(agent_->WaitForOutputFrom(&at, "Código de asistencia:", 90s))
      << agent_->Stdout() << agent_->Stderr();
  EXPECT_EQ(listing(received()), std::vector<std::string>{});
  EXPECT_EQ(agent_->Stdout().find("Archivo recibido"), std::string::npos);
  agent_->Signal(SIGINT);
  EXPECT_TRUE(agent_->Wait(30s));
}

}  // namespace
}  // namespace qd::agent
