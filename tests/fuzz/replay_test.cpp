// Replays every corpus file through its fuzz target without libFuzzer, so that the seeds and
// every crash input once found keep passing in the ordinary test run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_entries.h"

namespace {

namespace fs = std::filesystem;

class Replay : public testing::TestWithParam<FuzzEntry> {};

TEST_P(Replay, EveryCorpusFilePasses) {
  const FuzzEntry& e = GetParam();
  fs::path dir = fs::path(QD_FUZZ_CORPUS) / e.name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir << " is missing";
  int files = 0;
  for (const auto& f : fs::directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    SCOPED_TRACE(f.path().string());
    // A broken invariant aborts the program inside the target, naming the check.
    EXPECT_EQ(e.run(bytes.data(), bytes.size()), 0);
    ++files;
  }
  EXPECT_GT(files, 0) << "no seed in " << dir;
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Replay, testing::ValuesIn(kFuzzEntries),
                         [](const testing::TestParamInfo<FuzzEntry>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
