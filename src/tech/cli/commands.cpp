// Parsing of the console's commands and formatting of its event lines.
#include "tech/cli/commands.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <charconv>
#include <chrono>

#include "core/encoding.h"
#include "core/utf8.h"
#include "input/keys.h"

namespace qd::tech::cli {

namespace {

// Turns one line of console input into a Command, and session events, statistics, monitors and
// devices into text lines. ParseCommand trims the line, splits off the verb and passes the rest to
// a small helper for that argument shape; the helper fills the shared Command or returns an error
// that starts with the verb. The formatters keep no state and return complete lines, with free
// text such as file names quoted through JSONString so that it cannot break a line apart.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The first word and the rest (trimmed).
std::pair<std::string_view, std::string_view> split(std::string_view s) {
  // Only the first blank divides: "send my file.txt" gives "send" and "my file.txt". Without a
  // blank the second part is empty.
  const size_t sp = s.find_first_of(" \t");
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), trim(s.substr(sp))};
}

std::optional<int> integer(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits an int: "12a", "+5", an empty string and an
  // overflowing value all give nullopt, while "-3" is accepted.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

core::Error bad(std::string_view verb, std::string_view what) {
  return core::Errorf("{}: {}", verb, what);
}

core::Result<input::Button> button(std::string_view verb, std::string_view s) {
  // No name means the left button. That suits "click"; withButton turns an empty argument away
  // first for "down" and "up".
  if (s.empty() || s == "left") return input::ButtonLeft;
  if (s == "right") return input::ButtonRight;
  if (s == "middle") return input::ButtonMiddle;
  return core::Fail(bad(verb, fmt::format("unknown button \"{}\" (left, right or middle)", s)));
}

}  // namespace

core::Result<std::optional<Command>> ParseCommand(std::string_view line) {
  line = trim(line);
  if (line.empty()) return std::optional<Command>();
  auto [verb, rest] = split(line);
  Command c;
  auto two = [&, verb = verb, rest = rest](Verb v) -> core::Result<std::optional<Command>> {
    // Everything after the first number lands in b, so "move 1 2 3" is refused because "2 3" is
    // not a whole number.
    auto [a, b] = split(rest);
    auto x = integer(a), y = integer(b);
    if (!x || !y) return core::Fail(bad(verb, "needs two whole numbers"));
    c.What = v;
    c.A = *x;
    c.B = *y;
    return std::optional<Command>(c);
  };
  auto text = [&, verb = verb, rest = rest](Verb v,
                                            bool required) -> core::Result<std::optional<Command>> {
    if (required && rest.empty()) return core::Fail(bad(verb, "needs an argument"));
    c.What = v;
    // Blanks inside the text are kept and no quoting is interpreted, so paths with spaces are
    // typed as they are; quotes would become part of the path.
    c.Text = rest;
    return std::optional<Command>(c);
  };
  auto key = [&, verb = verb, rest = rest](Verb v) -> core::Result<std::optional<Command>> {
    // Checking the name here reports an unknown key as a parse error, before anything reaches the
    // session.
    if (!input::KeyByCode(rest))
      return core::Fail(bad(verb, fmt::format("unknown key \"{}\"", rest)));
    return text(v, true);
  };
  auto bare = [&, verb = verb, rest = rest](Verb v) -> core::Result<std::optional<Command>> {
    if (!rest.empty()) return core::Fail(bad(verb, "takes no argument"));
    c.What = v;
    return std::optional<Command>(c);
  };
  auto withButton = [&, verb = verb, rest = rest](
                        Verb v, bool optional) -> core::Result<std::optional<Command>> {
    if (!optional && rest.empty())
      return core::Fail(bad(verb, "needs a button (left, right or middle)"));
    auto b = button(verb, rest);
    if (!b) return core::Fail(b.error());
    c.What = v;
    c.Button = *b;
    return std::optional<Command>(c);
  };
  if (verb == "screenshot") {
    // "screenshot PATH pointer" draws the pointer's shape onto the picture.
    constexpr std::string_view kPointerWord = " pointer";
    // Runs first because it fills c.Text, which the suffix test below reads. The result r already
    // holds its own copy of the command, so the shortened one has to be returned anew.
    auto r = text(Verb::kScreenshot, true);
    // "screenshot a.png pointer" gives the path "a.png" with A = 1. "screenshot pointer" has no
    // blank before the word, so it saves to a file named "pointer".
    if (r && c.Text.size() > kPointerWord.size() && c.Text.ends_with(kPointerWord)) {
      c.Text.resize(c.Text.size() - kPointerWord.size());
      c.A = 1;
      return std::optional<Command>(c);
    }
    return r;
  }
  if (verb == "move") return two(Verb::kMove);
  if (verb == "click") return withButton(Verb::kClick, true);
  if (verb == "down") return withButton(Verb::kDown, false);
  if (verb == "up") return withButton(Verb::kUp, false);
  if (verb == "wheel") return two(Verb::kWheel);
  if (verb == "key") return key(Verb::kKey);
  if (verb == "keydown") return key(Verb::kKeyDown);
  if (verb == "keyup") return key(Verb::kKeyUp);
  if (verb == "type") return text(Verb::kType, true);
  if (verb == "clip") return text(Verb::kClip, false);
  if (verb == "monitors") return bare(Verb::kMonitors);
  if (verb == "monitor") {
    auto n = integer(rest);
    // Only the range is checked: an index with no monitor behind it still passes here.
    if (!n || *n < -1 || *n > 127) return core::Fail(bad(verb, "needs a monitor index (-1 = all)"));
    c.What = Verb::kMonitor;
    c.A = *n;
    return std::optional<Command>(c);
  }
  if (verb == "stats") return bare(Verb::kStats);
  if (verb == "ping") return bare(Verb::kPing);
  if (verb == "send") return text(Verb::kSend, true);
  if (verb == "fetch") return text(Verb::kFetch, true);
  if (verb == "cancel") return bare(Verb::kCancel);
  if (verb == "list") return text(Verb::kList, false);
  if (verb == "quit") return bare(Verb::kQuit);
  return core::Fail(core::Errorf("unknown command \"{}\"", verb));
}

