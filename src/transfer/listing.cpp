// The listing channel's messages and the reading of a folder into a listing.
#include "transfer/listing.h"

#include <algorithm>
#include <chrono>

#include "core/bytes.h"
#include "core/utf8.h"
#include "transfer/store.h"
#include "transfer/wire.h"

namespace qd::transfer {

// Reads a folder, or the starting places when the path is empty, into a listing, and turns listing
// messages into bytes and back. ReadFolder collects entries through readEntry, sorts them and then
// trims them with bound, so that what MarshalList writes stays within the size ParseList accepts.
// The writing and reading halves must keep the same field order and flags, since nothing in the
// bytes names a field. No state is shared between calls: each works on its arguments and the file
// system.
const core::Error ErrUnreadable("carpeta: no existe o no se puede leer");
const core::Error ErrNotFolder("carpeta: no es una carpeta");

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kListCut = 1;       // listing flag: entries were left out
constexpr uint8_t kListParent = 2;    // listing flag: a parent follows
constexpr uint8_t kEntryFolder = 1;   // entry flag
constexpr uint8_t kEntryInexact = 2;  // entry flag
constexpr uint64_t kMaxEntrySize = uint64_t{1} << 52;
// Bytes of a listing besides its texts and entries, and of an entry besides its name.
constexpr size_t kListHeader = 1 + 4 + 1 + 2 + 2 + 4;
// Flags, size, time and 2 bytes that go with the name's text: 19 in all. It must follow what
// putListing writes per entry, as both bound and getListing's count check rest on it.
constexpr size_t kEntryHeader = 1 + 8 + 8 + 2;
// Names read from one folder before the rest is left out: room to sort more than the bound
// without holding an unbounded folder in memory.
constexpr size_t kReadFactor = 4;

std::string utf8Of(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Each invalid byte becomes U+FFFD.
std::string validUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    const size_t n = core::DecodeRune(s, i, r);
    core::AppendUTF8(out, r);
    i += n;
  }
  return out;
}

// The file clock's epoch need not be 1970, hence the conversion to system time first. The cast
// drops fractions toward zero: 1.9 s gives 1, and -1.9 s gives -1.
int64_t unixSeconds(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
}

// Gives nothing only for a name that is empty or too long. Failed queries keep the entry with its
// defaults: a link to a missing target shows as a file of size 0 and time 0.
std::optional<ListEntry> readEntry(const fs::directory_entry& d) {
  ListEntry e;
  std::string raw = utf8Of(d.path().filename());
  e.Inexact = !core::ValidUTF8(raw);
  e.Name = e.Inexact ? validUTF8(raw) : std::move(raw);
  // Measured after the replacement, which can lengthen the name: U+FFFD takes 3 bytes in UTF-8.
  if (e.Name.empty() || e.Name.size() > kMaxListName) return std::nullopt;
  std::error_code ec;
  e.Folder = d.is_directory(ec);  // a link to a folder is a folder
  if (!e.Folder && d.is_regular_file(ec)) {
    const uint64_t size = d.file_size(ec);
    // Capped because getListing refuses the whole message when one size is above kMaxEntrySize.
    if (!ec) e.Size = std::min(size, kMaxEntrySize);
  }
  if (const auto t = d.last_write_time(ec); !ec) e.MTime = unixSeconds(t);
  return e;
}

// Folders first, then files; by name without case, then by bytes.
void sortEntries(std::vector<ListEntry>& v) {
  // Lowercase names are computed once per entry, not at each comparison. The sort moves only these
  // keys; v must stay untouched until it ends, because the comparison looks entries up by index. A
  // folder "Z" and files "b", "a", "A" come out as Z, A, a, b.
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) keys.emplace_back(core::ToLowerUTF8(v[i].Name), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const ListEntry &x = v[a.second], &y = v[b.second];
    if (x.Folder != y.Folder) return x.Folder;
    if (a.first != b.first) return a.first < b.first;
    return x.Name < y.Name;
  });
  std::vector<ListEntry> sorted;
  sorted.reserve(v.size());
  for (const auto& k : keys) sorted.push_back(std::move(v[k.second]));
  v = std::move(sorted);
}

