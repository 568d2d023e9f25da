// The messages between the console and its page: the page's commands checked before anything
// reaches the session, the binary picture layout the page's script reads, and the failure kinds
// the page explains to the technician.
#include <gtest/gtest.h>

#include <cstring>

#include "core/bytes.h"
#include "core/context.h"
#include "signal/signal.h"
#include "tech/link_proof.h"
#include "tech/web/page_proto.h"
#include "transport/key_exchange.h"

namespace qd::tech::web {
namespace {

// Accepted commands come first, one or more per verb, then texts the parser has to refuse. The
// parsed command is one structure shared by the verbs, so a field's meaning depends on Verb: X is
// a coordinate for "move" and an index for "monitor", and Text holds the path for both "fetch" and
// "list".
TEST(WebPage, CommandsAreCheckedBeforeUse) {
  auto move = ParsePageCommand(R"({"t":"move","x":1919,"y":0})");
  ASSERT_TRUE(move);
  EXPECT_EQ(move->Verb, "move");
  EXPECT_EQ(move->X, 1919);
  auto key = ParsePageCommand(R"({"t":"key","code":"ShiftLeft","down":false})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Key, "ShiftLeft");
  EXPECT_FALSE(key->Down);
  auto btn = ParsePageCommand(R"({"t":"button","button":"right","down":true})");
  ASSERT_TRUE(btn);
  EXPECT_EQ(btn->Button, input::ButtonRight);
  auto join = ParsePageCommand(R"({"t":"join","code":"123 456 789","name":"Ana Pérez"})");
  ASSERT_TRUE(join);
  EXPECT_EQ(join->Name, "Ana Pérez");
  auto list = ParsePageCommand(R"({"t":"devices"})");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Verb, "devices");
  // -1 is the lowest index accepted; -2 and 128 are among the refused texts below.
  auto mon = ParsePageCommand(R"({"t":"monitor","index":-1})");
  ASSERT_TRUE(mon);
  EXPECT_EQ(mon->X, -1);
  // 2147483648 is exactly transfer::kDefaultMaxSize, so the limit is inclusive: one byte more,
  // 2147483649, is refused below.
  auto up = ParsePageCommand(R"({"t":"upload","name":"../informe.pdf","size":2147483648})");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Name, "../informe.pdf");  // cleaned where it becomes a file name
  EXPECT_EQ(up->Size, transfer::kDefaultMaxSize);
  // In the raw string the doubled backslashes are JSON escapes, so the parsed path has single
  // ones, as does the ordinary C++ literal it is compared with.
  auto fetch = ParsePageCommand(R"({"t":"fetch","path":"C:\\Users\\ana\\log.txt"})");
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->Text, "C:\\Users\\ana\\log.txt");
  // An empty path is a valid request for a listing, but not for "fetch". Leaving the member out is
  // refused for both, so the parser has to tell empty from absent.
  auto places = ParsePageCommand(R"({"t":"list","path":""})");
  ASSERT_TRUE(places);
  EXPECT_EQ(places->Verb, "list");
  EXPECT_EQ(places->Text, "");

  // Broken JSON, a wrong top-level type and unknown verbs come first, then members that are
  // missing, of the wrong type or out of range. 65536 is one past what the 16-bit coordinates of
  // the picture messages can hold; 1e300 is a valid JSON number that fits no integer type, so the
  // range has to be checked before any conversion.
  const char* refused[] = {
      "",
      "not json",
      "[1,2]",
      R"({"t":42})",
      R"({"t":"format_disk"})",
      R"({"x":1})",
      R"({"t":"move","x":-1,"y":0})",
      R"({"t":"move","x":65536,"y":0})",
      R"({"t":"move","x":"10","y":0})",
      R"({"t":"move","x":1e300,"y":0})",
      R"({"t":"move","x":1})",
      R"({"t":"key","code":"NoSuchKey","down":true})",
      R"({"t":"key","code":"KeyA","down":"yes"})",
      R"({"t":"button","button":"fourth","down":true})",
      R"({"t":"wheel","dx":0,"dy":1000})",
      R"({"t":"monitor","index":-2})",
      R"({"t":"monitor","index":128})",
      R"({"t":"type"})",
      R"({"t":"join","code":"123"})",
      R"({"t":"upload","name":"a","size":-1})",
      R"({"t":"upload","name":"a","size":1.5})",
      R"({"t":"upload","name":"a","size":"10"})",
      R"({"t":"upload","name":"a","size":2147483649})",
      R"({"t":"upload","name":"a","size":1e300})",
      R"({"t":"upload","size":10})",
      R"({"t":"fetch","path":""})",
      R"({"t":"fetch"})",
      R"({"t":"list"})",
      R"({"t":"list","path":7})",
  };
  for (const char* text : refused) EXPECT_FALSE(ParsePageCommand(text)) << text;
  // A name longer than the server takes, and a clipboard text beyond the page's limit.
  EXPECT_FALSE(
      ParsePageCommand(R"({"t":"join","code":"1","name":")" + std::string(129, 'a') + R"("})"));
  EXPECT_FALSE(
      ParsePageCommand(R"({"t":"clip","text":")" + std::string(600 * 1024, 'a') + R"("})"));
  EXPECT_FALSE(ParsePageCommand(R"({"t":"list","path":")" + std::string(4097, 'a') + R"("})"));
}

