// The certificate folder of qd-server: files written owner-only and atomically; the authority
// and the server certificate themselves are made by qd_certs.
#include "server/certs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "certs/certs.h"
#include "server/secrets.h"

namespace qd::server {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Writes data to path through a temporary file renamed into place, so that a crash never
// leaves half a certificate; mode applies from creation on (keys are never world-readable).
core::Status writeFile(const std::string& path, const std::string& data, mode_t mode) {
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return core::Fail(core::Errorf("certificados: {}: {}", tmp, std::strerror(errno)));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return core::Fail(core::Errorf("certificados: {}: {}", tmp, std::strerror(err)));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return core::Fail(core::Errorf("certificados: {}: {}", path, std::strerror(errno)));
  }
  return {};
}

core::Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Errorf("certificados: {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return core::Fail(core::Errorf("certificados: {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The authority kept in the folder, checked; errors name the file at fault.
core::Result<certs::KeyPair> loadAuthority(const CertFiles& f) {
  auto cert = readFile(f.CAFile);
  if (!cert) return core::Fail(cert.error());
  auto key = readFile(f.CAKeyFile);
  if (!key) return core::Fail(key.error());
  certs::KeyPair ca{std::move(*cert), std::move(*key)};
  if (auto st = certs::CheckAuthority(ca); !st) {
    if (core::Is(st.error(), certs::ErrKeyMismatch)) {
      return core::Fail(
          core::Errorf("certificados: {} no corresponde a {}", f.CAKeyFile, f.CAFile));
    }
    if (core::Is(st.error(), certs::ErrBadKey)) {
      return core::Fail(core::Errorf("certificados: {}: clave ilegible", f.CAKeyFile));
    }
    return core::Fail(core::Errorf("certificados: {}: certificado ilegible", f.CAFile));
  }
  return ca;
}

}  // namespace

CertFiles CertFilesIn(const std::string& dir) {
  return {dir + "/ca.pem", dir + "/ca-key.pem", dir + "/server.pem", dir + "/server-key.pem"};
}

core::Result<CertFiles> EnsureCertificates(const std::string& dir,
                                           const std::vector<std::string>& hostsIn) {
  std::vector<std::string> hosts = hostsIn;
  if (hosts.empty()) hosts = {"localhost", "127.0.0.1"};
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return core::Fail(core::Errorf("certificados: {}: {}", dir, std::strerror(errno)));
  }
  CertFiles f = CertFilesIn(dir);

  certs::KeyPair ca;
  if (exists(f.CAFile) && exists(f.CAKeyFile)) {
    auto loaded = loadAuthority(f);
    if (!loaded) return core::Fail(loaded.error());
    ca = std::move(*loaded);
  } else {
    // Each authority's name is its own: a computer that trusts an older authority of this
    // server (one made before the folder was cleared) must not take it for the new one's issuer,
    // as a chain builder that looks issuers up by name would.
    auto made = certs::NewAuthority("qd-server", "qd-server CA " + RandomHex(4), 3650);
    if (!made) return core::Fail(made.error());
    if (auto st = writeFile(f.CAKeyFile, made->KeyPEM, 0600); !st) return core::Fail(st.error());
    if (auto st = writeFile(f.CAFile, made->CertPEM, 0644); !st) return core::Fail(st.error());
    // A new authority invalidates any server certificate signed by an old one.
    ::unlink(f.CertFile.c_str());
    ca = std::move(*made);
  }

  if (exists(f.CertFile) && exists(f.KeyFile)) return f;

  auto leaf = certs::IssueServerCertificate(ca, hosts, 365);
  if (!leaf) return core::Fail(leaf.error());
  if (auto st = writeFile(f.KeyFile, leaf->KeyPEM, 0600); !st) return core::Fail(st.error());
  if (auto st = writeFile(f.CertFile, leaf->CertPEM, 0644); !st) return core::Fail(st.error());
  return f;
}

}  // namespace qd::server
