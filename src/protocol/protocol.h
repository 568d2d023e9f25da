// The signalling records exchanged between agent, server and technician console, their JSON
// form, and the presentation of support codes. Portable; no exceptions leave this module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qd::protocol {

// Message types.
inline constexpr std::string_view kWelcome = "welcome";
inline constexpr std::string_view kRegisterClient = "register_client";
inline constexpr std::string_view kSessionCreated = "session_created";
inline constexpr std::string_view kJoinRequest = "join_request";
inline constexpr std::string_view kJoinCancelled = "join_cancelled";
inline constexpr std::string_view kApprove = "approve";
inline constexpr std::string_view kReject = "reject";
inline constexpr std::string_view kSessionStarted = "session_started";
inline constexpr std::string_view kSignal = "signal";
inline constexpr std::string_view kEnd = "end";
inline constexpr std::string_view kSessionEnded = "session_ended";
inline constexpr std::string_view kError = "error";

// The protocol version carried by "welcome" and "register_client".
inline constexpr int kVersion = 1;

// Nesting deeper than this is refused on reading, so that hostile input cannot exhaust the
// stack of any later recursive walk over a parsed value.
inline constexpr int kMaxDepth = 64;

// JSON form: {"code", "message"}, both always written.
struct ErrorInfo {
  std::string Code{};
  std::string Message{};
  friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

// JSON form: {"addr", "token"}, both always written, and "url" when set. An empty Addr means no
// relay. URL is where the relay over TLS is, when not on the signalling server's own address.
struct RelayInfo {
  std::string Addr{};
  std::string Token{};
  std::string URL{};
  friend bool operator==(const RelayInfo&, const RelayInfo&) = default;
};

// Parameters of a started session; every member is always written. An empty STUNServers is
// written as null.
struct SessionInfo {
  std::string SessionID{};                 // "session_id"
  std::string Role{};                      // "role": "client" or "operator"
  std::string PeerName{};                  // "peer_name"
  std::string PunchKey{};                  // "punch_key", hexadecimal
  std::vector<std::string> STUNServers{};  // "stun_servers"
  RelayInfo Relay{};                       // "relay"
  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};

// One entry of "devices". OS, IP, Busy, User and Online are omitted when empty; Since is always
// written.
struct DeviceInfo {
  std::string Code{};
  std::string Name{};
  std::string OS{};
  std::string IP{};
  int64_t Since = 0;  // Unix seconds: when the computer was last seen (now while online)
  bool Busy = false;
  std::string User{};   // "user": the person's user name on it
  bool Online = false;  // "online"

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

// The envelope of every signalling message. Members are written in field order; every field
// but Type is omitted when empty. Data holds raw JSON text (empty: absent): the bytes of the
// value as received, embedded as written, not as a string.
struct Message {
  std::string Type{};                    // "type"
  int Version = 0;                       // "version"
  std::string Name{};                    // "name"
  std::string Code{};                    // "code"
  std::string SessionID{};               // "session_id"
  int64_t ExpiresAt = 0;                 // "expires_at", Unix seconds
  std::string Reclaim{};                 // "reclaim"
  std::string Auth{};                    // "auth"
  bool Unattended = false;               // "unattended"
  std::string TechKey{};                 // "tech_key"
  std::string OS{};                      // "os"
  std::string Sig{};                     // "sig"
  std::vector<DeviceInfo> Devices{};     // "devices"
  std::string User{};                    // "user"
  std::string Challenge{};               // "challenge", hexadecimal
  bool Verified = false;                 // "verified"
  std::string PeerName{};                // "peer_name"
  std::string PeerAddr{};                // "peer_addr"
  std::string Reason{};                  // "reason"
  std::optional<ErrorInfo> Error{};      // "error"
  std::optional<SessionInfo> Session{};  // "session"
  std::string Data{};                    // "data", raw JSON
  friend bool operator==(const Message&, const Message&) = default;
};

// The first signal payload of an end: its commitment to the X25519 public key that its
// "candidates" will carry, sent before it has seen the other end's key. Both members always
// written.
struct Commit {
  std::string Kind = "commit";
  std::string Hash{};  // "hash", base64 of the 32-byte commitment
  friend bool operator==(const Commit&, const Commit&) = default;
};

// The signal payload with an end's endpoints, NAT class and X25519 public key. Every member is
// always written; an empty Candidates list is written as null.
struct Candidates {
  std::string Kind = "candidates";
  std::string NAT{};  // "nat": "cone", "symmetric" or "unknown"
  std::vector<std::string> Candidates{};
  std::string Pub{};  // "pub", base64 of 32 bytes
  friend bool operator==(const struct Candidates&, const struct Candidates&) = default;
};

// The signal payload that reports the outcome of hole punching; both members always written.
struct punchResult {
  std::string Kind = "punch_result";
  bool OK = false;  // "ok"
  friend bool operator==(const punchResult&, const punchResult&) = default;
};

// The signal payload by which both ends agree on the relay path, sent once direct punching has
// failed: whether this end's bind at the UDP relay was accepted. An end whose bind was not
// reaches the relay over TLS instead.
struct relayPath {
  std::string Kind = "relay_path";
  bool UDP = false;  // "udp"
  friend bool operator==(const relayPath&, const relayPath&) = default;
};

// JSON text of a record. Invalid UTF-8 in strings is replaced by U+FFFD. A Message whose Data
// is not valid JSON (or nests deeper than kMaxDepth) is an error and nothing is produced.
core::Result<std::string> Marshal(const Message& m);
std::string Marshal(const Commit& c);
std::string Marshal(const Candidates& c);
std::string Marshal(const punchResult& p);
std::string Marshal(const relayPath& p);

// Readers: member names match without regard to ASCII letter case, unknown members are
// ignored, a missing or null member leaves the field empty. Text that is not a JSON object,
// nests deeper than kMaxDepth, or has a member of the wrong type is an error.
core::Result<Message> ParseMessage(std::string_view text);
core::Result<Commit> ParseCommit(std::string_view text);
core::Result<Candidates> ParseCandidates(std::string_view text);
core::Result<punchResult> ParsePunchResult(std::string_view text);
core::Result<relayPath> ParseRelayPath(std::string_view text);
// The "kind" of a signal payload (empty when it has none).
core::Result<std::string> ParseKind(std::string_view text);

// A code of exactly 9 bytes as three groups of three separated by spaces; any other code is
// returned unchanged.
std::string FormatCode(std::string_view code);

}  // namespace qd::protocol
