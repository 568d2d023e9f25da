// The messages of a file transfer as they travel over the session's two reliable channels: the
// control channel (offers, requests, answers, cancellation, the receiver's verdict) and the data
// channel (the file's bytes at their offsets, then its SHA-256). Every field from the peer is
// bounded here, before any other code sees it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"

namespace qd::transfer {

// Bounds of the fields a peer sends.
inline constexpr size_t kMaxWireName = 1024;  // bytes of an offered name
inline constexpr size_t kMaxWirePath = 4096;  // bytes of a requested path
inline constexpr size_t kMaxWireText = 512;   // bytes of a refusal's or failure's text
inline constexpr size_t kDataBlock = 131072;  // file bytes in one data message, at most
inline constexpr uint64_t kMaxWireSize = uint64_t{1} << 52;  // a size or offset beyond is refused

enum class MsgType : uint8_t {
  kOffer = 'O',     // control: id, size, name — "here is a file, do you want it?"
  kFetch = 'Q',     // control: id, path — the technician asks for the agent's file
  kAccept = 'A',    // control: id
  kRefuse = 'R',    // control: id, reason, text
  kCancel = 'X',    // control: id — either end stops the transfer
  kReceived = 'K',  // control: id, name — the receiver kept the file under that name
  kFailed = 'E',    // control: id, text — the receiver threw the file away
  kData = 'D',      // data: id, offset, bytes
  kEnd = 'Z',       // data: id, SHA-256 of the whole file
};

// Why an offer or a request was refused.
enum class Refusal : uint8_t {
  kPerson = 1,    // the person said no
  kTooLarge = 2,  // over the receiver's size limit
  kNoSpace = 3,   // not enough free space at the receiver
  kBusy = 4,      // another transfer is running
  kNotFound = 5,  // the requested file cannot be read
  kOther = 6,     // anything else (the text says what)
};

// The refusal as one word for the technician's reports: person, too_large, no_space, busy,
// not_found, other.
std::string_view RefusalWord(Refusal r);

struct Msg {
  MsgType Type = MsgType::kCancel;
  uint32_t ID = 0;    // never 0 on the wire
  uint64_t Size = 0;  // offer: the file's size; data: the offset of Data
  std::string Text;   // offer, received: the name; fetch: the path; refuse, failed: the text
  Refusal Reason = Refusal::kOther;
  std::vector<uint8_t> Data;
  std::array<uint8_t, 32> Digest{};
};

std::string Marshal(const Msg& m);

// The message in one delivered message, or nothing when it is malformed: an unknown type, id 0,
// a field over its bound, a refusal reason outside the list, bytes missing or left over.
std::optional<Msg> Parse(std::span<const uint8_t> bytes);

// A text field: its length (u16) and bytes. GetText fails (nothing) past the end or over bound.
void PutText(core::ByteWriter& w, std::string_view s);
std::optional<std::string> GetText(core::ByteReader& r, size_t bound);

// Whether the type travels on the data channel.
bool OnDataChannel(MsgType t);

}  // namespace qd::transfer
