// Encoding of the console's reports and pictures for the page, and checking of its commands.
#include "tech/web/page_proto.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/context.h"
#include "core/encoding.h"
#include "input/keys.h"
#include "signal/signal.h"
#include "tech/link_proof.h"
#include "transport/key_exchange.h"

namespace qd::tech::web {

namespace {

using json = nlohmann::json;

// Every report below is serialized here, on one line (indent -1); the false leaves non-ASCII
// letters as UTF-8 instead of escaping them.
std::string dump(const json& j) {
  // Invalid UTF-8 from a peer (a clipboard text, a monitor name) is replaced, never thrown.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// The header written here must come to exactly kTileHead bytes: 1 + 4 + 6 * 2 + 1 = 18, so a JPEG
// of 5000 bytes makes a message of 5018. The JPEG has no length field; it runs to the end of the
// message.
std::vector<uint8_t> TileMessage(const video::TileJPEG& t) {
  std::vector<uint8_t> m;
  m.reserve(kTileHead + t.JPEG.size());
  core::ByteWriter w(m);
  w.U8(kMsgTile);
  w.U32(t.Seq);
  // The order in the braces is the order on the wire. Each value is narrowed to 16 bits without a
  // check, so callers must keep them within 0…65535.
  for (int v : {t.PictureW, t.PictureH, t.X, t.Y, t.W, t.H}) w.U16(static_cast<uint16_t>(v));
  w.U8(static_cast<uint8_t>(t.Scale));
  m.insert(m.end(), t.JPEG.begin(), t.JPEG.end());
  return m;
}

// Builds a fixed 14 bytes: kind 1, frame 4, complete 1, time 8.
std::vector<uint8_t> FrameEndMessage(uint32_t seq, int64_t capturedMicros, bool complete) {
  std::vector<uint8_t> m;
  core::ByteWriter w(m);
  w.U8(kMsgFrameEnd);
  w.U32(seq);
  w.U8(complete ? 1 : 0);
  // Microseconds become fractional milliseconds, so 1500 is sent as 1.5. The double's bits are
  // copied into an integer with memcpy, which is the defined way to reinterpret them, and then
  // written like any other u64.
  const double ms = static_cast<double>(capturedMicros) / 1000.0;
  uint64_t bits = 0;
  std::memcpy(&bits, &ms, sizeof bits);
  w.U64(bits);
  return m;
}

// Reads the verb first, then only the members that verb needs; others in the object are ignored.
// Each check runs only while the status is still good, so the error returned names the first
// problem found.
core::Result<PageCommand> ParsePageCommand(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which the next test turns
  // into an ordinary error.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return core::Fail(core::Errorf("page: not a JSON object"));
  PageCommand c;
  // The limit counts bytes of UTF-8, not characters: an accented letter takes two. An empty string
  // passes, so a verb that needs text must test for it itself.
  auto str = [&](const char* k, std::string& out, size_t max) -> core::Status {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string())
      return core::Fail(core::Errorf("page: \"{}\" missing", k));
    out = it->get<std::string>();
    if (out.size() > max) return core::Fail(core::Errorf("page: \"{}\" too long", k));
    return {};
  };
  // Fractions are accepted and cut toward zero, 12.9 giving 12. The range is tested on the double
  // before the cast, because converting a double that does not fit an int is undefined; 65535.5 is
  // therefore refused for a limit of 65535.
  auto num = [&](const char* k, int& out, int lo, int hi) -> core::Status {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number()) {
      return core::Fail(core::Errorf("page: \"{}\" missing", k));
    }
    const double v = it->get<double>();
    if (!(v >= lo && v <= hi)) return core::Fail(core::Errorf("page: \"{}\" out of range", k));
    out = static_cast<int>(v);
    return {};
  };
  auto boolean = [&](const char* k, bool& out) -> core::Status {
    auto it = j.find(k);
    if (it == j.end() || !it->is_boolean()) {
      return core::Fail(core::Errorf("page: \"{}\" missing", k));
    }
    out = it->get<bool>();
    return {};
  };
  // Only a non-negative integer literal counts as a size: -1, 1.5 and even 5.0 are reported as
  // missing. The value is read as 64 bits, with no detour through a double that would round large
  // sizes.
  auto size = [&](const char* k, uint64_t& out) -> core::Status {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number_unsigned()) {
      return core::Fail(core::Errorf("page: \"{}\" missing", k));
    }
    out = it->get<uint64_t>();
    if (out > transfer::kDefaultMaxSize)
      return core::Fail(core::Errorf("page: \"{}\" too large", k));
    return {};
  };
  if (auto s = str("t", c.Verb, 16); !s) return core::Fail(s.error());
  const std::string& v = c.Verb;
  // Starts out as success, so the verbs without members pass through their empty branch unchanged.
  core::Status st;
  if (v == "join") {
    st = str("code", c.Code, 64);
    if (st) st = str("name", c.Name, 128);
  } else if (v == "cancel" || v == "return" || v == "end" || v == "keyframe" || v == "devices" ||
             v == "upload_end" || v == "file_cancel") {
  } else if (v == "upload") {
    st = str("name", c.Name, 1024);
    if (st) st = size("size", c.Size);
  } else if (v == "list") {
    // An empty path is allowed here, unlike for "fetch": ListingJSON has a case for a listing
    // whose path is empty.
    st = str("path", c.Text, transfer::kMaxListPath);
  } else if (v == "fetch") {
    st = str("path", c.Text, 4096);
    if (st && c.Text.empty()) st = core::Fail(core::Errorf("page: \"path\" empty"));
  } else if (v == "move") {
    st = num("x", c.X, 0, 65535);
    if (st) st = num("y", c.Y, 0, 65535);
  } else if (v == "button") {
    std::string b;
    st = str("button", b, 8);
    if (st) st = boolean("down", c.Down);
    if (st) {
      if (b == "left") {
        c.Button = input::ButtonLeft;
      } else if (b == "right") {
        c.Button = input::ButtonRight;
      } else if (b == "middle") {
        c.Button = input::ButtonMiddle;
      } else {
        st = core::Fail(core::Errorf("page: unknown button"));
      }
    }
  } else if (v == "wheel") {
    st = num("dx", c.X, -100, 100);
    if (st) st = num("dy", c.Y, -100, 100);
  } else if (v == "key") {
    st = str("code", c.Key, 32);
    if (st) st = boolean("down", c.Down);
    // The name is checked against the key table here, so a command that parses always carries a
    // key that KeyByCode knows.
    if (st && !input::KeyByCode(c.Key)) st = core::Fail(core::Errorf("page: unknown key"));
  } else if (v == "type" || v == "clip") {
    st = str("text", c.Text, 512 * 1024);
  } else if (v == "monitor") {
    st = num("index", c.X, -1, 127);
  } else {
    st = core::Fail(core::Errorf("page: unknown command"));
  }
  if (!st) return core::Fail(st.error());
  return c;
}

