// The person's side of file transfers against a technician's engine over a link run by tasks:
// the questions and their answers, "x", the one question before the folders are listed (never
// shown over another), and an unattended session that asks nothing.
#include "agent/file_dialog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "support/temp_dir.h"
#include "support/threaded_link.h"

namespace qd::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Ends {
  qd::testing::TempDir dir;
  qd::testing::ThreadedLink toAgent, toTech;
  std::mutex mu;
  std::string said;                      // the person's console
  std::vector<transfer::Event> techSaw;  // the technician's events
  std::unique_ptr<fileDialog> dialog;
  std::unique_ptr<transfer::Files> tech;
  std::unique_ptr<transfer::Lists> techLists;
  std::vector<transfer::ListMsg> listings;  // the technician's listing answers
  core::Context ctx = core::Context::Background().WithCancel();
  std::vector<std::jthread> tasks;

  explicit Ends(bool unattended) {
    fileDialogConfig c;
    c.unattended = unattended;
    c.folder = [this]() -> core::Result<fs::path> { return fs::path(dir.Path()) / "recibidos"; };
    dialog = std::make_unique<fileDialog>(toTech, std::move(c), [this](std::string_view s) {
      std::lock_guard lock(mu);
      said += s;
    });
    transfer::FilesOptions o;
    o.Folder = [this]() -> core::Result<fs::path> { return fs::path(dir.Path()) / "traidos"; };
    o.OnEvent = [this](const transfer::Event& e) {
      std::lock_guard lock(mu);
      techSaw.push_back(e);
    };
    tech = std::make_unique<transfer::Files>(toAgent, std::move(o));
    transfer::ListsOptions l;
    l.OnAnswer = [this](const transfer::ListMsg& m) {
      std::lock_guard lock(mu);
      listings.push_back(m);
    };
    techLists = std::make_unique<transfer::Lists>(toAgent, std::move(l));
    tasks.emplace_back([this] { dialog->Run(ctx); });
    tasks.emplace_back([this] { tech->Run(ctx); });
    tasks.emplace_back([this] { techLists->Run(ctx); });
    tasks.push_back(
        toAgent.Deliver(ctx, [this](std::span<const uint8_t> p) { dialog->Handle(p); }));
    tasks.push_back(toTech.Deliver(ctx, [this](std::span<const uint8_t> p) {
      tech->Handle(p);
      techLists->Handle(p);
    }));
  }
  ~Ends() {
    ctx.Cancel();
    tasks.clear();
  }
  // A file of size bytes (sparse: a large one costs no disk).
  fs::path file(const std::string& name, uint64_t size) {
    const fs::path p = fs::path(dir.Path()) / name;
    std::ofstream(p, std::ios::binary) << "q";
    fs::resize_file(p, size);
    return p;
  }
  // Waits until the console said text, looking from *from on and moving it past the text.
  bool saidText(size_t* from, const std::string& text) {
    return waitFor([&] {
      size_t at = said.find(text, *from);
      if (at == std::string::npos) return false;
      *from = at + text.size();
      return true;
    });
  }
  // Waits for the technician's event of kind k for transfer id.
  std::optional<transfer::Event> techEvent(transfer::Event::Kind k, uint32_t id) {
    std::optional<transfer::Event> got;
    waitFor([&] {
      for (const auto& e : techSaw) {
        if (e.Type == k && e.ID == id) got = e;
      }
      return got.has_value();
    });
    return got;
  }
  // Waits for the technician's listing answer to request id.
  std::optional<transfer::ListMsg> listing(uint32_t id) {
    std::optional<transfer::ListMsg> got;
    waitFor([&] {
      for (const auto& m : listings) {
        if (m.ID == id) got = m;
      }
      return got.has_value();
    });
    return got;
  }
  size_t count(const std::string& text) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (size_t at = said.find(text); at != std::string::npos; at = said.find(text, at + 1)) ++n;
    return n;
  }
  template <class Pred>
  bool waitFor(Pred pred) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu);
        if (pred()) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(FileDialog, ThePersonAnswersEachQuestionAndXCancels) {
  Ends e(false);
  size_t at = 0;
  auto id = e.tech->Send(e.file("informe.pdf", 2'300'000));
  ASSERT_TRUE(id);
  ASSERT_TRUE(
      e.saidText(&at, "El técnico quiere enviarle «informe.pdf» (2,3 MB). ¿Aceptar? [s/N]\n"))
      << e.said;
  EXPECT_TRUE(e.dialog->takeLine("s"));
  ASSERT_TRUE(e.techEvent(transfer::Event::kDone, *id));
  EXPECT_TRUE(e.saidText(&at, "Archivo recibido y guardado en «"));
  EXPECT_TRUE(fs::exists(fs::path(e.dir.Path()) / "recibidos" / "informe.pdf"));
  EXPECT_FALSE(e.dialog->takeLine("x")) << "nothing runs: x is not taken";

  // Anything but "s" refuses; the technician is told it was the person.
  for (const std::string answer : {"n", "", "x"}) {
    auto fid = e.tech->Fetch(e.file("log.txt", 10).string());
    ASSERT_TRUE(fid);
    ASSERT_TRUE(e.saidText(&at, "¿Enviarlo? [s/N]\n")) << e.said;
    EXPECT_TRUE(e.dialog->takeLine(answer));
    auto r = e.techEvent(transfer::Event::kRefused, *fid);
    ASSERT_TRUE(r) << answer;
    EXPECT_EQ(r->Reason, transfer::Refusal::kPerson);
  }

  // "x" while bytes flow cancels, and the technician learns it from the person's side.
  auto big = e.tech->Send(e.file("grande.bin", uint64_t{1} << 30));
  ASSERT_TRUE(big);
  ASSERT_TRUE(e.saidText(&at, "¿Aceptar? [s/N]\n"));
  EXPECT_TRUE(e.dialog->takeLine("sí"));
  ASSERT_TRUE(e.saidText(&at, "Recibiendo «grande.bin»: "));
  EXPECT_TRUE(e.dialog->takeLine("x"));
  auto c = e.techEvent(transfer::Event::kCancelled, *big);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->ByPeer);
  EXPECT_TRUE(e.saidText(&at, "Transferencia cancelada.\n"));
  EXPECT_FALSE(fs::exists(fs::path(e.dir.Path()) / "recibidos" / "grande.bin"));
}

