// The server's certificate chain verified by Windows.
#include "net/win/system_trust_win.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "core/defer.h"
#include "core/utf8.h"

namespace qd::net {
namespace {

std::wstring wide(const std::string& s) {
  std::u16string u = core::UTF8ToUTF16(s);
  return std::wstring(u.begin(), u.end());
}

// The chain the system builds from the server's certificates, for server authentication.
DWORD buildChain(const chainQuery& q, HCERTSTORE sent, PCCERT_CONTEXT* leaf,
                 PCCERT_CHAIN_CONTEXT* chain) {
  for (size_t i = 0; i < q.certsDER.size(); ++i) {
    const std::string& der = q.certsDER[i];
    if (!CertAddEncodedCertificateToStore(
            sent, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
            static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, i == 0 ? leaf : nullptr)) {
      if (i == 0) return GetLastError();
    }
  }
  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  // The default engine of the user: the system's roots, including those it adds on demand.
  if (!CertGetCertificateChain(nullptr, *leaf, nullptr, sent, &para, 0, nullptr, chain)) {
    return GetLastError();
  }
  return 0;
}

// The policy error that the chain's trust status already decides, or 0.
DWORD chainStatusError(DWORD status) {
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return static_cast<DWORD>(TRUST_E_CERT_SIGNATURE);
  if (status & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CERT_E_REVOKED);
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return static_cast<DWORD>(CERT_E_WRONG_USAGE);
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) return static_cast<DWORD>(CERT_E_CHAINING);
  return 0;
}

// The server's certificates in DER, its own first.
std::vector<std::string> sentCertificates(X509_STORE_CTX* ctx) {
  std::vector<std::string> out;
  auto add = [&](X509* x) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n <= 0) return;
    out.emplace_back(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  };
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf == nullptr) return out;
  add(leaf);
  STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; rest != nullptr && i < sk_X509_num(rest); ++i) {
    X509* x = sk_X509_value(rest, i);
    if (X509_cmp(x, leaf) != 0) add(x);
  }
  return out;
}

}  // namespace

DWORD SystemChainPolicy(const chainQuery& q) {
  if (q.certsDER.empty()) return static_cast<DWORD>(CERT_E_CHAINING);
  HCERTSTORE sent =
      CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
  if (sent == nullptr) return GetLastError();
  PCCERT_CONTEXT leaf = nullptr;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  core::Defer release([&] {
    if (chain) CertFreeCertificateChain(chain);
    if (leaf) CertFreeCertificateContext(leaf);
    CertCloseStore(sent, 0);
  });
  if (DWORD e = buildChain(q, sent, &leaf, &chain); e != 0) return e;
  // The chain's own verdict first: the SSL policy of Wine's crypt32 lets a chain that ends in an
  // unknown self-signed root through, and on Windows the policy would refuse these anyway.
  if (DWORD e = chainStatusError(chain->TrustStatus.dwErrorStatus); e != 0) return e;

  std::wstring name = wide(q.serverName);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = q.serverName.empty() ? nullptr : name.data();
  CERT_CHAIN_POLICY_PARA para{};
  para.cbSize = sizeof para;
  para.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &para, &status)) {
    return GetLastError();
  }
  return status.dwError;
}

int X509ErrorOf(DWORD policyError) {
  switch (static_cast<HRESULT>(policyError)) {
    case 0:
      return X509_V_OK;
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
    case CERT_E_UNTRUSTEDTESTROOT:
    case CERT_E_UNTRUSTEDCA:
      return X509_V_ERR_CERT_UNTRUSTED;
    case CERT_E_EXPIRED:
      return X509_V_ERR_CERT_HAS_EXPIRED;
    case CERT_E_CN_NO_MATCH:
      return X509_V_ERR_HOSTNAME_MISMATCH;
    case CERT_E_WRONG_USAGE:
    case CERT_E_PURPOSE:
      return X509_V_ERR_INVALID_PURPOSE;
    case CERT_E_REVOKED:
    case CRYPT_E_REVOKED:
      return X509_V_ERR_CERT_REVOKED;
    case TRUST_E_CERT_SIGNATURE:
      return X509_V_ERR_CERT_SIGNATURE_FAILURE;
    default:
      return X509_V_ERR_CERT_REJECTED;
  }
}

int VerifyWithSystem(X509_STORE_CTX* ctx, const systemChainFn& check) {
  auto refuse = [&](int err) {
    X509_STORE_CTX_set_error(ctx, err);
    return 0;
  };
  chainQuery q;
  q.certsDER = sentCertificates(ctx);
  if (q.certsDER.empty()) return refuse(X509_V_ERR_UNSPECIFIED);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  if (char* ip = X509_VERIFY_PARAM_get1_ip_asc(param)) {
    // The system's SSL policy compares DNS names only: an address is checked here, the chain
    // by the system.
    int match = X509_check_ip_asc(X509_STORE_CTX_get0_cert(ctx), ip, 0);
    OPENSSL_free(ip);
    if (match != 1) return refuse(X509_V_ERR_IP_ADDRESS_MISMATCH);
  } else if (const char* host = X509_VERIFY_PARAM_get0_host(param, 0)) {
    q.serverName = host;
  } else {
    return refuse(X509_V_ERR_HOSTNAME_MISMATCH);  // nothing to check the certificate against
  }
  ERR_clear_error();
  int err = X509ErrorOf(check(q));
  if (err != X509_V_OK) return refuse(err);
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

}  // namespace qd::net