std::string HelloJSON(std::string_view name, std::string_view code, bool unattended, bool grant) {
  return dump({{"t", "hello"},
               {"name", name},
               {"code", code},
               {"unattended", unattended},
               {"grant", grant}});
}

std::string DevicesJSON(const std::vector<protocol::DeviceInfo>& list) {
  // Made an array explicitly, so that an empty list is sent as [] and not as null.
  json items = json::array();
  for (const auto& d : list) {
    items.push_back({{"code", d.Code},
                     {"name", d.Name},
                     {"user", d.User},
                     {"online", d.Online},
                     {"busy", d.Busy},
                     {"since", d.Since}});
  }
  return dump({{"t", "devices"}, {"devices", std::move(items)}});
}

std::string PhaseJSON(std::string_view phase) { return dump({{"t", "phase"}, {"phase", phase}}); }

std::string ErrorJSON(std::string_view kind, std::string_view detail) {
  return dump({{"t", "error"}, {"kind", kind}, {"detail", detail}});
}

// The verification text may come grouped by spaces; they are dropped, so "123 456" reaches the
// page as "123456". Only the space character is removed.
std::string SessionJSON(std::string_view mode, std::string_view verification,
                        std::string_view peer) {
  std::string digits;
  for (char c : verification) {
    if (c != ' ') digits += c;
  }
  return dump({{"t", "session"}, {"mode", mode}, {"verification", digits}, {"peer", peer}});
}

std::string ControlJSON(const input::StateReport& s) {
  return dump({{"t", "control"},
               {"allowed", s.Allowed},
               {"locked", s.Locked},
               {"clipboard", s.Clipboard},
               {"elevated", s.Elevated}});
}

std::string ClipboardJSON(std::string_view text) {
  return dump({{"t", "clipboard"}, {"text", text}});
}

std::string CursorJSON(const input::Cursor& c) {
  return dump({{"t", "cursor"}, {"x", c.X}, {"y", c.Y}, {"visible", c.Visible}});
}

// JSON cannot carry raw bytes, so the pixels go as base64, about a third longer: a 32 by 32 shape
// of 4096 bytes takes some 5460 characters.
std::string PointerJSON(const capture::PointerShape& s) {
  return dump({{"t", "pointer"},
               {"w", s.W},
               {"h", s.H},
               {"hx", s.HotX},
               {"hy", s.HotY},
               {"rgba", core::Base64Encode(s.Pix)}});
}

std::string FileJSON(const transfer::Event& e, std::string_view url) {
  using transfer::Event;
  // Indexed directly by e.Type, so the words must stay in the order of the enum's values, and a
  // new event type needs its word here.
  static constexpr std::string_view kinds[] = {"offered",  "requested", "started",   "refused",
                                               "progress", "done",      "cancelled", "failed"};
  json j = {{"t", "file"},    {"event", kinds[e.Type]}, {"id", e.ID},      {"outgoing", e.Outgoing},
            {"name", e.Name}, {"bytes", e.Bytes},       {"total", e.Total}};
  if (e.Type == Event::kRefused) j["reason"] = transfer::RefusalWord(e.Reason);
  if (e.Type == Event::kRefused || e.Type == Event::kFailed) j["text"] = e.Text;
  if (e.Type == Event::kCancelled) j["by"] = e.ByPeer ? "agent" : "technician";
  if (e.Type == Event::kDone) j["sha256"] = core::HexEncode(e.Hash);
  // Left out when empty, so the page can tell by the member's presence whether there is something
  // to download.
  if (!url.empty()) j["url"] = url;
  return dump(j);
}