std::string JSONString(std::string_view text) { return core::JSONQuote(text); }

std::string SessionLine(std::string_view mode, std::string_view verification) {
  // The link shows the code in two groups ("123 456"); an event value is one word.
  std::string digits;
  for (char c : verification) {
    if (c != ' ') digits += c;
  }
  return fmt::format("session mode={} verification={}\n", mode, digits);
}

// An empty result means the event has no console line; the join loop's callback prints nothing for
// it.
std::string EventLine(const SessionEvent& e) {
  switch (e.Type) {
    case SessionEvent::kGrant:
      return fmt::format("grant {}\n", e.Text);
    case SessionEvent::kRevoked:
      return "revoked\n";
    case SessionEvent::kClipboard:
      return fmt::format("clipboard {}\n", JSONString(e.Text));
    case SessionEvent::kControl:
      return fmt::format("control allowed={}\n", e.Allowed);
    case SessionEvent::kElevated:
      return e.State.Elevated ? fmt::format("foreground elevated {}\n", kElevatedText)
                              : "foreground normal\n";
    case SessionEvent::kFile:
      return FileLine(e.File);
    case SessionEvent::kListing:
      return ListingLines(e.Listing);
    // These three give no line. The monitor list is printed on request instead, by the "monitors"
    // command through MonitorLines.
    case SessionEvent::kMonitors:
    case SessionEvent::kState:
    case SessionEvent::kCursor:
      return "";
    case SessionEvent::kPointer:
      if (!e.Pointer) return "";
      return fmt::format("pointer {}x{} hot={},{}\n", e.Pointer->W, e.Pointer->H, e.Pointer->HotX,
                         e.Pointer->HotY);
  }
  return "";
}

