// Private files and folders on Windows: the folder and each file get a protected access list that
// admits their owner alone, so that nothing inherited from the folders above (a roaming profile's,
// or one an administrator opened up) lets anyone else read the technician's key.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <memory>
#include <string>
#include <vector>

#include "core/defer.h"
#include "core/utf8.h"
#include "unattended/files.h"

namespace qd::unattended {

const core::Error ErrNoFile{"el archivo no existe"};
const core::Error ErrFileTooLarge{"el archivo es demasiado grande"};
const core::Error ErrLocked{"otro proceso tiene el archivo bloqueado"};

namespace {

std::wstring wide(const std::string& s) {
  std::u16string u = core::UTF8ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}

core::Error sysError(std::string_view what, const std::string& path, DWORD err) {
  return core::Errorf("{} {}: error {}", what, path, static_cast<unsigned long>(err));
}

bool writeAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > 1u << 20 ? 1u << 20 : static_cast<DWORD>(data.size());
    DWORD done = 0;
    if (!WriteFile(h, data.data(), chunk, &done, nullptr) || done == 0) return false;
    data.remove_prefix(done);
  }
  return true;
}

// The access list of one entry, for this process's user: full control, handed down to the files
// and folders made inside, and protected from what the folders above would hand down.
class privateAccess {
 public:
  privateAccess() { error_ = init(); }
  ~privateAccess() {
    if (acl_) LocalFree(acl_);
  }
  privateAccess(const privateAccess&) = delete;
  privateAccess& operator=(const privateAccess&) = delete;

  DWORD error() const { return error_; }
  // For CreateDirectoryW and CreateFileW: the entry is private from its first moment.
  SECURITY_ATTRIBUTES* attributes() { return &sa_; }
  // Makes an existing entry private.
  DWORD apply(const std::wstring& path) {
    return SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, acl_, nullptr);
  }

 private:
  static DWORD lastError() {
    DWORD e = GetLastError();
    return e != 0 ? e : ERROR_INVALID_SECURITY_DESCR;
  }

  DWORD init() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return lastError();
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.resize(size);
    bool got = size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
    CloseHandle(token);
    if (!got) return lastError();
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    EXPLICIT_ACCESS_W ea{};
    ea.grfAccessPermissions = FILE_ALL_ACCESS;
    ea.grfAccessMode = SET_ACCESS;
    ea.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    ea.Trustee.TrusteeType = TRUSTEE_IS_USER;
    ea.Trustee.ptstrName = static_cast<LPWSTR>(sid);
    if (DWORD e = SetEntriesInAclW(1, &ea, nullptr, &acl_); e != ERROR_SUCCESS) return e;
    if (!InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&sd_, TRUE, acl_, FALSE) ||
        !SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
      return lastError();
    }
    sa_.nLength = sizeof sa_;
    sa_.lpSecurityDescriptor = &sd_;
    sa_.bInheritHandle = FALSE;
    return 0;
  }

  std::vector<unsigned char> user_;
  PACL acl_ = nullptr;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
  DWORD error_ = 0;
};

// Deletes a file or an empty folder, clearing a read-only mark that would refuse it.
bool removeEntry(const std::wstring& path, DWORD attrs) {
  if (attrs & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  }
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str())
                                            : DeleteFileW(path.c_str());
}

// Empties and removes the folder; the first error met, after trying everything else.
DWORD removeTree(const std::wstring& dir) {
  DWORD first = 0;
  WIN32_FIND_DATAW fd;
  HANDLE find = FindFirstFileW((dir + L"\\*").c_str(), &fd);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = fd.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = dir + L"\\" + name;
      // A junction or link is a folder entry of its own: removing it leaves its target alone.
      bool enter = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                   !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
      if (enter) {
        if (DWORD e = removeTree(child); e != 0 && first == 0) first = e;
      } else if (!removeEntry(child, fd.dwFileAttributes) && first == 0) {
        first = GetLastError();
      }
    } while (FindNextFileW(find, &fd));
    FindClose(find);
  }
  DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && !removeEntry(dir, attrs) && first == 0) {
    first = GetLastError();
  }
  return first;
}

}  // namespace

