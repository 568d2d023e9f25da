// JSON form of the signalling records on nlohmann/json: ordered writing with omission of empty
// members, and tolerant, case-insensitive, non-throwing reading.
#include "protocol/protocol.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "protocol/raw_json.h"

namespace qd::protocol {
namespace {

using Json = nlohmann::ordered_json;

// Converts signalling records to JSON text and back. Reading goes through parseJson, then members
// walks the object and hands each lower-cased name to a reader that fills one field; unknown names
// are skipped and the first error ends the walk. Writing fills an ordered Json object that dump
// turns into text. The "data" member of Message goes around the library in both directions and
// travels as raw bytes. guarded encloses the writer of Message and the parsers, so that exceptions
// become error values there.
const core::Error errBadJSON("protocol: JSON no válido");

core::Result<Json> parseJson(std::string_view text) {
  // Nesting is bounded before the parser sees the text.
  if (!core::JSONDepthWithin(text, kMaxDepth))
    return core::Fail(core::Error("protocol: JSON demasiado anidado"));
  // With exceptions off, malformed text comes back as a discarded value instead of a throw.
  Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return core::Fail(errBadJSON);
  return j;
}

// Invalid UTF-8 in a string is written as the replacement character. The library's default would
// throw, and the Marshal overloads for signals run outside guarded.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Only ASCII letters change, whatever the locale, so the bytes of UTF-8 names stay intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether a member name, as written between its quotes, reads "data" in any ASCII case.
bool isDataName(std::string_view raw) {
  std::string name(raw);
  if (raw.find('\\') != std::string_view::npos) {
    Json decoded = Json::parse("\"" + name + "\"", nullptr, /*allow_exceptions=*/false);
    // A name that cannot be decoded gives a discarded value, which is not a string either.
    if (!decoded.is_string()) return false;
    name = decoded.get<std::string>();
  }
  return lower(name) == "data";
}

core::Error typeError(std::string_view key) {
  return core::Errorf("protocol: tipo incorrecto en \"{}\"", key);
}

// Field readers: null leaves the field as it is; a value of another type is an error.
core::Status read(const Json& v, std::string_view key, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return core::Fail(typeError(key));
  *out = v.get_ref<const std::string&>();
  return {};
}

core::Status read(const Json& v, std::string_view key, bool* out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return core::Fail(typeError(key));
  *out = v.get<bool>();
  return {};
}

template <class Int>
core::Status readInt(const Json& v, std::string_view key, Int* out) {
  if (v.is_null()) return {};
  // The parser stores non-negative integers as unsigned and negative ones as signed, so each needs
  // its own range check. A number with a fraction or exponent, even 3.0, matches neither branch
  // and is a type error.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // The comparison is made in uint64_t, before any narrowing: with a 32-bit signed Int,
    // 2147483648 is refused instead of wrapping to a negative value.
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
      return core::Fail(typeError(key));
    *out = static_cast<Int>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
      return core::Fail(typeError(key));
    }
    *out = static_cast<Int>(i);
    return {};
  }
  return core::Fail(typeError(key));
}

core::Status read(const Json& v, std::string_view key, std::vector<std::string>* out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return core::Fail(typeError(key));
  // The list is built aside, so an element of the wrong type leaves the caller's field untouched.
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_string()) return core::Fail(typeError(key));
    list.push_back(e.get_ref<const std::string&>());
  }
  *out = std::move(list);
  return {};
}

// Calls each(lowerKey, value) for every member of an object, stopping at the first error.
template <class F>
core::Status members(const Json& obj, std::string_view what, F&& each) {
  if (!obj.is_object()) return core::Fail(core::Errorf("protocol: {} no es un objeto JSON", what));
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Members come in the order of the text. "Code" and "code" both reach the same field, so the
    // later one wins unless it is null.
    if (auto st = each(lower(it.key()), it.value()); !st) return st;
  }
  return {};
}

core::Status readErrorInfo(const Json& v, ErrorInfo* out) {
  return members(v, "error", [&](const std::string& k, const Json& val) -> core::Status {
    if (k == "code") return read(val, k, &out->Code);
    if (k == "message") return read(val, k, &out->Message);
    return {};
  });
}

core::Status readRelay(const Json& v, RelayInfo* out) {
  // A null relay leaves the fields as they are, whereas readSession has no such case and its
  // caller must sort out null first.
  if (v.is_null()) return {};
  return members(v, "relay", [&](const std::string& k, const Json& val) -> core::Status {
    if (k == "addr") return read(val, k, &out->Addr);
    if (k == "token") return read(val, k, &out->Token);
    if (k == "url") return read(val, k, &out->URL);
    return {};
  });
}

