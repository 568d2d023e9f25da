// TLS handshake cost with qd-server's certificates (P-256 authority and server certificate), both
// ends in one thread over a memory BIO pair: the CPU time of each end per full TLS 1.3 handshake,
// with the server's session tickets (OpenSSL sends two by default) and without them.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "certs/certs.h"

namespace {

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "tls_bench: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::exit(1);
}

struct Contexts {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
  Contexts() {
    auto ca = qd::certs::NewAuthority("bench", "bench CA", 1);
    if (!ca) die("authority");
    auto leaf = qd::certs::IssueServerCertificate(*ca, {"localhost"}, 1);
    if (!leaf) die("certificate");
    server = SSL_CTX_new(TLS_server_method());
    client = SSL_CTX_new(TLS_client_method());
    BIO* chain = BIO_new_mem_buf(leaf->CertPEM.data(), static_cast<int>(leaf->CertPEM.size()));
    X509* cert = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
    if (cert == nullptr || SSL_CTX_use_certificate(server, cert) != 1) die("use certificate");
    X509_free(cert);
    while (X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
      SSL_CTX_add_extra_chain_cert(server, extra);
    }
    ERR_clear_error();
    BIO_free(chain);
    BIO* key = BIO_new_mem_buf(leaf->KeyPEM.data(), static_cast<int>(leaf->KeyPEM.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr);
    if (pkey == nullptr || SSL_CTX_use_PrivateKey(server, pkey) != 1) die("use key");
    EVP_PKEY_free(pkey);
    BIO_free(key);
    BIO* caBio = BIO_new_mem_buf(ca->CertPEM.data(), static_cast<int>(ca->CertPEM.size()));
    X509* caCert = PEM_read_bio_X509(caBio, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client), caCert);
    X509_free(caCert);
    BIO_free(caBio);
    SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
  }
};

const Contexts& contexts() {
  static const Contexts c;
  return c;
}

// arg: session tickets the server sends after the handshake.
void BM_TLSHandshake(benchmark::State& state) {
  const Contexts& c = contexts();
  SSL_CTX_set_num_tickets(c.server, static_cast<size_t>(state.range(0)));
  double serverSec = 0, clientSec = 0;
  for (auto _ : state) {
    SSL* s = SSL_new(c.server);
    SSL* cl = SSL_new(c.client);
    BIO *bs = nullptr, *bc = nullptr;
    BIO_new_bio_pair(&bs, 1 << 16, &bc, 1 << 16);
    SSL_set_bio(s, bs, bs);
    SSL_set_bio(cl, bc, bc);
    SSL_set_accept_state(s);
    SSL_set_connect_state(cl);
    SSL_set_tlsext_host_name(cl, "localhost");
    SSL_set1_host(cl, "localhost");
    bool sDone = false, cDone = false;
    for (int round = 0; round < 20 && !(sDone && cDone); ++round) {
      double t0 = threadSeconds();
      if (!cDone) cDone = SSL_do_handshake(cl) == 1;
      double t1 = threadSeconds();
      if (!sDone) sDone = SSL_do_handshake(s) == 1;
      double t2 = threadSeconds();
      clientSec += t1 - t0;
      serverSec += t2 - t1;
    }
    if (!sDone || !cDone) {
      state.SkipWithError("handshake did not complete");
      break;
    }
    // The client reads what the server sent after its Finished (the tickets), as a WebSocket
    // client does when it reads the upgrade's answer.
    char byte;
    double t0 = threadSeconds();
    SSL_read(cl, &byte, 1);
    clientSec += threadSeconds() - t0;
    SSL_free(s);
    SSL_free(cl);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["server_us"] = 1e6 * serverSec / n;
  state.counters["client_us"] = 1e6 * clientSec / n;
}
BENCHMARK(BM_TLSHandshake)->ArgName("tickets")->Arg(2)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
