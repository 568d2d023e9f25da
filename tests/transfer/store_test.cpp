// The store of received files on a real folder: hostile names land cleaned, nothing is replaced,
// and nothing stays under any name unless the whole file arrived with its hash.
#include "transfer/store.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qd::transfer {
namespace {

namespace fs = std::filesystem;
using qd::testing::TempDir;

// Exercises the receiving side of a transfer on temporary folders: cleaning the offered name,
// checking size and space, writing the blocks and checking the hash. An Incoming goes through
// Open, Write and Finish in that order, and destroying it before Finish succeeds must remove what
// it wrote. The tests judge it from outside, by comparing the folder's full listing and the files'
// contents with what they expect, with sha supplying the reference digest.
Digest sha(std::string_view s) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Includes whatever lies directly in the folder, so a forgotten temporary file shows up. Sorted
// because directory iteration has no defined order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    auto u = e.path().filename().u8string();
    names.emplace_back(u.begin(), u.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Binary mode keeps Windows from translating line ends. A file that cannot be opened reads as an
// empty string.
std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What follows the last slash or backslash is kept, and "archivo" stands in when nothing usable
// remains. Control characters vanish, while forbidden characters and invalid bytes become one
// underscore each, so "?<" gives "__". Device names are matched on the whole stem without regard
// to case, so "con.txt" gains an underscore but "CONSOLA.txt" does not. An overlong name loses
// part of its stem and keeps its extension.
TEST(CleanName, HostileNamesBecomeOneSafeName) {
  const std::string longStem(300, 'a');
  struct {
    std::string in, want;
  } cases[] = {
      {"informe.pdf", "informe.pdf"},
      {"../x", "x"},
      {"..\\..\\Windows\\system32\\x.dll", "x.dll"},
      {"/etc/passwd", "passwd"},
      {"..", "archivo"},
      {"", "archivo"},
      {"dir/", "archivo"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Lpt9.log", "_Lpt9.log"},
      {"COM0", "COM0"},
      {"CONSOLA.txt", "CONSOLA.txt"},
      {"a\x01"
       "b\nc\x7f"
       "d\r.txt",
       "abcd.txt"},
      {"a\xC2\x85"
       "b",
       "ab"},  // U+0085, a control character
      {"qué:es?<esto>|*\".txt", "qué_es__esto____.txt"},
      {"fin. . .", "fin"},
      {"  espacios.txt", "espacios.txt"},
      {"mal\xFF\xFEutf8.bin", "mal__utf8.bin"},
      {"año😀.png", "año😀.png"},
      {longStem + ".pdf", std::string(kMaxNameBytes - 4, 'a') + ".pdf"},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the control characters and broken bytes that would garble the failure
    // message.
    EXPECT_EQ(CleanName(c.in), c.want) << ::testing::PrintToString(c.in);
  }
  // A cut never splits a character.
  std::string many;
  for (int i = 0; i < 150; ++i) many += "é";
  const std::string cut = CleanName(many);
  EXPECT_LE(cut.size(), kMaxNameBytes);
  // The input is 150 two-byte characters, so an odd length would mean that half a character was
  // kept.
  EXPECT_EQ(cut.size() % 2, 0u);
}

TEST(Incoming, WholeFileLandsUnderAFreeNameAndNeverReplaces) {
  TempDir t;
  // This subfolder does not exist yet, so the first Open has to create it.
  const fs::path dir = fs::path(t.Path()) / "Asistencia recibida";
  const std::string data(300000, 'z');
  std::vector<std::string> landed;
  for (int i = 0; i < 3; ++i) {
    auto in = Incoming::Open(dir, "../informe.pdf", data.size());
    ASSERT_TRUE(in) << in.error().Message();
    // 300000 bytes make four blocks of 65536 and a last one of 37856, to which substr shortens
    // itself.
    for (size_t at = 0; at < data.size(); at += 65536) {
      ASSERT_TRUE((*in)->Write(bytes(std::string_view(data).substr(at, 65536))));
    }
    auto final = (*in)->Finish(sha(data));
    ASSERT_TRUE(final) << final.error().Message();
    EXPECT_EQ(contents(*final), data);
    landed.push_back(final->filename().string());
  }
  // In order of arrival here, but sorted in the next check, where "informe (1).pdf" comes before
  // "informe.pdf" because a space sorts before a dot.
  EXPECT_EQ(landed,
            (std::vector<std::string>{"informe.pdf", "informe (1).pdf", "informe (2).pdf"}));
  EXPECT_EQ(listing(dir), (std::vector<std::string>{"informe (1).pdf", "informe (2).pdf",
                                                    "informe.pdf"}));  // no temporary left
}

// Every way a transfer can end short: nothing under the final name, no temporary file, and an
// older file of that name untouched.
TEST(Incoming, NothingIsLeftUnlessTheWholeFileMatched) {
  TempDir t;
  const fs::path dir(t.Path());
  { std::ofstream(dir / "datos.bin") << "anterior"; }
  const std::string data = "contenido del archivo";
  struct {
    const char* what;
    std::string write;
    Digest hash;
    // When false the object is simply destroyed, and neither hash nor want is looked at.
    bool finish;
    core::Error want;
  } cases[] = {
      {"wrong hash", data, sha("otra cosa"), true, ErrHashMismatch},
      {"short", data.substr(0, 5), sha(data), true, ErrSizeMismatch},
      {"dropped link", data.substr(0, 5), sha(data), false, {}},
      {"all written, never finished", data, sha(data), false, {}},
  };
  // The "short" case writes 5 of 21 bytes, which match neither the size nor the hash; expecting
  // ErrSizeMismatch fixes that the size is checked first.
  for (const auto& c : cases) {
    {
      auto in = Incoming::Open(dir, "datos.bin", data.size());
      ASSERT_TRUE(in);
      ASSERT_TRUE((*in)->Write(bytes(c.write)));
      if (c.finish) {
        auto r = (*in)->Finish(c.hash);
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(core::Is(r.error(), c.want)) << c.what << ": " << r.error().Message();
      }
    }  // destroyed: the link's end
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"datos.bin"})) << c.what;
    EXPECT_EQ(contents(dir / "datos.bin"), "anterior") << c.what;
  }
  // More than announced is refused.
  auto in = Incoming::Open(dir, "datos.bin", 3);
  ASSERT_TRUE(in);
  // Three bytes were announced and six are offered, so Write itself must fail without waiting for
  // Finish.
  EXPECT_FALSE((*in)->Write(bytes("cuatro")));
}

