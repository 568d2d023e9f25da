// The folder listing: its messages survive the wire and malformed ones are dropped; a fixture
// folder reads in the promised order and bounds; two ends of the channel agree on answers.
#include "transfer/listing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "support/temp_dir.h"
#include "support/threaded_link.h"
#include "transfer/lists.h"
#include "transfer/wire.h"

namespace qd::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests the folder listing at three levels: its byte format, the reading of real folders, and the
// exchange between two Lists objects. The wire tests send messages through MarshalList and
// ParseList, and build broken ones byte by byte with folderHead and withEntry. ListingFolder
// prepares one folder on disk whose expected order is given by names(); the reading tests and the
// channel test share it. ListEnds joins an asking and a serving Lists by one link per direction,
// and its ask() sends a request and blocks until the answer comes back through the channel.
std::span<const uint8_t> span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Inexact keeps its default here; a test that needs it sets it on the entry afterwards.
ListEntry entry(std::string name, bool folder, uint64_t size = 0, int64_t mtime = 0) {
  ListEntry e;
  e.Name = std::move(name);
  e.Folder = folder;
  e.Size = size;
  e.MTime = mtime;
  return e;
}

// A folder answer with the given entries, as raw bytes up to (not including) the entries.
std::vector<uint8_t> folderHead(uint32_t count, uint8_t flags = 0) {
  // The count is written as given and not matched to what follows, so folderHead(3) by itself
  // claims three entries and holds none. With flags 0 no parent follows the path, which is why the
  // entry count comes straight after it.
  std::vector<uint8_t> out;
  core::ByteWriter w(out);
  w.U8('D').U32(7).U8(flags);
  PutText(w, "/tmp");
  w.U32(count);
  return out;
}

// Takes the bytes by value and returns them extended, so calls nest around folderHead. An entry is
// one flag byte, eight bytes of size, eight of time (zero here) and the name with its two-byte
// length: 19 bytes when the name is empty.
std::vector<uint8_t> withEntry(std::vector<uint8_t> b, uint8_t flags, uint64_t size,
                               std::string_view name) {
  core::ByteWriter w(b);
  w.U8(flags).U64(size).U64(0);
  PutText(w, name);
  return b;
}

TEST(ListingWire, EveryTypeRoundTrips) {
  ListMsg req;
  req.Type = ListType::kRequest;
  req.ID = 3;
  req.Path = "C:\\Users\\Ana";

  ListMsg folder;
  folder.Type = ListType::kFolder;
  folder.ID = 4;
  folder.List.Path = "/home/ana";
  folder.List.Parent = "/home";
  folder.List.Cut = true;
  // Values picked to break a careless encoding: a control character inside a name, a size of 2^40
  // that does not fit 32 bits, and a negative time that must come back signed.
  folder.List.Entries = {entry("Documentos", true, 0, 1700000000),
                         entry("fotó\x01.jpg", false, uint64_t{1} << 40, -5)};
  folder.List.Entries[1].Inexact = true;

  // Unlike the folder above, this one has an empty path and no parent. Parent is optional, so the
  // comparison below tells an absent parent from an empty one.
  ListMsg places;
  places.Type = ListType::kFolder;
  places.ID = 5;
  places.List.Entries = {entry("/", true)};

  ListMsg refused;
  refused.Type = ListType::kRefused;
  refused.ID = 6;
  refused.Reason = ListRefusal::kNotFolder;
  refused.Text = "carpeta: no es una carpeta";

  for (const ListMsg& m : {req, folder, places, refused}) {
    // The string from MarshalList is a temporary that the span merely views. It lives until the
    // end of this statement, so the parsed result must own its texts.
    auto got = ParseList(span(MarshalList(m)));
    ASSERT_TRUE(got) << static_cast<char>(m.Type);
    EXPECT_EQ(got->Type, m.Type);
    EXPECT_EQ(got->ID, m.ID);
    EXPECT_EQ(got->Path, m.Path);
    EXPECT_EQ(got->Reason, m.Reason);
    EXPECT_EQ(got->Text, m.Text);
    EXPECT_EQ(got->List.Path, m.List.Path);
    EXPECT_EQ(got->List.Parent, m.List.Parent);
    EXPECT_EQ(got->List.Cut, m.List.Cut);
    // Must stop the test on a mismatch, because the loop below indexes both lists with the same i.
    ASSERT_EQ(got->List.Entries.size(), m.List.Entries.size());
    for (size_t i = 0; i < m.List.Entries.size(); ++i) {
      const ListEntry &a = got->List.Entries[i], &b = m.List.Entries[i];
      EXPECT_EQ(a.Name, b.Name);
      EXPECT_EQ(a.Folder, b.Folder);
      EXPECT_EQ(a.Inexact, b.Inexact);
      EXPECT_EQ(a.Size, b.Size);
      EXPECT_EQ(a.MTime, b.MTime);
    }
  }
}

