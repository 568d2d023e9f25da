// The server's certificate chain verified by Windows itself: the chain built by
// CertGetCertificateChain (which fetches a root the system trusts but has not stored yet, as a
// fresh computer's ROOT store holds only part of the roots it trusts) and judged by the SSL
// policy of CertVerifyCertificateChainPolicy with the server's name. Runs in OpenSSL's place of
// the chain check; the system call is a seam, so tests replay the policy's documented answers.
#pragma once

#include <windows.h>
// After windows.h: OpenSSL's headers take back the names wincrypt.h defines as macros.
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <vector>

namespace qd::net {

// What the system is asked: the certificates the server sent (DER, its own first) and the DNS
// name to check them against (empty: no name check by the system).
struct chainQuery {
  std::vector<std::string> certsDER;
  std::string serverName;
};

// The system's answer: 0 when the chain is trusted for server authentication under that name,
// else the policy's error code (CERT_E_UNTRUSTEDROOT, CERT_E_CN_NO_MATCH, CERT_E_EXPIRED, …).
using systemChainFn = std::function<DWORD(const chainQuery&)>;

// The answer of this computer's CryptoAPI.
DWORD SystemChainPolicy(const chainQuery& q);

// OpenSSL's verification error for a policy error, so that the handshake's message says why.
int X509ErrorOf(DWORD policyError);

// The chain check of a handshake: reads the server's certificates and the expected name or IP
// address from ctx (the name set with SSL_set1_host, the address with
// X509_VERIFY_PARAM_set1_ip_asc), checks an IP address against the certificate itself, asks
// check, and records the outcome as ctx's error. Returns 1 when trusted, 0 otherwise.
int VerifyWithSystem(X509_STORE_CTX* ctx, const systemChainFn& check);

}  // namespace qd::net