TEST(CheckRoom, SizeLimitThenFreeSpace) {
  TempDir t;
  // None of these folders exist, so the free space has to be measured on an existing folder above
  // them.
  const fs::path dir = fs::path(t.Path()) / "aún/no/existe";
  EXPECT_TRUE(CheckRoom(dir, 1000, kDefaultMaxSize));
  EXPECT_TRUE(core::Is(CheckRoom(dir, kDefaultMaxSize + 1, kDefaultMaxSize).error(), ErrTooLarge));
  const uint64_t free = fs::space(t.Path()).available;
  // The limit is the largest possible value, so size alone cannot refuse it. The extra 2^40 bytes
  // keep the request too big even if other programs free space after the measurement.
  auto r = CheckRoom(dir, free + (uint64_t{1} << 40), UINT64_MAX);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), ErrNoSpace));
  EXPECT_FALSE(fs::exists(dir));  // checking creates nothing
}

TEST(HashFile, MatchesTheHashOfTheBytes) {
  TempDir t;
  const std::string data(200000, 'q');
  { std::ofstream(fs::path(t.File("h.bin")), std::ios::binary) << data; }
  auto h = HashFile(t.File("h.bin"));
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, sha(data));
  // A file that cannot be opened must give an error, not the digest of empty input.
  EXPECT_FALSE(HashFile(t.File("no-existe")));
}

}  // namespace
}  // namespace qd::transfer
