// Every kind byte that opens a payload inside the peer link, and the one limit on a payload's
// size. The agent's dispatcher and the console's router both route by these values.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qd::core {

// Largest payload one sealed packet carries, in bytes.
inline constexpr size_t kMaxPayload = 1200;

namespace kinds {

// Input family (ASCII digits), both directions.
inline constexpr uint8_t Input = '0';          // technician → agent: event batch
inline constexpr uint8_t InputAck = '1';       // agent → technician
inline constexpr uint8_t Cursor = '2';         // agent → technician: pointer position
inline constexpr uint8_t State = '3';          // agent → technician: control state
inline constexpr uint8_t ClipChunk = '4';      // both ways
inline constexpr uint8_t ClipAck = '5';        // both ways
inline constexpr uint8_t Grant = '6';          // agent → technician: reconnect grant
inline constexpr uint8_t Revoke = '7';         // agent → technician
inline constexpr uint8_t Monitors = '8';       // agent → technician
inline constexpr uint8_t SelectMonitor = '9';  // technician → agent
inline constexpr uint8_t LinkProof = 'A';      // technician → agent, first payload
inline constexpr uint8_t Capabilities = 'C';   // both ways, at the start of a session

// File transfer (the "files" channel): two reliable channels, both ways.
inline constexpr uint8_t FileChunk = 'F';      // control messages: chunk
inline constexpr uint8_t FileAck = 'G';        // control messages: acknowledgement
inline constexpr uint8_t FileDataChunk = 'H';  // the file's bytes: chunk
inline constexpr uint8_t FileDataAck = 'I';    // the file's bytes: acknowledgement

// Folder listing channel (reliable, both ways): requests and listings.
inline constexpr uint8_t ListChunk = 'L';
inline constexpr uint8_t ListAck = 'M';

// Pointer shape channel (reliable): agent → technician chunks, technician → agent acks.
inline constexpr uint8_t PointerChunk = 'P';
inline constexpr uint8_t PointerAck = 'Q';

// Video family.
inline constexpr uint8_t TileFragment = 0x10;     // agent → technician
inline constexpr uint8_t FrameEnd = 0x11;         // agent → technician
inline constexpr uint8_t Feedback = 0x20;         // technician → agent
inline constexpr uint8_t KeyFrameRequest = 0x21;  // technician → agent
inline constexpr uint8_t TileRequest = 0x22;      // technician → agent

// Every kind above, for the checks that no two share a value.
inline constexpr uint8_t All[] = {
    Input,         InputAck,    Cursor,          State,      ClipChunk,    ClipAck,    Grant,
    Revoke,        Monitors,    SelectMonitor,   LinkProof,  Capabilities, FileChunk,  FileAck,
    FileDataChunk, FileDataAck, ListChunk,       ListAck,    PointerChunk, PointerAck, TileFragment,
    FrameEnd,      Feedback,    KeyFrameRequest, TileRequest};

// Link probes: payloads that open with these ASCII words.
inline constexpr char Ping[] = "ping";
inline constexpr char Pong[] = "pong";

}  // namespace kinds
}  // namespace qd::core