// Members are searched for one by one, so their order in the message is free, but each entry is
// matched as a whole object. "inexact" is therefore expected only on the entry that sets it, while
// "dir", "mtime" and "size" are written even when false or zero. "sep" follows the path's style: a
// backslash here, a slash for /home/ana, empty for an empty path.
TEST(WebPage, ListingsCarryWhatThePageNeedsToEnterOrFetch) {
  transfer::ListMsg m;
  m.Type = transfer::ListType::kFolder;
  m.ID = 2;
  m.List.Path = "C:\\Users";
  m.List.Parent = "C:\\";
  transfer::ListEntry dir, odd;
  dir.Name = "<b>Ana</b>";
  dir.Folder = true;
  // These three bytes are the UTF-8 form of U+FFFD, the replacement character.
  odd.Name = "\xef\xbf\xbd.txt";
  odd.Inexact = true;
  odd.Size = 5;
  m.List.Entries = {dir, odd};
  const std::string j = ListingJSON(m);
  for (const char* member :
       {R"("t":"listing")", R"("id":2)", R"("parent":"C:\\")", R"("cut":false)", R"("sep":"\\")",
        R"({"dir":true,"mtime":0,"name":"<b>Ana</b>","size":0})",
        R"({"dir":false,"inexact":true,"mtime":0,"name":")"
        "\xef\xbf\xbd"
        R"(.txt","size":5})"}) {
    EXPECT_NE(j.find(member), std::string::npos) << member << " in " << j;
  }
  // Names of control characters escape to six times their size: the listing is cut to fit.
  m.List.Path = "/home/ana";
  m.List.Entries.assign(4000, odd);
  for (auto& e : m.List.Entries) e.Name = std::string(1000, '\x01');
  const std::string big = ListingJSON(m);
  EXPECT_LE(big.size(), kMaxListingJSON);
  EXPECT_NE(big.find(R"("cut":true)"), std::string::npos);
  EXPECT_NE(big.find(R"("sep":"/")"), std::string::npos);
  EXPECT_NE(big.find(R"(\u0001)"), std::string::npos) << "the first entries stay";
  transfer::ListMsg places;
  places.Type = transfer::ListType::kFolder;
  places.ID = 1;
  // With no parent set the member is null, not an empty string, which the page could not tell from
  // the empty path.
  EXPECT_NE(ListingJSON(places).find(R"("parent":null,"path":"","sep":"")"), std::string::npos)
      << ListingJSON(places);
  transfer::ListMsg refused;
  refused.Type = transfer::ListType::kRefused;
  refused.ID = 3;
  refused.Reason = transfer::ListRefusal::kUnreadable;
  refused.Text = "carpeta: no existe o no se puede leer";
  EXPECT_EQ(
      ListingJSON(refused),
      R"({"id":3,"refused":"unreadable","t":"listing","text":"carpeta: no existe o no se puede leer"})");
}

TEST(WebPage, PictureMessagesAsThePageReadsThem) {
  // A tile in the bottom right corner: 1792 + 128 = 1920 and 1024 + 56 = 1080, so its height is
  // cut short by the picture's edge. The four bytes of Seq differ, so a swapped byte order would
  // show.
  video::TileJPEG t{.Seq = 0x01020304,
                    .Tile = 7,
                    .X = 1792,
                    .Y = 1024,
                    .W = 128,
                    .H = 56,
                    .Scale = 2,
                    .PictureW = 1920,
                    .PictureH = 1080,
                    .JPEG = {0xFF, 0xD8, 0xFF, 0xD9}};
  auto m = TileMessage(t);
  // The head is 1 byte of kind, 4 of sequence, six 16-bit values and 1 of scale, 18 in all; the
  // JPEG follows without a length of its own.
  ASSERT_EQ(m.size(), kTileHead + 4);
  EXPECT_EQ(m[0], kMsgTile);
  EXPECT_EQ(core::GetU32(&m[1]), 0x01020304u);
  // On the wire the picture's size precedes the tile's position and size, unlike the order of the
  // structure's fields.
  const uint16_t want[] = {1920, 1080, 1792, 1024, 128, 56};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(core::GetU16(&m[5 + 2 * i]), want[i]) << i;
  EXPECT_EQ(m[17], 2);
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 18, m.end()), t.JPEG);

  // 14 bytes: kind, 32-bit sequence, one flag byte and a 64-bit time. The time goes in as
  // microseconds and comes out as milliseconds in a double, whose steps at this magnitude are
  // about 0.0002, so the microseconds survive.
  auto e = FrameEndMessage(9, 1'700'000'000'123'456, true);
  ASSERT_EQ(e.size(), 14u);
  EXPECT_EQ(e[0], kMsgFrameEnd);
  EXPECT_EQ(core::GetU32(&e[1]), 9u);
  EXPECT_EQ(e[5], 1);
  // The eight bytes are the double's bit pattern, not an integer count, hence the memcpy.
  const uint64_t bits = core::GetU64(&e[6]);
  double ms = 0;
  std::memcpy(&ms, &bits, sizeof ms);
  EXPECT_DOUBLE_EQ(ms, 1'700'000'000'123.456);
}

