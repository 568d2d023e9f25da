// Test support: a throw-away certificate authority and a server certificate signed by it,
// made in memory with OpenSSL, for TLS tests on loopback.
#pragma once

#include <string>
#include <vector>

namespace qd::testing {

struct TestCerts {
  std::string caPEM;    // the authority's certificate
  std::string certPEM;  // the server certificate
  std::string keyPEM;   // the server's private key
};

// A new authority and a server certificate for the DNS names and IP addresses given.
TestCerts MakeTestCerts(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips);

}  // namespace qd::testing