// Keeps at most maxEntries entries and as many as fit one message.
void bound(FolderListing& l, size_t maxEntries) {
  size_t bytes = kListHeader + l.Path.size() + (l.Parent ? l.Parent->size() : 0);
  size_t keep = 0;
  for (; keep < l.Entries.size() && keep < maxEntries; ++keep) {
    bytes += kEntryHeader + l.Entries[keep].Name.size();
    if (bytes > kMaxListMessage) break;
  }
  if (keep < l.Entries.size()) {
    l.Entries.resize(keep);
    l.Cut = true;
  }
}

// Path stays empty and Parent unset, which marks the top. Entries keep the order StartingPlaces
// gave, and a place whose time cannot be read is still listed, with time 0.
FolderListing places(size_t maxEntries) {
  FolderListing l;
  for (const std::string& p : StartingPlaces()) {
    ListEntry e;
    e.Name = p;
    e.Folder = true;
    std::error_code ec;
    if (const auto t = fs::last_write_time(PathOf(p), ec); !ec) e.MTime = unixSeconds(t);
    if (!e.Name.empty() && e.Name.size() <= kMaxListName && core::ValidUTF8(e.Name)) {
      l.Entries.push_back(std::move(e));
    }
  }
  bound(l, maxEntries);
  return l;
}

void putListing(core::ByteWriter& w, const FolderListing& l) {
  // The parent flag tells whether Parent is set, not whether it has text: an empty Parent is
  // written too, and means the starting places.
  w.U8(static_cast<uint8_t>((l.Cut ? kListCut : 0) | (l.Parent ? kListParent : 0)));
  PutText(w, l.Path);
  if (l.Parent) PutText(w, *l.Parent);
  w.U32(static_cast<uint32_t>(l.Entries.size()));
  for (const ListEntry& e : l.Entries) {
    w.U8(static_cast<uint8_t>((e.Folder ? kEntryFolder : 0) | (e.Inexact ? kEntryInexact : 0)));
    w.U64(e.Size).U64(static_cast<uint64_t>(e.MTime));
    PutText(w, e.Name);
  }
}

std::optional<std::string> getUTF8(core::ByteReader& r, size_t bound) {
  auto t = GetText(r, bound);
  if (!t || !core::ValidUTF8(*t)) return std::nullopt;
  return t;
}

bool getListing(core::ByteReader& r, FolderListing& l) {
  const uint8_t flags = r.U8();
  // Unknown flag bits refuse the message, so a new flag cannot be sent to an end that lacks it.
  if (!r.Ok() || (flags & ~(kListCut | kListParent)) != 0) return false;
  l.Cut = (flags & kListCut) != 0;
  auto path = getUTF8(r, kMaxListPath);
  if (!path) return false;
  l.Path = std::move(*path);
  if ((flags & kListParent) != 0) {
    l.Parent = getUTF8(r, kMaxListPath);
    if (!l.Parent) return false;
  }
  const uint32_t n = r.U32();
  // Each entry takes at least its header: a count the bytes cannot hold is refused before any
  // room is made for it.
  if (!r.Ok() || n > kMaxListEntries || n > r.Remaining() / kEntryHeader) return false;
  l.Entries.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    ListEntry e;
    const uint8_t ef = r.U8();
    e.Size = r.U64();
    // The signed time crosses as its 64-bit pattern, so times before 1970 survive: -1 is written
    // as all ones and read back as -1.
    e.MTime = static_cast<int64_t>(r.U64());
    if (!r.Ok() || (ef & ~(kEntryFolder | kEntryInexact)) != 0 || e.Size > kMaxEntrySize) {
      return false;
    }
    e.Folder = (ef & kEntryFolder) != 0;
    e.Inexact = (ef & kEntryInexact) != 0;
    auto name = getUTF8(r, kMaxListName);
    if (!name || name->empty()) return false;
    e.Name = std::move(*name);
    l.Entries.push_back(std::move(e));
  }
  return true;
}

}  // namespace

std::string_view ListRefusalWord(ListRefusal r) {
  switch (r) {
    case ListRefusal::kPerson:
      return "person";
    case ListRefusal::kUnreadable:
      return "unreadable";
    case ListRefusal::kNotFolder:
      return "not_folder";
    case ListRefusal::kOther:
      break;
  }
  return "other";
}

std::string MarshalList(const ListMsg& m) {
  std::vector<uint8_t> out;
  core::ByteWriter w(out);
  w.U8(static_cast<uint8_t>(m.Type)).U32(m.ID);
  switch (m.Type) {
    case ListType::kRequest:
      PutText(w, m.Path);
      break;
    case ListType::kFolder:
      putListing(w, m.List);
      break;
    case ListType::kRefused:
      w.U8(static_cast<uint8_t>(m.Reason));
      PutText(w, m.Text);
      break;
  }
  return std::string(out.begin(), out.end());
}

