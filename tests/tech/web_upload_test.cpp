// A file the page sends to the console: its name and size come from the page and are not
// trusted, its bytes are written as they arrive, and whatever goes wrong (more or fewer bytes
// than announced, data with no announcement, the page leaving midway, no session to send it on)
// is told to the page and leaves nothing in the files folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "support/temp_dir.h"
#include "tech/web/page_console.h"

namespace qd::tech::web {
namespace {

namespace fs = std::filesystem;

// The page as the console sees it: what it is told, kept in order.
struct Page : Viewer {
  std::mutex mu;
  std::vector<std::string> texts;
  void SendText(std::string json) override {
    std::lock_guard lock(mu);
    texts.push_back(std::move(json));
  }
  bool SendVideo(std::vector<uint8_t>) override { return true; }
  // The "detail" of the last error of kind "file", or "" when the last text is none.
  std::string lastFileError() {
    std::lock_guard lock(mu);
    if (texts.empty()) return "";
    auto j = nlohmann::json::parse(texts.back());
    return j["t"] == "error" && j["kind"] == "file" ? j["detail"].get<std::string>() : "";
  }
};

std::vector<fs::path> contents(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
  return out;
}

class WebUpload : public ::testing::Test {
 public:
  void SetUp() override {
    ConsoleOptions opts;
    opts.Files = dir_.Path();
    console_ = std::make_unique<Console>(std::move(opts));
    console_->Opened(page_);
  }
  void say(const std::string& json) { console_->Message(page_, json); }
  void bytes(size_t n) {
    std::vector<uint8_t> b(n, 0x5a);
    console_->Binary(page_, b);
  }

  qd::testing::TempDir dir_;
  std::shared_ptr<Page> page_ = std::make_shared<Page>();
  std::unique_ptr<Console> console_;
};

TEST_F(WebUpload, AHostileNameIsWrittenCleanedInsideAFolderOfItsOwn) {
  say(R"({"t":"upload","name":"../../CON\u0007.txt","size":4})");
  bytes(3);
  const auto files = contents(dir_.Path());
  ASSERT_EQ(files.size(), 2u);  // the upload's folder and its file
  const fs::path file = fs::is_directory(files[0]) ? files[1] : files[0];
  EXPECT_EQ(file.parent_path().parent_path(), fs::path(dir_.Path()));
  EXPECT_EQ(file.filename(), "_CON.txt");
}

TEST_F(WebUpload, EveryFaultIsToldAndLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void(WebUpload&)> steps;
    const char* error;  // the detail told to the page; "" when it is told nothing
  };
  const Case cases[] = {
      {"more bytes than announced",
       [](WebUpload& t) {
         t.say(R"({"t":"upload","name":"a.bin","size":10})");
         t.bytes(6);
         t.bytes(5);
       },
       "el archivo es más largo de lo anunciado"},
      {"fewer bytes than announced",
       [](WebUpload& t) {
         t.say(R"({"t":"upload","name":"a.bin","size":10})");
         t.bytes(9);
         t.say(R"({"t":"upload_end"})");
       },
       "el archivo es más corto de lo anunciado"},
      {"data with no announcement", [](WebUpload& t) { t.bytes(4); },
       "datos de archivo sin envío anunciado"},
      {"an end with no announcement", [](WebUpload& t) { t.say(R"({"t":"upload_end"})"); },
       "no hay ningún envío en curso"},
      {"a second announcement midway",
       [](WebUpload& t) {
         t.say(R"({"t":"upload","name":"a.bin","size":10})");
         t.say(R"({"t":"upload","name":"b.bin","size":10})");
         t.console_->Closed(t.page_);
       },
       "ya hay una transferencia en curso"},
      {"the page gone midway",
       [](WebUpload& t) {
         t.say(R"({"t":"upload","name":"a.bin","size":10})");
         t.bytes(5);
         t.console_->Closed(t.page_);
       },
       ""},
      {"another page taking over midway",
       [](WebUpload& t) {
         t.say(R"({"t":"upload","name":"a.bin","size":10})");
         t.bytes(5);
         t.console_->Opened(std::make_shared<Page>());
         t.console_->Closed(t.page_);
       },
       ""},
      {"cancelled midway",
       [](WebUpload& t) {
         t.say(R"({"t":"upload","name":"a.bin","size":10})");
         t.bytes(5);
         t.say(R"({"t":"file_cancel"})");
       },
       ""},
      {"whole, with no session to send it on",
       [](WebUpload& t) {
         t.say(R"({"t":"upload","name":"a.bin","size":10})");
         t.bytes(10);
         t.say(R"({"t":"upload_end"})");
       },
       "no hay sesión"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.steps(*this);
    EXPECT_EQ(page_->lastFileError(), c.error) << c.name;
    EXPECT_TRUE(contents(dir_.Path()).empty()) << c.name;
    console_.reset();
    page_ = std::make_shared<Page>();
  }
}

TEST_F(WebUpload, AnUnknownDownloadTokenGivesNothing) {
  EXPECT_FALSE(console_->TakeDownload(""));
  EXPECT_FALSE(console_->TakeDownload("00000000000000000000000000000000"));
}

}  // namespace
}  // namespace qd::tech::web