core::Status readSession(const Json& v, SessionInfo* out) {
  return members(v, "session", [&](const std::string& k, const Json& val) -> core::Status {
    if (k == "session_id") return read(val, k, &out->SessionID);
    if (k == "role") return read(val, k, &out->Role);
    if (k == "peer_name") return read(val, k, &out->PeerName);
    if (k == "punch_key") return read(val, k, &out->PunchKey);
    if (k == "stun_servers") return read(val, k, &out->STUNServers);
    if (k == "relay") return readRelay(val, &out->Relay);
    return {};
  });
}

core::Status readDevice(const Json& v, DeviceInfo* out) {
  return members(v, "device", [&](const std::string& k, const Json& val) -> core::Status {
    if (k == "code") return read(val, k, &out->Code);
    if (k == "name") return read(val, k, &out->Name);
    if (k == "os") return read(val, k, &out->OS);
    if (k == "ip") return read(val, k, &out->IP);
    if (k == "since") return readInt(val, k, &out->Since);
    if (k == "busy") return read(val, k, &out->Busy);
    if (k == "user") return read(val, k, &out->User);
    if (k == "online") return read(val, k, &out->Online);
    return {};
  });
}

core::Status readDevices(const Json& v, std::vector<DeviceInfo>* out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return core::Fail(typeError("devices"));
  std::vector<DeviceInfo> list(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    // A null element is an error here, since members accepts only objects; the caller's list is
    // replaced only after all devices have been read.
    if (auto st = readDevice(v[i], &list[i]); !st) return st;
  }
  *out = std::move(list);
  return {};
}

Json listOrNull(const std::vector<std::string>& list) {
  // An empty list is written as null, not as []. The string list reader leaves the field alone on
  // null, so the list is still empty after a round trip.
  if (list.empty()) return nullptr;
  return Json(list);
}

Json sessionJson(const SessionInfo& s) {
  Json j = Json::object();
  j["session_id"] = s.SessionID;
  j["role"] = s.Role;
  j["peer_name"] = s.PeerName;
  j["punch_key"] = s.PunchKey;
  j["stun_servers"] = listOrNull(s.STUNServers);
  // The library takes a brace list of pairs that start with a string as an object. Address and
  // token are written even when empty, the URL only when set.
  j["relay"] = Json{{"addr", s.Relay.Addr}, {"token", s.Relay.Token}};
  if (!s.Relay.URL.empty()) j["relay"]["url"] = s.Relay.URL;
  return j;
}

Json deviceJson(const DeviceInfo& d) {
  Json j = Json::object();
  j["code"] = d.Code;
  j["name"] = d.Name;
  if (!d.OS.empty()) j["os"] = d.OS;
  if (!d.IP.empty()) j["ip"] = d.IP;
  // since is written even when 0, like code and name; the other members appear only when they hold
  // something.
  j["since"] = d.Since;
  if (d.Busy) j["busy"] = true;
  if (!d.User.empty()) j["user"] = d.User;
  if (d.Online) j["online"] = true;
  return j;
}

// f must return a type that can be built from core::Fail, as the handler returns the exception's
// text that way.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  // The library signals allocation failure and a few internal faults by exceptions; they stop
  // here so that callers only ever see error values.
  try {
    return f();
  } catch (const std::exception& e) {
    return core::Fail(core::Errorf("protocol: {}", e.what()));
  }
}

}  // namespace

