// Certificates made in memory with OpenSSL 3: a small certificate authority and the server
// certificates it signs, as PEM text. qd-server keeps them in files; tests serve them on loopback.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace qd::certs {

// A certificate and its private key, both PEM. An issued server certificate's CertPEM holds
// the server certificate followed by the authority's, the chain a server presents.
struct KeyPair {
  std::string CertPEM;
  std::string KeyPEM;
};

// An authority whose certificate or key cannot be read, or whose key is not the certificate's.
extern const core::Error ErrBadCertificate;
extern const core::Error ErrBadKey;
extern const core::Error ErrKeyMismatch;

// A new self-signed authority: P-256 key, subject O=organization, CN=commonName, allowed to
// sign server certificates only (no intermediate authorities), valid from an hour ago for days.
core::Result<KeyPair> NewAuthority(const std::string& organization, const std::string& commonName,
                                   int days);

// Whether the authority's certificate and key are readable and belong together.
core::Status CheckAuthority(const KeyPair& authority);

// A new server certificate (P-256 key) for hosts, each a DNS name or an IP address (at least
// one; the first is also the common name), signed by the authority, with the authority's
// organization, valid from an hour ago for days.
core::Result<KeyPair> IssueServerCertificate(const KeyPair& authority,
                                             const std::vector<std::string>& hosts, int days);

}  // namespace qd::certs