TEST(ListingWire, MalformedMessagesAreDropped) {
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  ListMsg req;
  req.Type = ListType::kRequest;
  req.ID = 1;
  req.Path = "/x";
  const std::vector<uint8_t> good = bytes(MarshalList(req));
  std::vector<uint8_t> trailing = good, truncated = good, idZero = good, unknown = good;
  trailing.push_back(0);
  truncated.pop_back();
  // Bytes 1 to 4 hold the id, high byte first, so an id of 1 has its single non-zero byte at index
  // 4; clearing that gives id 0 and leaves the rest valid.
  idZero[4] = 0;
  unknown[0] = 'Q';
  std::vector<uint8_t> longPath;
  {
    core::ByteWriter w(longPath);
    w.U8('L').U32(1);
    // One byte past the limit, with a length prefix that agrees with the text, so the bound itself
    // is what the message breaks.
    PutText(w, std::string(kMaxListPath + 1, 'a'));
  }
  std::vector<uint8_t> badReason;
  {
    core::ByteWriter w(badReason);
    w.U8('R').U32(1).U8(9);
    PutText(w, "x");
  }
  std::vector<uint8_t> hugeCount = folderHead(kMaxListEntries + 1);
  // Gives each claimed entry 20 bytes, more than the 19 of the smallest encoding, so the message
  // cannot be refused for being too short for its count.
  hugeCount.resize(hugeCount.size() + (kMaxListEntries + 1) * 20, 0);
  std::vector<uint8_t> oversized = withEntry(folderHead(1), 0, 1, "a");
  oversized.resize(kMaxListMessage + 1, 0);

  const struct {
    const char* what;
    std::vector<uint8_t> b;
  } cases[] = {
      {"empty", {}},
      {"bytes left over", trailing},
      {"cut short", truncated},
      {"id 0", idZero},
      {"unknown type", unknown},
      {"path over its bound", longPath},
      {"path not UTF-8", bytes(std::string("L\0\0\0\1\0\2\xff/", 9))},
      {"refusal reason outside the list", badReason},
      {"unknown listing flag", withEntry(folderHead(1, 0x80), 0, 0, "a")},
      {"more entries than the bytes hold", folderHead(3)},
      {"more entries than the bound", hugeCount},
      {"unknown entry flag", withEntry(folderHead(1), 0x10, 0, "a")},
      {"empty name", withEntry(folderHead(1), 0, 0, "")},
      {"name not UTF-8", withEntry(folderHead(1), 0, 0, "\xc3(")},
      {"name over its bound", withEntry(folderHead(1), 0, 0, std::string(kMaxListName + 1, 'n'))},
      {"size beyond 2^52", withEntry(folderHead(1), 0, (uint64_t{1} << 52) + 1, "a")},
      {"message over its bound", oversized},
  };
  // These two must parse, or the refusals below would prove nothing: they show that the request
  // and the hand-built folder answer are valid before one part of them is spoiled.
  ASSERT_TRUE(ParseList(good));
  ASSERT_TRUE(ParseList(withEntry(folderHead(1), 1, 0, "a")));
  for (const auto& c : cases) EXPECT_FALSE(ParseList(c.b)) << c.what;
}

#ifdef _WIN32
// Windows refuses control characters in names, and its names are always Unicode: there the odd
// name is one outside ASCII, which must come through the wide API whole.
constexpr bool kPosixNames = false;
#else
// An ordinary constant rather than a macro, so both branches that depend on it are compiled on
// every platform and just the matching one runs.
constexpr bool kPosixNames = true;
#endif

// Entries are created out of their expected order, and the sizes differ, so neither creation order
// nor a mixed-up size can pass by chance.
class ListingFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::path(dir.Path());
    fs::create_directory(root / "beta");
    fs::create_directory(root / "Alpha");
    write("zeta.txt", 3);
    write("B.txt", 10);
    if (kPosixNames) {
      write("ctrl\x01name", 1);
      write("\xff.bin", 2);  // not UTF-8
    } else {
      std::ofstream(root / fs::path(u8"año.bin"), std::ios::binary) << "xx";
    }
  }
  // The names of the fixture in the order a listing gives them.
  static std::vector<std::string> names() {
    // The byte 0xff cannot be sent as UTF-8, so that name is expected with U+FFFD in its place (ef
    // bf bd), which sorts after the ASCII names.
    if (kPosixNames) {
      return {"Alpha", "beta", "B.txt", "ctrl\x01name", "zeta.txt", "\xef\xbf\xbd.bin"};
    }
    // Case does not decide the order: by plain bytes "B.txt" (0x42) would come before the name
    // starting with "a" (0x61).
    return {"Alpha", "beta", "a\xc3\xb1o.bin", "B.txt", "zeta.txt"};
  }
  // The stream is a temporary, closed at the end of the statement, so the n bytes are in the file
  // before a test lists the folder.
  void write(const std::string& name, size_t n) {
    std::ofstream(root / name, std::ios::binary) << std::string(n, 'x');
  }
  // Goes through u8string because string() would use the narrow native encoding on Windows. The
  // characters are copied one by one since u8string yields char8_t.
  static std::string u8(const fs::path& p) {
    auto s = p.u8string();
    return std::string(s.begin(), s.end());
  }
  qd::testing::TempDir dir;
  fs::path root;
};

