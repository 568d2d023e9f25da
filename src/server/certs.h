// qd-server's certificate folder: a small certificate authority and a server certificate for
// localhost and 127.0.0.1 signed by it, made on first start and reused afterwards.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace qd::server {

// The files of a certificate folder. Keys are written owner-only (0600).
struct CertFiles {
  std::string CAFile;     // DIR/ca.pem: the authority's certificate, to be trusted by clients
  std::string CAKeyFile;  // DIR/ca-key.pem
  std::string CertFile;   // DIR/server.pem: the server certificate followed by the authority's
  std::string KeyFile;    // DIR/server-key.pem
};

// The paths EnsureCertificates uses in dir.
CertFiles CertFilesIn(const std::string& dir);

// Makes dir (0700) when missing, then reuses the authority in it or creates one (P-256 key,
// ten years), and reuses the server certificate or issues a new one for hosts (DNS names or
// IP addresses; default localhost and 127.0.0.1) signed by the authority, valid for a year.
// Existing files are never overwritten while the authority's pair is present, so clients
// that trust ca.pem keep trusting the server after a restart.
core::Result<CertFiles> EnsureCertificates(const std::string& dir,
                                           const std::vector<std::string>& hosts = {});

}  // namespace qd::server