// The linking flag decides what an error of no known type means: "server" before the link is being
// made, "link_failed" during it. Recognised errors have their own kind, and different errors may
// share one, as a passed deadline and a session ended as "expired" do.
TEST(WebPage, JoinFailuresGetTheKindThePageExplains) {
  struct Case {
    core::Error err;
    bool linking;
    std::string kind;
  } cases[] = {
      {core::Error::Make<signal::ServerError>("unavailable", "no"), false, "wrong_code"},
      {core::Error::Make<signal::ServerError>("rate_limited", "espere"), false, "rate_limited"},
      {core::Error::Make<signal::ServerError>("server_full", "lleno"), false, "server"},
      {core::Error::Make<signal::EndedError>("rejected"), false, "rejected"},
      {core::Error::Make<signal::EndedError>("agent_left"), false, "agent_gone"},
      {core::Error::Make<signal::EndedError>("expired"), false, "expired"},
      {core::Error::Make<signal::EndedError>("server_stopping"), false, "server_stopping"},
      {core::ErrDeadlineExceeded, false, "expired"},
      {core::ErrCanceled, false, "cancelled"},
      {core::Errorf("dial: connection refused"), false, "server"},
      {core::Errorf("no path to the agent"), true, "link_failed"},
      {transport::ErrKeyMismatch, true, "intercepted"},
      {transport::ErrUncommittedKey, true, "intercepted"},
      {ErrProofRefused, true, "rejected"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinFailureKind(c.err, c.linking), c.kind) << c.kind;
}

TEST(WebPage, ReportsKeepHostileTextValidJSON) {
  // A clipboard text or monitor name that is not UTF-8 still gives a message the page can parse.
  const std::string bad = "a\xff\xfe\"b";
  // The byte 0xff never occurs in valid UTF-8, so its absence shows the bad bytes were replaced;
  // the escaped quote and the b show the rest of the text was kept.
  const std::string clip = ClipboardJSON(bad);
  EXPECT_EQ(clip.find('\xff'), std::string::npos) << clip;
  EXPECT_NE(clip.find(R"(\"b)"), std::string::npos) << clip;
  input::MonitorList l;
  l.Selected = -1;
  l.Monitors.push_back(
      {.Index = 0, .Name = bad, .X = 0, .Y = 0, .W = 10, .H = 10, .Primary = true});
  const std::string mons = MonitorsJSON(l);
  EXPECT_EQ(mons.find('\xff'), std::string::npos) << mons;
  EXPECT_NE(mons.find(R"("selected":-1)"), std::string::npos) << mons;
  // So does a computer's name or user from the server's list.
  const std::string devs = DevicesJSON({{.Code = "123456789",
                                         .Name = bad,
                                         .Since = 1700000000,
                                         .User = "<b>ana</b>",
                                         .Online = true}});
  EXPECT_EQ(devs.find('\xff'), std::string::npos) << devs;
  for (const char* member : {R"("code":"123456789")", R"("online":true)", R"("since":1700000000)",
                             R"("user":"<b>ana</b>")", R"(\"b")"}) {
    EXPECT_NE(devs.find(member), std::string::npos) << member << " in " << devs;
  }
  // An empty list is still an array, not null, so the page can loop over it without a special
  // case.
  EXPECT_EQ(DevicesJSON({}), R"({"devices":[],"t":"devices"})");
}

// Whole strings are compared, so all four flags must be present even when false. Elevated and
// Locked are reported beside Allowed and do not clear it.
TEST(WebPage, ControlStateCarriesTheElevatedWindow) {
  EXPECT_EQ(ControlJSON({.Allowed = true, .Elevated = true}),
            R"({"allowed":true,"clipboard":false,"elevated":true,"locked":false,"t":"control"})");
  EXPECT_EQ(ControlJSON({.Allowed = true, .Locked = true}),
            R"({"allowed":true,"clipboard":false,"elevated":false,"locked":true,"t":"control"})");
}

}  // namespace
}  // namespace qd::tech::web