TEST_F(ListingFolder, FoldersFirstThenFilesByNameWithTheirSizes) {
  auto l = ReadFolder(u8(root) + "/");  // a trailing separator names the same folder
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Path, u8(root));
  EXPECT_EQ(l->Parent, u8(root.parent_path()));
  EXPECT_FALSE(l->Cut);
  std::vector<std::string> got;
  for (const auto& e : l->Entries) got.push_back(e.Name);
  // The lookup below relies on this: a name missing from got would index one past the last entry.
  ASSERT_EQ(got, names());
  // Hides the free function of the same name and returns a copy of the entry, found by its
  // position in got, which matches its position in Entries.
  auto entry = [&](const std::string& name) {
    return l->Entries[std::find(got.begin(), got.end(), name) - got.begin()];
  };
  EXPECT_TRUE(entry("Alpha").Folder && entry("beta").Folder && !entry("B.txt").Folder);
  EXPECT_EQ(entry("B.txt").Size, 10u);
  EXPECT_EQ(entry("zeta.txt").Size, 3u);
  // A floor, as the exact time depends on the run. It also catches an unconverted file clock: that
  // of libstdc++ counts from a future epoch and would give a negative number.
  EXPECT_GT(entry("B.txt").MTime, 1600000000);
  EXPECT_FALSE(entry(got.back()).Folder);
  if (kPosixNames) {
    EXPECT_FALSE(entry("ctrl\x01name").Inexact);
    EXPECT_TRUE(entry("\xef\xbf\xbd.bin").Inexact);
  } else {
    EXPECT_FALSE(entry("a\xc3\xb1o.bin").Inexact);
    EXPECT_EQ(entry("a\xc3\xb1o.bin").Size, 2u);
  }
  // The listing always fits the wire.
  ListMsg m;
  m.Type = ListType::kFolder;
  m.ID = 1;
  m.List = *l;
  // Parsing refuses names that are not UTF-8, so on POSIX this passes because ReadFolder has
  // already replaced the bad byte.
  EXPECT_TRUE(ParseList(span(MarshalList(m))));
}

TEST_F(ListingFolder, CutAtTheBoundKeepsTheFirstInOrder) {
  // Three reaches past the two folders to the first file. Directories are enumerated in no set
  // order, so the entries have to be sorted before the cut for the third to be names()[2].
  auto l = ReadFolder(u8(root), 3);
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->Cut);
  ASSERT_EQ(l->Entries.size(), 3u);
  EXPECT_EQ(l->Entries[2].Name, names()[2]);
}

// A plain file has its own error, apart from ErrUnreadable, which is what lets the channel test
// expect kNotFolder for zeta.txt.
TEST_F(ListingFolder, PathsThatAreNoReadableFolder) {
  const struct {
    std::string path;
    core::Error want;
  } cases[] = {
      {u8(root / "missing"), ErrUnreadable},
      {"relative/folder", ErrUnreadable},
      {u8(root / "zeta.txt"), ErrNotFolder},
      {"/\xff", ErrUnreadable},
  };
  for (const auto& c : cases) {
    auto l = ReadFolder(c.path);
    ASSERT_FALSE(l) << c.path;
    EXPECT_TRUE(core::Is(l.error(), c.want)) << c.path << ": " << l.error().Message();
  }
}

TEST(Listing, StartingPlacesAndTheTopFolder) {
  // An empty path asks for the starting places. Their names are whole paths, such as "/", and not
  // names relative to a folder.
  auto places = ReadFolder("");
  ASSERT_TRUE(places);
  EXPECT_EQ(places->Path, "");
  EXPECT_FALSE(places->Parent);
  std::vector<std::string> names;
  for (const auto& e : places->Entries) {
    EXPECT_TRUE(e.Folder);
    names.push_back(e.Name);
  }
#ifdef _WIN32
  // The profile folder first, then every drive.
  const std::string drive = "C:\\";
  EXPECT_NE(std::find(names.begin(), names.end(), drive), names.end());
  ASSERT_FALSE(names.empty());
  // A drive such as "C:\" is exactly three characters long, so any other length means that the
  // first place is not a drive.
  EXPECT_NE(names.front().size(), 3u) << names.front();
#else
  const std::string drive = "/";
  EXPECT_NE(std::find(names.begin(), names.end(), drive), names.end());
  if (const char* home = std::getenv("HOME"); home && std::string(home) != "/") {
    EXPECT_NE(std::find(names.begin(), names.end(), home), names.end());
  }
#endif
  auto top = ReadFolder(drive);
  ASSERT_TRUE(top);
  // An unset optional does not equal "", so this also requires the parent to be present, unlike in
  // the list of starting places.
  EXPECT_EQ(top->Parent, "");  // above the top: the starting places
}