TEST(FileDialog, FoldersAreListedAfterOneYesAndAQuestionWaitsItsTurn) {
  Ends e(false);
  size_t at = 0;
  auto first = e.techLists->Request(e.dir.Path());
  ASSERT_TRUE(first);
  ASSERT_TRUE(e.saidText(&at, std::string(kListQuestion))) << e.said;
  // A file offered while the folders' question waits is asked only after it.
  auto id = e.tech->Send(e.file("nota.txt", 5));
  ASSERT_TRUE(id);
  auto second = e.techLists->Request("");  // waits for the same answer
  ASSERT_TRUE(second);
  // The "s" answers the question shown: the folders', not the file's.
  EXPECT_TRUE(e.dialog->takeLine("s"));
  auto l = e.listing(*first);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->Type, transfer::ListType::kFolder);
  EXPECT_EQ(l->List.Entries.size(), 1u);  // nota.txt
  ASSERT_TRUE(e.listing(*second));
  ASSERT_TRUE(e.saidText(&at, "El técnico quiere enviarle «nota.txt»")) << e.said;
  EXPECT_TRUE(e.dialog->takeLine("n"));
  auto r = e.techEvent(transfer::Event::kRefused, *id);
  ASSERT_TRUE(r);
  // Yes holds for the session.
  auto third = e.techLists->Request("/no/such/folder");
  ASSERT_TRUE(third);
  l = e.listing(*third);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Reason, transfer::ListRefusal::kUnreadable);
  EXPECT_EQ(e.count(std::string(kListQuestion)), 1u);
}

TEST(FileDialog, NoToTheFoldersRefusesEveryListingWithoutAskingAgain) {
  Ends e(false);
  size_t at = 0;
  auto first = e.techLists->Request("");
  ASSERT_TRUE(first);
  ASSERT_TRUE(e.saidText(&at, std::string(kListQuestion))) << e.said;
  EXPECT_TRUE(e.dialog->takeLine("n"));
  for (uint32_t id : {*first, *e.techLists->Request(""), *e.techLists->Request("/")}) {
    auto l = e.listing(id);
    ASSERT_TRUE(l) << id;
    ASSERT_EQ(l->Type, transfer::ListType::kRefused);
    EXPECT_EQ(l->Reason, transfer::ListRefusal::kPerson);
  }
  EXPECT_EQ(e.count(std::string(kListQuestion)), 1u);
  EXPECT_FALSE(e.dialog->takeLine("s")) << "no question is left to answer";
}

TEST(FileDialog, AnUnattendedSessionAsksNothing) {
  Ends e(true);
  auto id = e.tech->Send(e.file("driver.zip", 5000));
  ASSERT_TRUE(id);
  ASSERT_TRUE(e.techEvent(transfer::Event::kDone, *id));
  auto fid = e.tech->Fetch(e.file("log.txt", 10).string());
  ASSERT_TRUE(fid);
  ASSERT_TRUE(e.techEvent(transfer::Event::kDone, *fid));
  auto lid = e.techLists->Request(e.dir.Path());
  ASSERT_TRUE(lid);
  auto l = e.listing(*lid);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Type, transfer::ListType::kFolder);
  std::lock_guard lock(e.mu);
  EXPECT_EQ(e.said.find("[s/N]"), std::string::npos) << e.said;
  EXPECT_TRUE(fs::exists(fs::path(e.dir.Path()) / "recibidos" / "driver.zip"));
  EXPECT_TRUE(fs::exists(fs::path(e.dir.Path()) / "traidos" / "log.txt"));
}

}  // namespace
}  // namespace qd::agent
