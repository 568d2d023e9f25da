// A folder listing the technician asks the agent for, to pick a file to fetch: the messages of the
// listing channel with their bounded decoding, and the reading of a folder (or of the starting
// places) into a listing that always fits one message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qd::transfer {

inline constexpr size_t kMaxListEntries = 5000;      // entries in one listing, at most
inline constexpr size_t kMaxListMessage = 1u << 20;  // bytes of one listing message
inline constexpr size_t kMaxListPath = 4096;         // bytes of a folder's path
inline constexpr size_t kMaxListName = 1024;         // bytes of an entry's name

extern const core::Error ErrUnreadable;  // "carpeta: no existe o no se puede leer"
extern const core::Error ErrNotFolder;   // "carpeta: no es una carpeta"

enum class ListType : uint8_t {
  kRequest = 'L',  // id, path (empty: the starting places)
  kFolder = 'D',   // id, the listing
  kRefused = 'R',  // id, reason, text
};

// Why a listing was not given.
enum class ListRefusal : uint8_t {
  kPerson = 1,      // the person said no (for the rest of the session)
  kUnreadable = 2,  // the folder does not exist or cannot be read
  kNotFolder = 3,   // the path names something that is not a folder
  kOther = 4,       // anything else (the text says what)
};

// The refusal as one word for the technician's reports: person, unreadable, not_folder, other.
std::string_view ListRefusalWord(ListRefusal r);

struct ListEntry {
  std::string Name;  // UTF-8; in the starting places, the place's whole path
  bool Folder = false;
  // The system's name is not valid UTF-8 (Linux): Name shows it with U+FFFD, and a path built
  // from it would name another file, so the console does not offer to fetch or enter it.
  bool Inexact = false;
  uint64_t Size = 0;  // bytes (files)
  int64_t MTime = 0;  // last change, seconds since 1970-01-01 UTC
};

struct FolderListing {
  std::string Path;                   // absolute, UTF-8; empty for the starting places
  std::optional<std::string> Parent;  // "" for the starting places; none at the top
  std::vector<ListEntry> Entries;     // folders first, then files, each group by name
  bool Cut = false;                   // more entries than the bound: the first ones only
};

struct ListMsg {
  ListType Type = ListType::kRequest;
  uint32_t ID = 0;     // never 0 on the wire; an answer carries its request's
  std::string Path;    // request
  FolderListing List;  // folder
  ListRefusal Reason = ListRefusal::kOther;
  std::string Text;  // refused (at most 512 bytes)
};

std::string MarshalList(const ListMsg& m);
// The message, or nothing when it is malformed: an unknown type, id 0, a field over its bound,
// an empty or invalid UTF-8 name, more than kMaxListEntries entries, bytes missing or left over.
std::optional<ListMsg> ParseList(std::span<const uint8_t> bytes);

// The folder at path (absolute, UTF-8) read into a listing of at most maxEntries entries and
// never more than one message's bytes; the starting places for an empty path. ErrUnreadable
// when it is missing or unreadable (or the path is relative), ErrNotFolder when it is not a
// folder.
core::Result<FolderListing> ReadFolder(std::string_view path, size_t maxEntries = kMaxListEntries);

// Where a listing starts: the user's home (profile) folder, and "/" on Linux or the drives on
// Windows. Each is an absolute path in UTF-8.
std::vector<std::string> StartingPlaces();

// The separator of the agent's system in a folder's path: a backslash when the path starts with
// a drive letter or two backslashes, a slash otherwise.
char PathSeparator(std::string_view folder);
// The path of an entry of a listing: its name in the starting places, else the folder's path and
// the name joined with PathSeparator (none added after one that ends the path).
std::string EntryPath(std::string_view folder, std::string_view name);

}  // namespace qd::transfer