std::optional<ListMsg> ParseList(std::span<const uint8_t> bytes) {
  if (bytes.size() > kMaxListMessage) return std::nullopt;
  core::ByteReader r(bytes);
  ListMsg m;
  const uint8_t type = r.U8();
  m.ID = r.U32();
  if (!r.Ok() || m.ID == 0) return std::nullopt;
  // The enum's underlying type is uint8_t, so any byte may be cast; values that name no message
  // type end in the default case.
  m.Type = static_cast<ListType>(type);
  switch (m.Type) {
    case ListType::kRequest: {
      auto p = getUTF8(r, kMaxListPath);
      if (!p) return std::nullopt;
      m.Path = std::move(*p);
      break;
    }
    case ListType::kFolder:
      if (!getListing(r, m.List)) return std::nullopt;
      break;
    case ListType::kRefused: {
      const uint8_t reason = r.U8();
      if (!r.Ok() || reason < 1 || reason > static_cast<uint8_t>(ListRefusal::kOther)) {
        return std::nullopt;
      }
      m.Reason = static_cast<ListRefusal>(reason);
      auto t = GetText(r, kMaxWireText);
      if (!t) return std::nullopt;
      m.Text = std::move(*t);
      break;
    }
    default:
      return std::nullopt;
  }
  // Bytes left over refuse the message even when every field was read well.
  if (!r.Ok() || r.Remaining() != 0) return std::nullopt;
  return m;
}

core::Result<FolderListing> ReadFolder(std::string_view path, size_t maxEntries) {
  if (path.empty()) return places(maxEntries);
  if (path.size() > kMaxListPath || !core::ValidUTF8(path)) return core::Fail(ErrUnreadable);
  // Normalising works on the text alone, without asking the file system: "/srv/a/../b/" becomes
  // "/srv/b/", and the next steps make it "/srv/b".
  fs::path p = PathOf(path).lexically_normal();
  if (!p.is_absolute()) return core::Fail(ErrUnreadable);
  // With the separator kept, parent_path would give the folder itself and Parent would lead
  // nowhere. The root has no filename either and must stay as it is.
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();  // a trailing separator
  std::error_code ec;
  // Links are followed, so a link to a folder is read as that folder.
  const fs::file_status st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return core::Fail(ErrUnreadable);
  if (!fs::is_directory(st)) return core::Fail(ErrNotFolder);
  fs::directory_iterator it(p, ec);
  if (ec) return core::Fail(ErrUnreadable);

  FolderListing l;
  l.Path = utf8Of(p);
  // Above a root come the starting places, hence the empty string and not an unset Parent.
  l.Parent = p == p.root_path() ? std::string() : utf8Of(p.parent_path());
  // 20064 names for the default of 5000. In a folder with more, the listing holds the first of the
  // names read, which need not be the first of the whole folder.
  const size_t readCap = maxEntries * kReadFactor + 64;
  while (it != fs::directory_iterator()) {
    if (l.Entries.size() >= readCap) {
      l.Cut = true;
      break;
    }
    if (auto e = readEntry(*it)) l.Entries.push_back(std::move(*e));
    // On an error the iterator becomes the end one, so without Cut a partial listing would pass
    // for a whole one.
    if (it.increment(ec); ec) {
      l.Cut = true;  // the system stopped the reading part way
      break;
    }
  }
  // Sorting must come before the trimming, or the entries kept would depend on the system's
  // reading order.
  sortEntries(l.Entries);
  bound(l, maxEntries);
  return l;
}

char PathSeparator(std::string_view folder) {
  // Judged from the path's text, since the folder may belong to a machine with another system than
  // this one.
  const bool windows = (folder.size() >= 2 && folder[1] == ':') || folder.starts_with("\\\\");
  return windows ? '\\' : '/';
}

std::string EntryPath(std::string_view folder, std::string_view name) {
  // Starting places carry their whole path as name. Returning here also keeps back() below from an
  // empty string.
  if (folder.empty()) return std::string(name);
  const char sep = PathSeparator(folder);
  std::string out(folder);
  // "/" and "etc" give "/etc", "/srv" and "a" give "/srv/a".
  if (out.back() != sep) out += sep;
  out += name;
  return out;
}

}  // namespace qd::transfer
