// Generated certificates: owner-only keys, reuse on a second start, and a server certificate
// that verifies against the authority for localhost and 127.0.0.1 only.
#include "server/certs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>


namespace qd::server {
namespace {

// Runs EnsureCertificates on temporary folders and inspects the files it leaves, by their
// permissions, their text and OpenSSL's own verification. Comparing the text from slurp tells a
// kept certificate from a reissued one, while readCert gives a parsed certificate that the caller
// must free, or null if the file cannot be opened or parsed. Each test that makes a folder removes
// it in its last step.
std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qd-certs-test-XXXXXX").string();
  // mkdtemp replaces the six X in place, so tmpl holds the real name only after this call.
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

X509* readCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return nullptr;
  X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return c;
}

TEST(Certificates, CreatedOnceOwnerOnlyAndValidForLocalNames) {
  // The state folder does not exist yet, so EnsureCertificates has to create it.
  std::string dir = tempDir() + "/state";
  auto files = EnsureCertificates(dir);
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  for (const auto& key : {files->CAKeyFile, files->KeyFile}) {
    struct stat st{};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << key;
  }
  std::string ca = slurp(files->CAFile), cert = slurp(files->CertFile);
  auto again = EnsureCertificates(dir);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(slurp(again->CAFile), ca);
  EXPECT_EQ(slurp(again->CertFile), cert);

  // A lost server certificate is issued again by the same authority.
  std::filesystem::remove(files->CertFile);
  ASSERT_TRUE(EnsureCertificates(dir).has_value());
  EXPECT_EQ(slurp(files->CAFile), ca);
  EXPECT_NE(slurp(files->CertFile), cert);

  X509* caCert = readCert(files->CAFile);
  X509* leaf = readCert(files->CertFile);
  ASSERT_TRUE(caCert && leaf);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, caCert);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  // With the purpose set, verification also checks that the leaf may serve as a TLS server, not
  // just its signature chain.
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  EXPECT_EQ(X509_check_host(leaf, "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf, "127.0.0.1", 0), 1);
  // These checks return 0 for a mismatch and negative values for errors, hence the comparison with
  // 1.
  EXPECT_NE(X509_check_host(leaf, "example.com", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_ip_asc(leaf, "127.0.0.2", 0), 1);
  // The context borrows the store and leaf, so it is freed first. The store holds its own
  // reference to caCert, which leaves ours to free separately.
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(caCert);
  X509_free(leaf);
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}

// A folder cleared and made again gets an authority of another name, so that a computer still
// trusting the old one never takes it for the new server certificate's issuer by its name.
TEST(Certificates, EachNewAuthorityHasANameOfItsOwn) {
  const std::string root = tempDir();
  std::vector<std::string> names;
  for (const char* sub : {"/a", "/b"}) {
    auto files = EnsureCertificates(root + sub);
    ASSERT_TRUE(files.has_value()) << files.error().Message();
    X509* ca = readCert(files->CAFile);
    X509* leaf = readCert(files->CertFile);
    ASSERT_TRUE(ca && leaf);
    // Given no buffer, X509_NAME_oneline allocates the text; names takes a copy before
    // OPENSSL_free releases it.
    char* subject = X509_NAME_oneline(X509_get_subject_name(ca), nullptr, 0);
    char* issuer = X509_NAME_oneline(X509_get_issuer_name(leaf), nullptr, 0);
    EXPECT_STREQ(subject, issuer);
    names.emplace_back(subject);
    OPENSSL_free(subject);
    OPENSSL_free(issuer);
    X509_free(ca);
    X509_free(leaf);
  }
  EXPECT_NE(names[0], names[1]);
  EXPECT_NE(names[0].find("/CN=qd-server CA "), std::string::npos) << names[0];
  std::filesystem::remove_all(root);
}

TEST(Certificates, UnwritableFolderIsAnError) {
  // Folders cannot be created under /proc even by root, so this fails whichever user runs the
  // tests.
  auto r = EnsureCertificates("/proc/qd-no-such-dir/x");
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace qd::server