std::string FileLine(const transfer::Event& e) {
  using transfer::Event;
  switch (e.Type) {
    case Event::kStarted:
      return fmt::format("transfer {} started direction={} name={} size={}\n", e.ID,
                         e.Outgoing ? "send" : "fetch", JSONString(e.Name), e.Total);
    case Event::kProgress: {
      // An empty file has nothing to divide by and counts as complete. Otherwise 512 of 2048 bytes
      // gives pct=25.0.
      const double pct = e.Total == 0
                             ? 100.0
                             : 100.0 * static_cast<double>(e.Bytes) / static_cast<double>(e.Total);
      return fmt::format("progress {} bytes={} total={} pct={:.1f}\n", e.ID, e.Bytes, e.Total, pct);
    }
    case Event::kDone:
      // Here bytes is the total size, not the running count of the progress lines. The last key
      // depends on direction: "kept_as" for a sent file, "saved" for a fetched one.
      return fmt::format("transfer {} done bytes={} sha256={} {}={}\n", e.ID, e.Total,
                         core::HexEncode(e.Hash), e.Outgoing ? "kept_as" : "saved",
                         JSONString(e.Text));
    case Event::kRefused:
      return fmt::format("transfer {} refused reason={} text={}\n", e.ID,
                         transfer::RefusalWord(e.Reason), JSONString(e.Text));
    case Event::kCancelled:
      return fmt::format("transfer {} cancelled by={}\n", e.ID, e.ByPeer ? "agent" : "technician");
    case Event::kFailed:
      return fmt::format("transfer {} failed reason={}\n", e.ID, JSONString(e.Text));
    // No line for these two: the console has already printed "offered" or "requested" when its own
    // command went out.
    case Event::kOffered:
    case Event::kRequested:
      break;
  }
  return "";
}

std::string ListingLines(const transfer::ListMsg& m) {
  using transfer::ListType;
  if (m.Type == ListType::kRefused) {
    return fmt::format("list {} refused reason={} text={}\n", m.ID,
                       transfer::ListRefusalWord(m.Reason), JSONString(m.Text));
  }
  // Any message that is neither a refusal nor a folder produces no output.
  if (m.Type != ListType::kFolder) return "";
  const transfer::FolderListing& l = m.List;
  // A missing parent is the bare word none; a folder really called "none" appears in quotes, so a
  // reader can tell them apart. The entries count is the number of lines that follow, not the
  // folder's full size when the listing was cut.
  std::string out =
      fmt::format("folder {} path={} parent={} entries={}\n", m.ID, JSONString(l.Path),
                  l.Parent ? JSONString(*l.Parent) : "none", l.Entries.size());
  for (const auto& e : l.Entries) {
    // The inexact mark stands outside the quoted name, so a name ending in that word cannot be
    // mistaken for it.
    out += fmt::format("entry {} {} {} {}{}\n", e.Folder ? "dir" : "file", e.Size, e.MTime,
                       JSONString(e.Name), e.Inexact ? " inexact" : "");
  }
  if (l.Cut) out += fmt::format("listing-cut {}\n", m.ID);
  return out;
}

std::string StatsLine(const Stats& s) {
  // Without a measured round trip the value is "none" rather than a zero that would look like a
  // real time.
  std::string rtt =
      s.RTT ? fmt::format("{:.1f}ms", std::chrono::duration<double, std::milli>(*s.RTT).count())
            : "none";
  return fmt::format("stats frames={} fps={:.1f} kbps={:.0f} loss={:.2f}% rtt={} size={}x{}\n",
                     s.Video.Frames, s.FPS, s.Kbps, s.LossPct, rtt, s.Video.Width, s.Video.Height);
}

std::string MonitorLines(const input::MonitorList& list) {
  std::string out =
      fmt::format("monitors count={} selected={}\n", list.Monitors.size(), list.Selected);
  for (const auto& m : list.Monitors) {
    // The plus signs are fixed separators, so a negative position keeps its own sign: a monitor to
    // the left may read 1920x1080+-1920+0.
    out += fmt::format("monitor {} {}x{}+{}+{} primary={} name={}\n", m.Index, m.W, m.H, m.X, m.Y,
                       m.Primary, JSONString(m.Name));
  }
  return out;
}

std::string DeviceLine(const protocol::DeviceInfo& d) {
  // Since is taken as seconds from the Unix epoch, which makes the literal Z in the format
  // correct: 86400 prints as 1970-01-02T00:00:00Z.
  const auto seen = std::chrono::sys_seconds(std::chrono::seconds(d.Since));
  return fmt::format("device {} online={} name={} user={} last_seen={:%Y-%m-%dT%H:%M:%SZ}\n",
                     d.Code, d.Online, JSONString(d.Name), JSONString(d.User), seen);
}

}  // namespace qd::tech::cli