std::string ListingJSON(const transfer::ListMsg& m) {
  json j = {{"t", "listing"}, {"id", m.ID}};
  // A refusal carries only its word and text: path, entries and cut are absent, so the page must
  // look for "refused" first.
  if (m.Type == transfer::ListType::kRefused) {
    j["refused"] = transfer::ListRefusalWord(m.Reason);
    j["text"] = m.Text;
    return dump(j);
  }
  const transfer::FolderListing& l = m.List;
  j["path"] = l.Path;
  j["parent"] = l.Parent ? json(*l.Parent) : json(nullptr);
  // The separator the agent's paths use: the page joins the folder's path and a name with it.
  j["sep"] = l.Path.empty() ? std::string() : std::string(1, transfer::PathSeparator(l.Path));
  // Escaped control characters can make a listing several times its wire size: it is cut until
  // it fits well within what the page may have waiting.
  size_t keep = l.Entries.size();
  // Each pass rebuilds the entries from the first keep ones and measures the finished text, since
  // escaping makes its length hard to foresee. If 10000 entries are too long, 5000 are tried, then
  // 2500; what remains is always the start of the list.
  for (;;) {
    json entries = json::array();
    for (size_t i = 0; i < keep; ++i) {
      const auto& e = l.Entries[i];
      json o = {{"name", e.Name}, {"dir", e.Folder}, {"size", e.Size}, {"mtime", e.MTime}};
      if (e.Inexact) o["inexact"] = true;
      entries.push_back(std::move(o));
    }
    j["entries"] = std::move(entries);
    // True if the listing arrived already cut or if entries were dropped here.
    j["cut"] = l.Cut || keep < l.Entries.size();
    std::string out = dump(j);
    // The test for zero ends the loop: halving 0 gives 0 again, so a listing whose other members
    // alone exceed the limit would otherwise repeat forever.
    if (out.size() <= kMaxListingJSON || keep == 0) return out;
    keep /= 2;
  }
}

std::string MonitorsJSON(const input::MonitorList& l) {
  json list = json::array();
  for (const auto& m : l.Monitors) {
    list.push_back({{"index", m.Index},
                    {"name", m.Name},
                    {"x", m.X},
                    {"y", m.Y},
                    {"w", m.W},
                    {"h", m.H},
                    {"primary", m.Primary}});
  }
  return dump({{"t", "monitors"}, {"selected", l.Selected}, {"list", list}});
}

std::string GrantJSON(bool available) { return dump({{"t", "grant"}, {"available", available}}); }

std::string StatsJSON(double fps, double kbps, double lossPct, double rttMs, std::string_view mode,
                      int w, int h) {
  json j = {{"t", "stats"}, {"fps", fps}, {"kbps", kbps}, {"loss", lossPct},
            {"mode", mode}, {"w", w},     {"h", h}};
  // A negative round trip time means there is no measurement; the page gets null rather than a
  // number it might show.
  j["rtt"] = rttMs >= 0 ? json(rttMs) : json(nullptr);
  return dump(j);
}

std::string EndedJSON(std::string_view reason, bool canReturn) {
  return dump({{"t", "ended"}, {"reason", reason}, {"canReturn", canReturn}});
}

// The first match wins, and linking matters only for errors that nothing more specific explains:
// an unlisted end reason gives "link_failed" while linking and "server" before that, whereas
// "expired" stays "expired" in both.
std::string JoinFailureKind(const core::Error& err, bool linking) {
  if (core::Is(err, core::ErrCanceled)) return "cancelled";
  // The other end's key was not the one announced: someone may sit between the ends.
  if (core::Is(err, transport::ErrKeyMismatch) || core::Is(err, transport::ErrUncommittedKey)) {
    return "intercepted";
  }
  if (core::Is(err, ErrProofRefused)) return "rejected";
  if (core::Is(err, core::ErrDeadlineExceeded)) return "expired";
  // A server error is settled here whatever linking says: codes other than these two all become
  // "server".
  if (auto* s = core::As<signal::ServerError>(err)) {
    if (s->Code == "unavailable") return "wrong_code";
    if (s->Code == "rate_limited") return "rate_limited";
    return "server";
  }
  if (auto* e = core::As<signal::EndedError>(err)) {
    if (e->Reason == "rejected") return "rejected";
    if (e->Reason == "expired") return "expired";
    if (e->Reason == "server_stopping") return "server_stopping";
    // Three ways of losing the other end are one case for the page.
    if (e->Reason == "agent_left" || e->Reason == "peer_disconnected" ||
        e->Reason == "ended_by_peer") {
      return "agent_gone";
    }
    return linking ? "link_failed" : "server";
  }
  return linking ? "link_failed" : "server";
}

}  // namespace qd::tech::web
