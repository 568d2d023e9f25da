// The messages between the console and its page over the WebSocket: the page's commands (JSON
// text), the console's reports (JSON text) and the picture (binary: tiles and frame ends, in
// big-endian like the rest of the wire).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture/pointer.h"
#include "core/error.h"
#include "input/proto.h"
#include "protocol/protocol.h"
#include "tech/session.h"
#include "transfer/files.h"
#include "transfer/listing.h"
#include "video/receiver.h"

namespace qd::tech::web {

// Binary message kinds.
inline constexpr uint8_t kMsgTile = 1;
inline constexpr uint8_t kMsgFrameEnd = 2;
// Bytes before a tile's JPEG: kind, u32 frame, u16 picture width and height, u16 x, y, w, h of
// the region, u8 scale.
inline constexpr size_t kTileHead = 1 + 4 + 2 * 6 + 1;

std::vector<uint8_t> TileMessage(const video::TileJPEG& t);
// kind, u32 frame, u8 complete, f64 capture time in milliseconds since the epoch.
std::vector<uint8_t> FrameEndMessage(uint32_t seq, int64_t capturedMicros, bool complete);

// One command of the page. Verb is the "t" member; the other members as the verb needs them.
struct PageCommand {
  std::string Verb;  // join, cancel, return, end, move, button, wheel, key, type, clip, monitor,
                     // keyframe, devices, upload, upload_end, fetch, file_cancel, list
  std::string Code, Name, Text, Key;  // upload: Name; fetch, list: Text, the path asked for
  uint64_t Size = 0;                  // upload: the bytes that follow
  input::Button Button = input::ButtonLeft;
  bool Down = false;
  int X = 0, Y = 0;  // move: picture pixels; wheel: steps; monitor: X is the index
};

// Parses and checks one message of the page: unknown verbs, missing or mistyped members, key
// names outside the key table, coordinates outside 0…65535, wheel steps beyond ±100 and upload
// sizes that are not whole numbers within the transfer's size limit are errors that name the
// problem.
core::Result<PageCommand> ParsePageCommand(std::string_view json);

// Reports to the page, one JSON object each ("t" names it).
std::string HelloJSON(std::string_view name, std::string_view code, bool unattended, bool grant);
std::string PhaseJSON(std::string_view phase);  // idle, connecting, waiting, linking
std::string ErrorJSON(std::string_view kind, std::string_view detail);
std::string SessionJSON(std::string_view mode, std::string_view verification,
                        std::string_view peer);
std::string ControlJSON(const input::StateReport& s);
std::string ClipboardJSON(std::string_view text);
std::string CursorJSON(const input::Cursor& c);
// The pointer's shape: w, h, hotspot hx, hy and "rgba", its straight RGBA pixels in base64.
std::string PointerJSON(const capture::PointerShape& s);
// A file transfer's news: "file" with event (offered, requested, started, refused, progress,
// done, cancelled, failed), id, outgoing, name, bytes, total, and as the event has them reason
// (person, too_large, no_space, busy, not_found, other), text, by ("agent" or "technician"),
// sha256 and url (a received file's one-time download address, relative to the page).
std::string FileJSON(const transfer::Event& e, std::string_view url = {});
// The agent's answer to a folder listing request: "listing" with id and either refused (person,
// unreadable, not_folder, other) and text, or path, parent (null at the top), sep (the separator
// that joins path and a name into the path of an entry, "" for the starting places, whose names
// are whole paths), cut and entries, each with name, dir, size, mtime, and inexact: true for a
// name the agent could not give exactly (no path is built from it). At most kMaxListingJSON
// bytes: entries beyond are left out as cut.
inline constexpr size_t kMaxListingJSON = 2u << 20;
std::string ListingJSON(const transfer::ListMsg& m);
std::string MonitorsJSON(const input::MonitorList& l);
std::string GrantJSON(bool available);
std::string StatsJSON(double fps, double kbps, double lossPct, double rttMs, std::string_view mode,
                      int w, int h);
std::string EndedJSON(std::string_view reason, bool canReturn);
// The technician's computers: code, name, user, online and since (Unix seconds) of each; texts
// are the server's, passed on with invalid UTF-8 replaced (the page shows them as text only).
std::string DevicesJSON(const std::vector<protocol::DeviceInfo>& list);

// The kind of a failed join, as the page explains it: wrong_code, rate_limited, rejected (also
// an unattended agent refusing the proof inside the link), expired, agent_gone, link_failed,
// intercepted (the other end's key was not the one announced), server (unreachable or
// refusing), server_stopping (the instance is stopping: the same code works again in a moment),
// cancelled.
std::string JoinFailureKind(const core::Error& err, bool linking);

}  // namespace qd::tech::web