core::Result<std::string> Marshal(const Message& m) {
  return guarded([&]() -> core::Result<std::string> {
    Json j = Json::object();
    j["type"] = m.Type;
    // Leaving out an empty string loses nothing: the reader does not touch fields whose member is
    // absent.
    auto str = [&](const char* key, const std::string& v) {
      if (!v.empty()) j[key] = v;
    };
    if (m.Version != 0) j["version"] = m.Version;
    str("name", m.Name);
    str("code", m.Code);
    str("session_id", m.SessionID);
    if (m.ExpiresAt != 0) j["expires_at"] = m.ExpiresAt;
    str("reclaim", m.Reclaim);
    str("auth", m.Auth);
    if (m.Unattended) j["unattended"] = true;
    str("tech_key", m.TechKey);
    str("os", m.OS);
    str("sig", m.Sig);
    if (!m.Devices.empty()) {
      Json list = Json::array();
      for (const DeviceInfo& d : m.Devices) list.push_back(deviceJson(d));
      j["devices"] = std::move(list);
    }
    str("user", m.User);
    str("challenge", m.Challenge);
    if (m.Verified) j["verified"] = true;
    str("peer_name", m.PeerName);
    str("peer_addr", m.PeerAddr);
    str("reason", m.Reason);
    if (m.Error) j["error"] = Json{{"code", m.Error->Code}, {"message", m.Error->Message}};
    if (m.Session) j["session"] = sessionJson(*m.Session);
    std::string out = dump(j);
    if (!m.Data.empty()) {
      // The peer's JSON goes out as the bytes it came in, after every other member.
      if (!validJSON(m.Data, kMaxDepth)) {
        return core::Fail(core::Wrap(errBadJSON, "protocol: \"data\""));
      }
      // Removes the closing brace to append one more member: {"type":"a"} with data [1] becomes
      // {"type":"a","data":[1]}. The comma is right in every case because "type" is always
      // written.
      out.pop_back();
      out += ",\"data\":";
      out += m.Data;
      out += '}';
    }
    return out;
  });
}

std::string Marshal(const Commit& c) {
  Json j = Json::object();
  j["kind"] = c.Kind;
  j["hash"] = c.Hash;
  return dump(j);
}

std::string Marshal(const Candidates& c) {
  Json j = Json::object();
  j["kind"] = c.Kind;
  j["nat"] = c.NAT;
  // Goes out as null when there are no candidates, which ParseCandidates reads back as an empty
  // list.
  j["candidates"] = listOrNull(c.Candidates);
  j["pub"] = c.Pub;
  return dump(j);
}

std::string Marshal(const punchResult& p) {
  Json j = Json::object();
  j["kind"] = p.Kind;
  // Written even when false, unlike the flags of Message, which are left out.
  j["ok"] = p.OK;
  return dump(j);
}

std::string Marshal(const relayPath& p) {
  Json j = Json::object();
  j["kind"] = p.Kind;
  j["udp"] = p.UDP;
  return dump(j);
}

core::Result<Message> ParseMessage(std::string_view text) {
  return guarded([&]() -> core::Result<Message> {
    // "data" is kept as the bytes received: the library would round numbers beyond 64 bits and
    // refuse ones beyond a double, so it reads the rest with each "data" value made null.
    std::optional<std::string_view> data;
    std::string rest;
    bool scanned = false;
    // The depth is checked before scanObject as well; text nested too deeply skips the scan and
    // gets its error from parseJson.
    if (core::JSONDepthWithin(text, kMaxDepth)) {
      if (auto raw = scanObject(text, kMaxDepth)) {
        scanned = true;
        size_t from = 0;
        // Copies the text into rest with each data value replaced: {"data":[1],"os":"x"} becomes
        // {"data":null,"os":"x"} while data views [1]. from marks the end of the last value
        // replaced. With several data members all are made null and the last one is kept.
        for (const rawMember& r : *raw) {
          if (!isDataName(r.name)) continue;
          // This is a view into the caller's text; the bytes are copied into the message only once
          // everything else has been read.
          data = text.substr(r.begin, r.end - r.begin);
          rest.append(text.substr(from, r.begin - from)).append("null");
          from = r.end;
        }
        if (data) rest.append(text.substr(from));
      }
    }
    // Without a data member rest stays empty and the original text is parsed.
    auto j = parseJson(data ? std::string_view(rest) : text);
    if (!j) return core::Fail(j.error());
    // An object that only the library accepts could hold a data value that was never captured.
    // Valid JSON that is not an object goes on to members, which reports it in its own words.
    if (!scanned && j->is_object()) return core::Fail(errBadJSON);  // the readers disagree
    Message m;
    // There is no branch for "data": its null placeholder is ignored like an unknown name, and the
    // value is set after the walk.
    auto st = members(*j, "el mensaje", [&](const std::string& k, const Json& v) -> core::Status {
      if (k == "type") return read(v, k, &m.Type);
      if (k == "version") return readInt(v, k, &m.Version);
      if (k == "name") return read(v, k, &m.Name);
      if (k == "code") return read(v, k, &m.Code);
      if (k == "session_id") return read(v, k, &m.SessionID);
      if (k == "expires_at") return readInt(v, k, &m.ExpiresAt);
      if (k == "reclaim") return read(v, k, &m.Reclaim);
      if (k == "auth") return read(v, k, &m.Auth);
      if (k == "unattended") return read(v, k, &m.Unattended);
      if (k == "tech_key") return read(v, k, &m.TechKey);
      if (k == "os") return read(v, k, &m.OS);
      if (k == "sig") return read(v, k, &m.Sig);
      if (k == "devices") return readDevices(v, &m.Devices);
      if (k == "user") return read(v, k, &m.User);
      if (k == "challenge") return read(v, k, &m.Challenge);
      if (k == "verified") return read(v, k, &m.Verified);
      if (k == "peer_name") return read(v, k, &m.PeerName);
      if (k == "peer_addr") return read(v, k, &m.PeerAddr);
      if (k == "reason") return read(v, k, &m.Reason);
      if (k == "error") {
        // Null means absent, so Error stays unset instead of becoming an empty ErrorInfo.
        if (v.is_null()) return {};
        ErrorInfo e;
        if (auto s = readErrorInfo(v, &e); !s) return s;
        m.Error = std::move(e);
        return {};
      }
      if (k == "session") {
        if (v.is_null()) return {};
        // Filled aside and moved in only when complete, so m.Session is set by a fully read object
        // alone.
        SessionInfo s;
        if (auto r = readSession(v, &s); !r) return r;
        m.Session = std::move(s);
        return {};
      }
      return {};
    });
    if (!st) return core::Fail(st.error());
    // A null "data" is kept as the JSON text null: it is a value the peer sent.
    if (data) m.Data = std::string(*data);
    return m;
  });
}

