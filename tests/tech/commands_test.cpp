// The console's command lines and event lines.
#include "tech/cli/commands.h"

#include <gtest/gtest.h>

namespace qd::tech::cli {
namespace {

// Parses one line per row and compares all the fields of the command. Fields that a row leaves out
// are expected at their defaults (0, 0, left button, no text), so a verb that fills a field it
// does not use fails too.
TEST(Commands, ParseEveryVerbAndItsArguments) {
  // For a screenshot, a is 1 when "pointer" follows the path as a word of its own; "/tmp/pointer"
  // is just a path. Spaces inside a path or text survive, those around it and a trailing carriage
  // return do not.
  struct Case {
    std::string line;
    Verb what;
    int a = 0, b = 0;
    input::Button button = input::ButtonLeft;
    std::string text = {};
  } cases[] = {
      {"screenshot /tmp/a b.png", Verb::kScreenshot, 0, 0, input::ButtonLeft, "/tmp/a b.png"},
      {"screenshot /tmp/a.png pointer", Verb::kScreenshot, 1, 0, input::ButtonLeft, "/tmp/a.png"},
      {"screenshot /tmp/pointer", Verb::kScreenshot, 0, 0, input::ButtonLeft, "/tmp/pointer"},
      {"  move 10 -20\r", Verb::kMove, 10, -20},
      {"click", Verb::kClick},
      {"click right", Verb::kClick, 0, 0, input::ButtonRight},
      {"down middle", Verb::kDown, 0, 0, input::ButtonMiddle},
      {"up left", Verb::kUp},
      {"wheel 0 -3", Verb::kWheel, 0, -3},
      {"key ShiftLeft", Verb::kKey, 0, 0, input::ButtonLeft, "ShiftLeft"},
      {"keydown KeyA", Verb::kKeyDown, 0, 0, input::ButtonLeft, "KeyA"},
      {"keyup KeyA", Verb::kKeyUp, 0, 0, input::ButtonLeft, "KeyA"},
      {"type  Hola «mundo»  ", Verb::kType, 0, 0, input::ButtonLeft, "Hola «mundo»"},
      {"clip", Verb::kClip},
      {"clip A b", Verb::kClip, 0, 0, input::ButtonLeft, "A b"},
      {"monitors", Verb::kMonitors},
      {"monitor -1", Verb::kMonitor, -1},
      {"monitor 2", Verb::kMonitor, 2},
      {"stats", Verb::kStats},
      {"ping", Verb::kPing},
      {"send /tmp/informe final.pdf", Verb::kSend, 0, 0, input::ButtonLeft,
       "/tmp/informe final.pdf"},
      {"fetch C:\\Users\\Ana\\log.txt", Verb::kFetch, 0, 0, input::ButtonLeft,
       "C:\\Users\\Ana\\log.txt"},
      {"cancel", Verb::kCancel},
      {"list", Verb::kList},
      {"list C:\\Program Files", Verb::kList, 0, 0, input::ButtonLeft, "C:\\Program Files"},
      {"quit", Verb::kQuit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = ParseCommand(c.line);
    ASSERT_TRUE(got) << got.error().Message();
    // The result has two layers: the outer one tells an error from success, the inner one is empty
    // when the line held no command.
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->What, c.what);
    EXPECT_EQ((*got)->A, c.a);
    EXPECT_EQ((*got)->B, c.b);
    EXPECT_EQ((*got)->Button, c.button);
    EXPECT_EQ((*got)->Text, c.text);
  }
  // A blank line is neither a command nor an error, so a reader can skip it without printing
  // anything.
  auto empty = ParseCommand("   ");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
}

// Each bad line must give exactly this message, which begins with the verb unless the verb itself
// is unknown. Verbs and key names are case-sensitive, "2.5" is not cut to 2, and 99999999999 is
// refused because it does not fit a 32-bit int. A lone "down" needs a button, although a lone
// "click" means the left one.
TEST(Commands, RefuseWhatTheyCannotDo) {
  struct Case {
    std::string line, error;
  } cases[] = {
      {"dance", "unknown command \"dance\""},
      {"Move 1 2", "unknown command \"Move\""},
      {"move 1", "move: needs two whole numbers"},
      {"move 1 2.5", "move: needs two whole numbers"},
      {"move 1 99999999999", "move: needs two whole numbers"},
      {"wheel a b", "wheel: needs two whole numbers"},
      {"click top", "click: unknown button \"top\" (left, right or middle)"},
      {"down", "down: needs a button (left, right or middle)"},
      {"key", "key: unknown key \"\""},
      {"key keya", "key: unknown key \"keya\""},
      {"type", "type: needs an argument"},
      {"screenshot", "screenshot: needs an argument"},
      {"monitor -2", "monitor: needs a monitor index (-1 = all)"},
      {"monitor x", "monitor: needs a monitor index (-1 = all)"},
      {"quit now", "quit: takes no argument"},
      {"send", "send: needs an argument"},
      {"fetch  ", "fetch: needs an argument"},
      {"cancel 1", "cancel: takes no argument"},
  };
  for (const auto& c : cases) {
    auto got = ParseCommand(c.line);
    // Stops at an accepted line, since the next check reads the error.
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// One event is reused throughout, so fields set for an earlier type are still filled in later
// ones. Each line must therefore depend only on the fields of its own type.
TEST(Commands, EventLines) {
  EXPECT_EQ(SessionLine("p2p", "012345"), "session mode=p2p verification=012345\n");
  // The space in the code is removed, which keeps the value one word for whoever splits the line
  // at spaces.
  EXPECT_EQ(SessionLine("relay", "012 345"), "session mode=relay verification=012345\n");
  SessionEvent e;
  e.Type = SessionEvent::kGrant;
  e.Text = "00ff";
  EXPECT_EQ(EventLine(e), "grant 00ff\n");
  e.Type = SessionEvent::kRevoked;
  // Text still holds the grant's digits here and must not show up.
  EXPECT_EQ(EventLine(e), "revoked\n");
  e.Type = SessionEvent::kControl;
  e.Allowed = false;
  EXPECT_EQ(EventLine(e), "control allowed=false\n");
  e.Type = SessionEvent::kElevated;
  e.State.Elevated = true;
  EXPECT_EQ(EventLine(e),
            "foreground elevated la ventana activa es de administrador: el control no llega\n");
  e.State.Elevated = false;
  EXPECT_EQ(EventLine(e), "foreground normal\n");
  e.Type = SessionEvent::kClipboard;
  // The explicit length of 16 counts bytes: ten up to the control character, one space, two for ñ
  // and three for ●. Control characters and quotes are escaped, other UTF-8 text stays as it is.
  e.Text = std::string("a\"b\\c\nd\te\x01 ñ●", 16);
  EXPECT_EQ(EventLine(e), "clipboard \"a\\\"b\\\\c\\nd\\te\\u0001 ñ●\"\n");
  e.Type = SessionEvent::kPointer;
  // The line reports size and hotspot only, so the shape needs no pixels.
  auto shape = std::make_shared<capture::PointerShape>();
  shape->W = 24;
  shape->H = 32;
  shape->HotX = 11;
  shape->HotY = 0;
  e.Pointer = shape;
  EXPECT_EQ(EventLine(e), "pointer 24x32 hot=11,0\n");
  // The selection -1 stands for all monitors. The geometry reads width x height + x + y.
  input::MonitorList list{-1, {{0, "Uno \"A\"", 0, 0, 1920, 1080, true}}};
  EXPECT_EQ(MonitorLines(list),
            "monitors count=1 selected=-1\nmonitor 0 1920x1080+0+0 primary=true name=\"Uno "
            "\\\"A\\\"\"\n");
  Stats s;
  s.Video.Frames = 12;
  s.Video.Width = 640;
  s.Video.Height = 480;
  // The values are chosen to show the rounding: 24.96 gives 25.0, 1234.4 gives 1234 and 0.5 gives
  // 0.50%.
  s.FPS = 24.96;
  s.Kbps = 1234.4;
  s.LossPct = 0.5;
  EXPECT_EQ(StatsLine(s), "stats frames=12 fps=25.0 kbps=1234 loss=0.50% rtt=none size=640x480\n");
  // 1250 µs is 1.25 ms, a tie that goes to the even digit and prints as 1.2.
  s.RTT = std::chrono::microseconds(1250);
  EXPECT_NE(StatsLine(s).find("rtt=1.2ms"), std::string::npos);
}

// The same transfer goes through its event types; the rows change only kind, originator, reason
// and text. Bytes stays at 500 of 2000, so progress shows 25.0 percent while the "done" line shows
// the total.
TEST(Commands, FileLines) {
  transfer::Event f;
  f.ID = 3;
  f.Outgoing = true;
  f.Name = "a \"b\".pdf";
  f.Total = 2000;
  f.Bytes = 500;
  f.Hash[0] = 0xAB;
  // The hash is 32 bytes: the first prints as "ab", the other 31 as 62 zeros.
  const std::string zeros(62, '0');
  struct {
    transfer::Event::Kind kind;
    bool byPeer;
    transfer::Refusal reason;
    std::string text, want;
  } cases[] = {
      {transfer::Event::kStarted,
       false,
       {},
       "",
       "transfer 3 started direction=send name=\"a \\\"b\\\".pdf\" size=2000\n"},
      {transfer::Event::kProgress, false, {}, "", "progress 3 bytes=500 total=2000 pct=25.0\n"},
      {transfer::Event::kDone,
       false,
       {},
       "a.pdf",
       "transfer 3 done bytes=2000 sha256=ab" + zeros + " kept_as=\"a.pdf\"\n"},
      {transfer::Event::kRefused, false, transfer::Refusal::kPerson, "",
       "transfer 3 refused reason=person text=\"\"\n"},
      {transfer::Event::kRefused, false, transfer::Refusal::kNoSpace, "lleno",
       "transfer 3 refused reason=no_space text=\"lleno\"\n"},
      {transfer::Event::kCancelled, true, {}, "", "transfer 3 cancelled by=agent\n"},
      {transfer::Event::kCancelled, false, {}, "", "transfer 3 cancelled by=technician\n"},
      {transfer::Event::kFailed,
       false,
       {},
       "archivo: dañado\n",
       "transfer 3 failed reason=\"archivo: dañado\\n\"\n"},
      {transfer::Event::kOffered, false, {}, "", ""},
  };
  for (const auto& c : cases) {
    // All four varying fields are set on every round, so nothing is left over from the row before.
    f.Type = c.kind;
    f.ByPeer = c.byPeer;
    f.Reason = c.reason;
    f.Text = c.text;
    EXPECT_EQ(FileLine(f), c.want);
  }
  // A fetched file names where it was saved.
  f.Type = transfer::Event::kDone;
  // The direction decides what Text means when a transfer is done: kept_as for a sent file, saved
  // for a fetched one.
  f.Outgoing = false;
  f.Text = "/tmp/x/log.txt";
  EXPECT_NE(FileLine(f).find(" saved=\"/tmp/x/log.txt\"\n"), std::string::npos);
}

// Names come from another machine's disk, so one entry must stay on one line whatever its name
// contains.
TEST(Commands, ListingLinesAreSafeForATerminal) {
  transfer::ListMsg m;
  m.Type = transfer::ListType::kFolder;
  m.ID = 4;
  m.List.Path = "/home/ana";
  m.List.Parent = "/home";
  transfer::ListEntry dir, file, odd;
  dir.Name = "Fotos";
  dir.Folder = true;
  dir.MTime = 1700000000;
  file.Name = "a\x1b[2Jb\n.txt";  // a name that would clear the screen and break the line
  file.Size = 12;
  file.MTime = 1700000001;
  // These bytes are U+FFFD, the replacement character. The entry's flag, not its name, adds the
  // word "inexact".
  odd.Name = "\xef\xbf\xbd.bin";
  odd.Inexact = true;
  m.List.Entries = {dir, file, odd};
  // A cut listing ends with a line of its own that repeats the listing's ID.
  m.List.Cut = true;
  EXPECT_EQ(ListingLines(m),
            "folder 4 path=\"/home/ana\" parent=\"/home\" entries=3\n"
            "entry dir 0 1700000000 \"Fotos\"\n"
            "entry file 12 1700000001 \"a\\u001b[2Jb\\n.txt\"\n"
            "entry file 0 0 \"\xef\xbf\xbd.bin\" inexact\n"
            "listing-cut 4\n");

  // With no path and no parent set the folder line still keeps its fields, and the parent prints
  // as the bare word none, which a quoted path cannot be mistaken for.
  transfer::ListMsg places;
  places.Type = transfer::ListType::kFolder;
  places.ID = 1;
  EXPECT_EQ(ListingLines(places), "folder 1 path=\"\" parent=none entries=0\n");

  transfer::ListMsg refused;
  refused.Type = transfer::ListType::kRefused;
  refused.ID = 5;
  // A refusal starts with "list" instead of "folder", so a reader can tell the two answers apart
  // by the first word.
  refused.Reason = transfer::ListRefusal::kPerson;
  EXPECT_EQ(ListingLines(refused), "list 5 refused reason=person text=\"\"\n");
}

}  // namespace
}  // namespace qd::tech::cli
