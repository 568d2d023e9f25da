// Input payloads: the event batch format and its parser, the short agent-to-technician reports
// (cursor, control state, reconnect grant, monitor list) and the monitor selection.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace qd::input {

// Payload kind bytes of the input family.
inline constexpr uint8_t KindInput = '0';
inline constexpr uint8_t KindAck = '1';
inline constexpr uint8_t KindCursor = '2';
inline constexpr uint8_t KindState = '3';
inline constexpr uint8_t KindClipChunk = '4';
inline constexpr uint8_t KindClipAck = '5';
inline constexpr uint8_t KindGrant = '6';
inline constexpr uint8_t KindRevoke = '7';
inline constexpr uint8_t KindMonitors = '8';
inline constexpr uint8_t KindSelectMonitor = '9';
// The technician's proof inside the link, bound to the link's transcript: its first payload
// when it joins an unattended agent or comes back with a reconnect grant.
inline constexpr uint8_t KindLinkProof = 'A';
inline constexpr uint8_t ProofSignature = 1;  // Ed25519 signature of the transcript, 64 bytes
inline constexpr uint8_t ProofGrant = 2;      // proof of the grant's secret, 32 bytes

// Size of the batch header: kind, sequence number, event count.
inline constexpr size_t kBatchHeader = 6;
// Longest text of one text event, in bytes.
inline constexpr size_t kMaxEventText = 200;

using EventType = uint8_t;
inline constexpr EventType EventMove = 1;
inline constexpr EventType EventButton = 2;
inline constexpr EventType EventScroll = 3;
inline constexpr EventType EventKey = 4;
inline constexpr EventType EventText = 5;
inline constexpr EventType EventReleaseAll = 6;

using Button = uint8_t;
inline constexpr Button ButtonLeft = 1;
inline constexpr Button ButtonMiddle = 2;
inline constexpr Button ButtonRight = 3;
inline constexpr Button ButtonBack = 4;
inline constexpr Button ButtonForward = 5;

// One technician event. A parsed event fills only the fields of its type; the others stay zero.
// X and Y are picture coordinates (top-left of the shared area at 0,0, full resolution); DX and
// DY are wheel amounts (positive DY scrolls down, positive DX right).
struct Event {
  EventType Type = 0;
  int X = 0;
  int Y = 0;
  input::Button Button = 0;
  bool Down = false;
  int DX = 0;
  int DY = 0;
  uint16_t HID = 0;
  std::string Text;

  friend bool operator==(const Event&, const Event&) = default;
};

// The input side's copy of one monitor record. X and Y are relative coordinates (desktop
// coordinates minus the virtual desktop's top-left).
struct Monitor {
  int Index = 0;
  std::string Name;
  int X = 0;
  int Y = 0;
  int W = 0;
  int H = 0;
  bool Primary = false;
};

// "input: paquete inválido": a malformed input batch.
extern const core::Error ErrBadPacket;
// "input: paquete de monitores inválido": a monitor selection of the wrong length.
extern const core::Error ErrBadMonitorPacket;

// Parses n event records from the bytes after the batch header. Either all n events or
// ErrBadPacket: a batch is applied whole or not at all. Bytes after the n-th event are ignored.
core::Result<std::vector<Event>> parseEvents(std::span<const uint8_t> data, int n);

// Saturates v into 0..65535.
uint16_t clampU16(int64_t v);

// Cursor report '2': x and y saturated, then the visible flag (always 1).
std::vector<uint8_t> MarshalCursor(int x, int y);
// Control state report '3': allowed, locked, clipboard, elevated, each 0 or 1.
std::vector<uint8_t> MarshalState(bool allowed, bool locked, bool clipboard, bool elevated = false);
// Reconnect grant '6': the secret bytes, then 1 for control or 0 for view only.
std::vector<uint8_t> MarshalGrant(std::span<const uint8_t> secret, bool control);
// Reconnect grant withdrawn '7'.
std::vector<uint8_t> MarshalRevoke();
// Link proof 'A': the method byte, then the proof.
std::vector<uint8_t> MarshalLinkProof(uint8_t method, std::span<const uint8_t> proof);
// Monitor list '8'. selected -1 (the whole desktop) is sent as 0xFF; names are cut to 255 bytes.
// At most 255 entries are listed so that the count byte always matches the entries that follow.
std::vector<uint8_t> MarshalMonitors(std::span<const Monitor> monitors, int selected);

// Monitor selection '9': exactly two bytes, the index read as signed 8-bit. Any other length
// gives index 0 and ErrBadMonitorPacket. The kind byte is not examined.
core::Result<int> ParseSelectMonitor(std::span<const uint8_t> payload);

// The technician's side of the same formats.

// Bytes one event takes in a batch (type byte and body); text counts its bytes as given.
size_t EventSize(const Event& e);
// Input batch '0' with this sequence number and these events (at most 255; texts of at most
// kMaxEventText bytes, coordinates saturated into 16 bits, wheel amounts into signed 16 bits).
std::vector<uint8_t> MarshalBatch(uint32_t seq, std::span<const Event> events);

// Acknowledgement '1': the highest batch applied in order. At least 5 bytes.
core::Result<uint32_t> ParseAck(std::span<const uint8_t> payload);
struct Cursor {
  int X = 0;
  int Y = 0;
  bool Visible = false;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
// Cursor report '2': at least 6 bytes.
core::Result<Cursor> ParseCursor(std::span<const uint8_t> payload);
struct StateReport {
  bool Allowed = false;
  bool Locked = false;
  bool Clipboard = false;
  bool Elevated = false;  // the window in front is an administrator's: the input does not reach it
  friend bool operator==(const StateReport&, const StateReport&) = default;
};
// Control state report '3': at least 4 bytes; any non-zero flag byte counts as set. The elevated
// byte is absent from older agents' reports: not elevated.
core::Result<StateReport> ParseState(std::span<const uint8_t> payload);
struct Grant {
  std::vector<uint8_t> Secret;  // 16 bytes
  bool Control = false;
};
// Reconnect grant '6': exactly 16 secret bytes and the control byte.
core::Result<Grant> ParseGrant(std::span<const uint8_t> payload);
struct LinkProof {
  uint8_t Method = 0;
  std::vector<uint8_t> Proof;
};
// Link proof 'A': a known method with a proof of exactly its length.
core::Result<LinkProof> ParseLinkProof(std::span<const uint8_t> payload);
struct MonitorList {
  int Selected = 0;  // −1: the whole desktop
  std::vector<Monitor> Monitors;
};
// Monitor list '8'; a list whose entries do not fit the payload is refused whole. Names that are
// not valid UTF-8 (a cut may split a character) keep their longest valid prefix.
core::Result<MonitorList> ParseMonitors(std::span<const uint8_t> payload);
// Monitor selection '9' of index (−1 … 127).
std::vector<uint8_t> MarshalSelectMonitor(int index);

// Kind predicates of the session's dispatcher; all false for an empty payload.
bool IsInput(std::span<const uint8_t> payload);          // '0' to '3'
bool IsClip(std::span<const uint8_t> payload);           // '4' or '5'
bool IsSelectMonitor(std::span<const uint8_t> payload);  // '9'

}  // namespace qd::input
