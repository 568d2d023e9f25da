// The received file's store: name cleaning, free names, the temporary file and its hash.
#include "transfer/store.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>

#include "core/utf8.h"

namespace qd::transfer {

// Receives a file by way of a temporary one: Open cleans the name and creates it, Write appends
// blocks and hashes them, and Finish gives it a free final name once size and hash agree. Write,
// Finish and Abort share the state's done flag, which ends the object's use once the temporary
// name is given up. Blocks must come in file order, because the hash runs along with the writes.
// Open does not call CheckRoom, so the size limit and free space have to be checked before it.
const core::Error ErrTooLarge("archivo: el archivo supera el tamaño permitido");
const core::Error ErrNoSpace("archivo: no hay espacio libre suficiente");
const core::Error ErrHashMismatch("archivo: el archivo llegó dañado (SHA-256 distinto)");
const core::Error ErrSizeMismatch("archivo: el archivo no tiene el tamaño anunciado");
const core::Error ErrNoFreeName("archivo: no queda ningún nombre libre");

namespace {

namespace fs = std::filesystem;

bool refusedChar(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
  return std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos;
}

// Compares the part before the first dot, without trailing spaces and in upper case: "com1.tar.gz"
// and "con .txt" match, "COM0" and "console" do not.
bool deviceName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// The longest prefix of s of at most n bytes that ends on a character boundary (s is valid).
std::string_view cutAt(std::string_view s, size_t n) {
  // Past this test s[n] exists. If it is a continuation byte, the cut would split a character, so
  // n steps back: "añb" cut at 2 gives "a".
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::pair<std::string_view, std::string_view> splitExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A leading dot starts no extension, so ".bashrc" is all stem; "a.tar.gz" splits into "a.tar"
  // and ".gz". Both views point into the caller's string.
  if (dot == std::string_view::npos || dot == 0) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string numbered(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  auto [stem, ext] = splitExt(name);
  return fmt::format("{} ({}){}", stem, n, ext);
}

struct mdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using mdPtr = std::unique_ptr<EVP_MD_CTX, mdFree>;

mdPtr newSHA256() {
  mdPtr md(EVP_MD_CTX_new());
  // A failed init also yields null, so callers have one pointer to test.
  if (md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) md.reset();
  return md;
}

}  // namespace

std::string CleanName(std::string_view name) {
  if (const size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string out;
  for (size_t i = 0; i < name.size();) {
    char32_t c;
    const size_t n = core::DecodeRune(name, i, c);
    // A genuine U+FFFD takes three bytes in UTF-8 and is kept; only the one-byte case marks bad
    // input.
    if (c == U'\uFFFD' && n == 1) {
      out += '_';  // a byte that is no character
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      // control characters are dropped
    } else if (refusedChar(c)) {
      out += '_';
    } else {
      out.append(name.substr(i, n));
    }
    i += n;
  }
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  // Names made only of dots and spaces end here too, so ".." becomes "archivo" and cannot lead out
  // of the folder.
  if (out.empty()) return "archivo";
  // Done before the length cut, so that the added "_" counts towards the limit.
  if (deviceName(out)) out.insert(out.begin(), '_');
  if (out.size() > kMaxNameBytes) {
    auto [stem, ext] = splitExt(out);
    // An extension over 20 bytes is dropped whole. Otherwise it is kept and the stem gives way:
    // 300 bytes plus ".pdf" become 196 plus 4.
    if (ext.size() > 20) ext = {};
    out = std::string(cutAt(stem, kMaxNameBytes - ext.size())) + std::string(ext);
  }
  return out;
}

fs::path PathOf(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

core::Status CheckRoom(const fs::path& dir, uint64_t size, uint64_t maxSize) {
  if (size > maxSize) return core::Fail(ErrTooLarge);
  // The folder may not exist yet: the space is that of the nearest existing parent.
  fs::path at = dir;
  std::error_code ec;
  // With only /a existing, /a/b/c climbs to /a. The last test stops at the root, which is its own
  // parent.
  while (!at.empty() && !fs::exists(at, ec) && at.has_parent_path() && at.parent_path() != at) {
    at = at.parent_path();
  }
  const fs::space_info sp = fs::space(at, ec);
  if (ec) return core::Fail(core::Wrap(core::Error(ec.message()), "archivo: espacio libre"));
  if (sp.available < size) return core::Fail(ErrNoSpace);
  return {};
}

struct Incoming::state {
  fs::path dir, temp;
  std::string name;
  uint64_t size = 0;
  std::ofstream file;
  mdPtr md;
  // Set once the temporary name is removed or renamed; from then on Write and Finish fail and
  // Abort does nothing.
  bool done = false;
};

Incoming::Incoming(std::unique_ptr<state> s) : s_(std::move(s)) {}

Incoming::~Incoming() { Abort(); }

core::Result<std::unique_ptr<Incoming>> Incoming::Open(const fs::path& dir, std::string_view name,
                                                       uint64_t size) {
  auto s = std::make_unique<state>();
  s->dir = dir;
  s->name = CleanName(name);
  s->size = size;
  s->md = newSHA256();
  if (!s->md) return core::Fail(core::Error("archivo: SHA-256 no disponible"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::Fail(core::Wrap(core::Error(ec.message()), "archivo: carpeta de destino"));
  std::random_device rd;
  for (int i = 0; i < 16 && !s->file.is_open(); ++i) {
    // The temporary file sits in the destination folder itself, so that Finish can link or rename
    // it within one file system.
    fs::path t = dir / PathOf(fmt::format(".{:08x}{:08x}.parcial", rd(), rd()));
    // A taken name is skipped, since opening with trunc would empty that file.
    if (fs::exists(t, ec)) continue;
    s->file.open(t, std::ios::binary | std::ios::out | std::ios::trunc);
    if (s->file.is_open()) s->temp = t;
  }
  if (!s->file.is_open()) return core::Fail(core::Error("archivo: no se pudo crear el temporal"));
  // The constructor is private, out of make_unique's reach.
  return std::unique_ptr<Incoming>(new Incoming(std::move(s)));
}

core::Status Incoming::Write(std::span<const uint8_t> data) {
  if (s_->done) return core::Fail(core::Error("archivo: ya cerrado"));
  // written_ never exceeds size, so the subtraction cannot wrap. With size 10 and 7 written, a
  // block of 4 is refused whole.
  if (data.size() > s_->size - written_) return core::Fail(ErrSizeMismatch);
  s_->file.write(reinterpret_cast<const char*>(data.data()),
                 static_cast<std::streamsize>(data.size()));
  if (!s_->file) return core::Fail(core::Error("archivo: error al escribir"));
  EVP_DigestUpdate(s_->md.get(), data.data(), data.size());
  written_ += data.size();
  return {};
}

core::Result<fs::path> Incoming::Finish(const Digest& want) {
  if (s_->done) return core::Fail(core::Error("archivo: ya cerrado"));
  // Closing flushes what is still buffered, so a late write error shows in the stream's state
  // below.
  s_->file.close();
  Digest got{};
  unsigned int n = 0;
  const bool hashed = EVP_DigestFinal_ex(s_->md.get(), got.data(), &n) == 1 && n == got.size();
  core::Error err;
  if (!s_->file.good() && !s_->file.eof()) err = core::Error("archivo: error al escribir");
  // The first error found is the one reported: a short file gives a size mismatch, although its
  // hash would differ too.
  if (!err && written_ != s_->size) err = ErrSizeMismatch;
  if (!err && (!hashed || got != want)) err = ErrHashMismatch;
  if (err) {
    Abort();
    return core::Fail(err);
  }
  // A hard link fails when the name is taken, so no file is ever replaced, even by a file that
  // appears meanwhile; the temporary name goes once the final one exists.
  for (int i = 0; i <= kMaxNumbered; ++i) {
    const fs::path final = s_->dir / PathOf(numbered(s_->name, i));
    std::error_code ec;
    fs::create_hard_link(s_->temp, final, ec);
    if (!ec) {
      // Removes only the temporary name; the contents live on under the final one.
      Abort();
      return final;
    }
    if (ec == std::errc::file_exists) continue;
    // A file system without hard links: rename, after checking the name is free.
    if (fs::exists(final)) continue;
    fs::rename(s_->temp, final, ec);
    if (ec) break;
    // The rename took the temporary name away, so the destructor's Abort must find nothing to do.
    s_->done = true;
    return final;
  }
  Abort();
  return core::Fail(ErrNoFreeName);
}

void Incoming::Abort() {
  if (!s_ || s_->done) return;
  s_->done = true;
  // Closed before removal, because Windows may refuse to delete an open file.
  if (s_->file.is_open()) s_->file.close();
  std::error_code ec;
  // The error is ignored: the destructor also comes through here and has nobody to report to.
  fs::remove(s_->temp, ec);
}

core::Result<Digest> HashFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::Error("archivo: no se pudo abrir"));
  Sha256 md;
  if (!md.Ok()) return core::Fail(core::Error("archivo: SHA-256 no disponible"));
  std::vector<uint8_t> buf(1 << 16);
  while (in) {
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    // The last read usually fails at the end of the file yet still delivers bytes: 150000 bytes
    // arrive as 65536, 65536 and 18928.
    if (in.gcount() > 0) md.Update(std::span(buf).first(static_cast<size_t>(in.gcount())));
  }
  // Reaching the end also stops the loop, so only bad() tells a read error.
  if (in.bad()) return core::Fail(core::Error("archivo: error al leer"));
  return md.Final();
}

struct Sha256::state {
  mdPtr md = newSHA256();
};

Sha256::Sha256() : s_(std::make_unique<state>()) {}
Sha256::~Sha256() = default;

bool Sha256::Ok() const { return s_->md != nullptr; }

void Sha256::Update(std::span<const uint8_t> data) {
  if (s_->md) EVP_DigestUpdate(s_->md.get(), data.data(), data.size());
}

core::Result<Digest> Sha256::Final() {
  Digest d{};
  unsigned int n = 0;
  if (!s_->md || EVP_DigestFinal_ex(s_->md.get(), d.data(), &n) != 1 || n != d.size()) {
    return core::Fail(core::Error("archivo: SHA-256"));
  }
  // With the context gone, Ok turns false, Update is ignored and a second Final fails.
  s_->md.reset();
  return d;
}

}  // namespace qd::transfer
