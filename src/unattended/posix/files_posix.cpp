// Owner-only files and folders on POSIX: modes 0600 and 0700, no following of a planted link
// when a file is created.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/defer.h"
#include "unattended/files.h"

namespace qd::unattended {

// Turns POSIX file calls into core results: failures come back as errors naming the path, with the
// system's text where there is one. Writing holds one descriptor that ends either synced, closed
// and kept, or closed and its file unlinked. Reading checks the descriptor it opened, not the
// path, so that the file checked is the file read. Calls share no state, and a lock lives in the
// object handed back.
const core::Error ErrNoFile{"el archivo no existe"};
const core::Error ErrFileTooLarge{"el archivo es demasiado grande"};
const core::Error ErrLocked{"otro proceso tiene el archivo bloqueado"};

namespace {

// err is passed in because a later call, such as close, may overwrite errno.
core::Error sysError(std::string_view what, const std::string& path, int err) {
  return core::Errorf("{} {}: {}", what, path, std::generic_category().message(err));
}

// write may take fewer bytes than asked: of 10 bytes with 4 written, the loop goes on with the
// other 6. Empty data succeeds without a write.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

core::Status MakePrivateDir(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return core::Fail(sysError("no se puede crear la carpeta", path, ec.value()));
  // create_directories leaves the mode to the umask and accepts an existing folder as it is, so
  // the mode is set here. Parents made on the way keep theirs.
  if (::chmod(path.c_str(), 0700) != 0) {
    return core::Fail(sysError("no se pueden fijar los permisos de", path, errno));
  }
  return {};
}

core::Status WritePrivateFile(const std::string& path, std::string_view data, bool replace) {
  std::string target = path;
  int fd = -1;
  if (replace) {
    // mkstemp makes the file 0600 with a fresh name; the rename then swaps it in whole.
    target = path + ".XXXXXX";
    // mkstemp writes the chosen name into target, which the rename and the cleanup use later.
    // Being beside path, the file can be renamed without crossing file systems.
    fd = ::mkstemp(target.data());
  } else {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    int err = errno;
    if (!replace && err == EEXIST) return core::Fail(core::Errorf("{} ya existe", path));
    return core::Fail(sysError("no se puede crear", path, err));
  }
  // Stays false until the last step, so every early return unlinks the target. The lambda captures
  // by reference and sees the final values.
  bool keep = false;
  core::Defer cleanup([&] {
    if (fd >= 0) ::close(fd);
    if (!keep) ::unlink(target.c_str());
  });
  // The data must reach the disk before the rename gives it the final name.
  if (!writeAll(fd, data) || ::fsync(fd) != 0)
    return core::Fail(sysError("no se puede escribir", path, errno));
  // fd is cleared before the close so that the cleanup never closes the same number twice, even
  // when close fails.
  int fdToClose = fd;
  fd = -1;
  if (::close(fdToClose) != 0) return core::Fail(sysError("no se puede escribir", path, errno));
  if (replace && ::rename(target.c_str(), path.c_str()) != 0) {
    return core::Fail(sysError("no se puede escribir", path, errno));
  }
  keep = true;
  return {};
}

core::Result<std::string> ReadFileBounded(const std::string& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return core::Fail(ErrNoFile);
    return core::Fail(sysError("no se puede leer", path, errno));
  }
  core::Defer closeFd([&] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::Fail(sysError("no se puede leer", path, errno));
  // A folder, a pipe or a device is not a file of ours (and a pipe could block forever).
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Errorf("{} no es un archivo normal", path));
  // A file of exactly maxBytes passes; one byte more is refused before anything is read.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return core::Fail(ErrFileTooLarge);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(sysError("no se puede leer", path, errno));
    }
    if (n == 0) break;
    // The file may grow while it is read: the bound holds for what is read, too.
    if (out.size() + static_cast<size_t>(n) > maxBytes) return core::Fail(ErrFileTooLarge);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

core::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(sysError("no se puede borrar", path, errno));
  }
  return {};
}

core::Status RemoveTree(const std::string& path) {
  std::error_code ec;
  // remove_all does not follow a link: a folder that is a link loses the link only.
  std::filesystem::remove_all(path, ec);
  if (ec) return core::Fail(core::Errorf("no se puede borrar {}: {}", path, ec.message()));
  return {};
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // "/a" and "/a/" with "b" both give "/a/b"; an empty dir gives plain "b", not a path at the
  // root.
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

namespace {

// Owns the descriptor: closing it releases the flock lock. The file itself stays.
class posixLock final : public FileLock {
 public:
  explicit posixLock(int fd) : fd_(fd) {}
  ~posixLock() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

core::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return core::Fail(sysError("no se puede abrir", path, errno));
  // LOCK_NB fails at once instead of waiting. Each call opens the file anew, so a second LockFile
  // in this process gets ErrLocked too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return core::Fail(ErrLocked);
    return core::Fail(sysError("no se puede bloquear", path, e));
  }
  return std::unique_ptr<FileLock>(new posixLock(fd));
}

}  // namespace qd::unattended