core::Status MakePrivateDir(const std::string& path) {
  privateAccess access;
  if (access.error() != 0) {
    return core::Fail(sysError("no se puede preparar el acceso privado de", path, access.error()));
  }
  // Every missing parent, from the top down, as the folders above make them; the folder itself
  // private from its creation.
  std::wstring w = wide(path);
  while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
  for (size_t i = 0; i <= w.size(); ++i) {
    if (i < w.size() && w[i] != L'\\' && w[i] != L'/') continue;
    std::wstring part = w.substr(0, i);
    if (part.empty() || part.back() == L':') continue;
    SECURITY_ATTRIBUTES* sa = i == w.size() ? access.attributes() : nullptr;
    if (!CreateDirectoryW(part.c_str(), sa) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return core::Fail(sysError("no se puede crear la carpeta", path, GetLastError()));
    }
  }
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return core::Fail(core::Errorf("{} no es una carpeta", path));
  }
  // A folder that was there already gets the list too.
  if (DWORD e = access.apply(w); e != ERROR_SUCCESS) {
    return core::Fail(sysError("no se puede hacer privada la carpeta", path, e));
  }
  return {};
}

core::Status WritePrivateFile(const std::string& path, std::string_view data, bool replace) {
  privateAccess access;
  if (access.error() != 0) {
    return core::Fail(sysError("no se puede preparar el acceso privado de", path, access.error()));
  }
  std::string target = replace ? path + ".tmp" : path;
  std::wstring wt = wide(target);
  // Any earlier file beside is deleted first: CREATE_ALWAYS would keep its access list.
  if (replace) DeleteFileW(wt.c_str());
  HANDLE h = CreateFileW(wt.c_str(), GENERIC_WRITE, 0, access.attributes(),
                         replace ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (!replace && err == ERROR_FILE_EXISTS) return core::Fail(core::Errorf("{} ya existe", path));
    return core::Fail(sysError("no se puede crear", path, err));
  }
  bool keep = false;
  core::Defer cleanup([&] {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!keep) DeleteFileW(wt.c_str());
  });
  if (!writeAll(h, data) || !FlushFileBuffers(h)) {
    return core::Fail(sysError("no se puede escribir", path, GetLastError()));
  }
  CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
  if (replace && !MoveFileExW(wt.c_str(), wide(path).c_str(),
                              MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return core::Fail(sysError("no se puede escribir", path, GetLastError()));
  }
  keep = true;
  return {};
}

core::Result<std::string> ReadFileBounded(const std::string& path, size_t maxBytes) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return core::Fail(ErrNoFile);
    return core::Fail(sysError("no se puede leer", path, err));
  }
  core::Defer closeH([&] { CloseHandle(h); });
  if (GetFileType(h) != FILE_TYPE_DISK)
    return core::Fail(core::Errorf("{} no es un archivo normal", path));
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      return core::Fail(sysError("no se puede leer", path, GetLastError()));
    }
    if (n == 0) break;
    if (out.size() + n > maxBytes) return core::Fail(ErrFileTooLarge);
    out.append(buf, n);
  }
  return out;
}

core::Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(wide(path).c_str())) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      return core::Fail(sysError("no se puede borrar", path, err));
    }
  }
  return {};
}

core::Status RemoveTree(const std::string& path) {
  std::wstring w = wide(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return core::Fail(sysError("no se puede borrar", path, err));
  }
  // A folder that is itself a junction or link loses the link only.
  DWORD err = (attrs & FILE_ATTRIBUTE_REPARSE_POINT) ? (removeEntry(w, attrs) ? 0 : GetLastError())
                                                     : removeTree(w);
  if (err != 0) return core::Fail(sysError("no se puede borrar", path, err));
  return {};
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out.append(name);
  return out;
}

namespace {

class winLock final : public FileLock {
 public:
  explicit winLock(HANDLE h) : h_(h) {}
  ~winLock() override { CloseHandle(h_); }

 private:
  HANDLE h_;
};

}  // namespace

core::Result<std::unique_ptr<FileLock>> LockFile(const std::string& path) {
  privateAccess access;
  if (access.error() != 0) {
    return core::Fail(sysError("no se puede preparar el acceso privado de", path, access.error()));
  }
  // Opened with no sharing: while this handle is open, nobody else opens the file.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, access.attributes(),
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return core::Fail(ErrLocked);
    return core::Fail(sysError("no se puede abrir", path, err));
  }
  return std::unique_ptr<FileLock>(new winLock(h));
}

}  // namespace qd::unattended