// The separator follows from the folder text and not from the platform running the test, so both
// styles are checked everywhere. A folder that already ends in one, like "/" or "C:\", gets no
// second, and an empty folder returns the name unchanged.
TEST(Listing, EntryPathJoinsWithTheAgentsSeparator) {
  const struct {
    std::string folder, name, want;
  } cases[] = {
      {"", "/home/ana", "/home/ana"},
      {"/", "etc", "/etc"},
      {"/home/ana", "a b.txt", "/home/ana/a b.txt"},
      {"C:\\", "Users", "C:\\Users"},
      {"C:\\Users", "Ana", "C:\\Users\\Ana"},
      {"\\\\server\\share", "x", "\\\\server\\share\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(EntryPath(c.folder, c.name), c.want) << c.folder;
}

// Two ends of the channel on their own tasks: the serving end answers as told.
struct ListEnds {
  qd::testing::ThreadedLink toAsker, toServer;
  core::Chan<ListMsg> answers{16};
  // Read by the serving side's tasks without a lock, so a test may change it just between calls to
  // ask(), when no request is on its way.
  bool allow = true;
  std::unique_ptr<Lists> asker, server;
  core::Context ctx = core::Context::Background().WithCancel();
  std::vector<std::jthread> tasks;

  explicit ListEnds(bool serves) {
    ListsOptions a;
    a.OnAnswer = [this](const ListMsg& m) { (void)answers.TrySend(m); };
    asker = std::make_unique<Lists>(toServer, std::move(a));
    ListsOptions s;
    // The lambda reads server when a request arrives, not when it is made. The pointer is set on
    // the next line, before any task starts, so it is not null by then. When serves is false the
    // callback stays unset.
    if (serves) s.OnRequest = [this](uint32_t id) { server->Answer(id, allow); };
    server = std::make_unique<Lists>(toAsker, std::move(s));
    tasks.emplace_back([this] { asker->Run(ctx); });
    tasks.emplace_back([this] { server->Run(ctx); });
    // Each link delivers to the end it is named after, while the other end was built to send on
    // it; swapping them would hand an end its own messages.
    tasks.push_back(toAsker.Deliver(ctx, [this](auto p) { asker->Handle(p); }));
    tasks.push_back(toServer.Deliver(ctx, [this](auto p) { server->Handle(p); }));
  }
  ~ListEnds() {
    // Cancelling comes first because clearing the vector joins the threads, and they run until ctx
    // ends. Both happen before the members those threads use are destroyed.
    ctx.Cancel();
    tasks.clear();
  }
  // Returns an empty message after a timeout, since a fatal assertion cannot be used in a function
  // that returns a value; callers then fail on the type. Allows one request at a time, so the next
  // answer received has to carry this id.
  ListMsg ask(const std::string& path) {
    auto id = asker->Request(path);
    EXPECT_TRUE(id);
    auto m = answers.Recv(core::Context::Background().WithTimeout(20s));
    EXPECT_TRUE(m) << "no answer";
    if (!m) return {};
    EXPECT_EQ(m->ID, *id);
    return *m;
  }
};

TEST_F(ListingFolder, TheChannelCarriesListingsAndRefusals) {
  ListEnds ends(true);
  ListMsg m = ends.ask(u8(root));
  ASSERT_EQ(m.Type, ListType::kFolder);
  EXPECT_EQ(m.List.Entries.size(), names().size());
  m = ends.ask(u8(root / "zeta.txt"));
  ASSERT_EQ(m.Type, ListType::kRefused);
  EXPECT_EQ(m.Reason, ListRefusal::kNotFolder);
  // The same folder was listed a moment ago, so the refusal can come from nothing but the person's
  // choice.
  ends.allow = false;
  m = ends.ask(u8(root));
  ASSERT_EQ(m.Type, ListType::kRefused);
  EXPECT_EQ(m.Reason, ListRefusal::kPerson);

  // With no OnRequest set the serving end still replies, so the asker gets kOther at once and does
  // not sit out the 20 seconds.
  ListEnds deaf(false);  // an end that shows no folders
  m = deaf.ask(u8(root));
  ASSERT_EQ(m.Type, ListType::kRefused);
  EXPECT_EQ(m.Reason, ListRefusal::kOther);
}

}  // namespace
}  // namespace qd::transfer