namespace {

// A signal payload: its "kind" and the members field() knows; others are ignored.
template <class T, class Field>
core::Result<T> parseSignal(std::string_view text, Field field) {
  return guarded([&]() -> core::Result<T> {
    auto j = parseJson(text);
    if (!j) return core::Fail(j.error());
    T out;
    // Without this, text that has no "kind" would report whatever Kind a new T starts with; now it
    // reports an empty one.
    out.Kind.clear();
    auto st = members(*j, "la señal", [&](const std::string& k, const Json& v) -> core::Status {
      if (k == "kind") return read(v, k, &out.Kind);
      return field(out, k, v);
    });
    if (!st) return core::Fail(st.error());
    return out;
  });
}

}  // namespace

// Kind is returned as read and not compared with an expected value, here as in the other signal
// parsers, so the caller has to look at it.
core::Result<Commit> ParseCommit(std::string_view text) {
  return parseSignal<Commit>(text,
                             [](Commit& c, const std::string& k, const Json& v) -> core::Status {
                               if (k == "hash") return read(v, k, &c.Hash);
                               return {};
                             });
}

core::Result<Candidates> ParseCandidates(std::string_view text) {
  return parseSignal<Candidates>(
      text, [](Candidates& c, const std::string& k, const Json& v) -> core::Status {
        if (k == "nat") return read(v, k, &c.NAT);
        if (k == "candidates") return read(v, k, &c.Candidates);
        if (k == "pub") return read(v, k, &c.Pub);
        return {};
      });
}

core::Result<punchResult> ParsePunchResult(std::string_view text) {
  return parseSignal<punchResult>(
      text, [](punchResult& p, const std::string& k, const Json& v) -> core::Status {
        if (k == "ok") return read(v, k, &p.OK);
        return {};
      });
}

core::Result<relayPath> ParseRelayPath(std::string_view text) {
  return parseSignal<relayPath>(
      text, [](relayPath& p, const std::string& k, const Json& v) -> core::Status {
        if (k == "udp") return read(v, k, &p.UDP);
        return {};
      });
}

// Reads the kind alone, which lets a caller choose the parser for the full payload. The text must
// still be a valid JSON object; a missing or null kind gives an empty string, not an error.
core::Result<std::string> ParseKind(std::string_view text) {
  return guarded([&]() -> core::Result<std::string> {
    auto j = parseJson(text);
    if (!j) return core::Fail(j.error());
    std::string kind;
    auto st = members(*j, "la señal", [&](const std::string& k, const Json& v) -> core::Status {
      if (k == "kind") return read(v, k, &kind);
      return {};
    });
    if (!st) return core::Fail(st.error());
    return kind;
  });
}

std::string FormatCode(std::string_view code) {
  // Counts bytes and does not check for digits: 123456789 becomes 123 456 789, and a code of
  // another length is returned unchanged.
  if (code.size() != 9) return std::string(code);
  return fmt::format("{} {} {}", code.substr(0, 3), code.substr(3, 3), code.substr(6, 3));
}

}  // namespace qd::protocol
