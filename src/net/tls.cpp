// TLS client streams. OpenSSL's SSL object is not safe for a reader and a writer at once, so
// every call into it holds sslMu_; the waits for the socket happen outside the lock, which
// lets the reader block while a writer sends.
#include "net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <mutex>

#include "net/context_watch.h"
#include "net/tcp.h"
#include "net/tls_bio.h"
#include "net/tls_platform.h"

namespace qd::net {
namespace {

std::string opensslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "error desconocido" : out;
}

core::Status loadRootsPEM(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return core::Fail(core::Error("tls: sin memoria"));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, x) == 1) ++added;
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  if (added == 0) return core::Fail(core::Error("tls: RootCAsPEM no contiene certificados"));
  return {};
}

// The TLS records travel through our Socket rather than OpenSSL's socket BIO: its sends carry
// MSG_NOSIGNAL (a peer that vanished must give an error, not SIGPIPE) and it works the same
// with Winsock handles.
int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  auto* s = static_cast<Socket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto n = s->SendSome(std::span(reinterpret_cast<const uint8_t*>(data), len));
  if (n) {
    *written = *n;
    return 1;
  }
  if (n.error() == errWouldBlock) BIO_set_retry_write(b);
  return 0;
}

int bioRead(BIO* b, char* data, size_t len, size_t* got) {
  auto* s = static_cast<Socket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto n = s->RecvSome(std::span(reinterpret_cast<uint8_t*>(data), len));
  if (n) {
    *got = *n;
    return 1;
  }
  if (n.error() == errWouldBlock) BIO_set_retry_read(b);
  return 0;  // end of stream or an error: OpenSSL reports SSL_ERROR_SYSCALL
}

const BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* m = NewTransportBioMethod("qd socket", bioWrite, bioRead);
  return m;
}

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslDeleter {
  void operator()(SSL* s) const { SSL_free(s); }
};

class TLSConn final : public Stream {
 public:
  TLSConn(std::unique_ptr<TCPConn> tcp, std::unique_ptr<SSL_CTX, CtxDeleter> ctx,
          std::unique_ptr<SSL, SslDeleter> ssl)
      : tcp_(std::move(tcp)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  core::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (closed()) return core::Fail(ErrClosed);
      size_t n = 0;
      int err;
      {
        std::lock_guard lock(sslMu_);
        ERR_clear_error();
        if (SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n) == 1) return n;
        err = SSL_get_error(ssl_.get(), 0);
        if (err == SSL_ERROR_ZERO_RETURN) return core::Fail(closed() ? ErrClosed : ErrEOF);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
          return core::Fail(ioError(err));
      }
      auto w = tcp_->socket().Wait(err == SSL_ERROR_WANT_WRITE, tcp_->ReadDeadline());
      if (!w) return core::Fail(w.error());
    }
  }

  using Stream::Write;
  core::Status Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      if (closed()) return core::Fail(ErrClosed);
      size_t n = 0;
      int err;
      {
        std::lock_guard lock(sslMu_);
        ERR_clear_error();
        if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) == 1) {
          data = data.subspan(n);
          continue;
        }
        err = SSL_get_error(ssl_.get(), 0);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
          return core::Fail(ioError(err));
      }
      auto w = tcp_->socket().Wait(err == SSL_ERROR_WANT_WRITE, tcp_->WriteDeadline());
      if (!w) return w;
    }
    return {};
  }

  core::Status Close() override {
    // Marked first: the peer may answer our close_notify before the socket is interrupted,
    // and a reader woken by that answer must still report the close, not the peer's end.
    if (closing_.exchange(true)) return core::Fail(ErrClosed);
    {
      // One non-blocking attempt at close_notify; the socket closes whatever it says.
      std::lock_guard lock(sslMu_);
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    return tcp_->Close();
  }

  void SetReadDeadline(std::optional<core::TimePoint> t) override { tcp_->SetReadDeadline(t); }
  void SetWriteDeadline(std::optional<core::TimePoint> t) override { tcp_->SetWriteDeadline(t); }
  std::string RemoteAddr() const override { return tcp_->RemoteAddr(); }

 private:
  bool closed() const { return closing_.load() || tcp_->socket().Interrupted(); }

  core::Error ioError(int sslErr) {
    if (closed()) return ErrClosed;
    unsigned long e = ERR_peek_error();
    if (sslErr == SSL_ERROR_SYSCALL && e == 0) return ErrEOF;
    if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      ERR_clear_error();
      return core::Error("tls: fin inesperado de la conexión", ErrEOF);
    }
    return core::Errorf("tls: {}", opensslErrors());
  }

  std::unique_ptr<TCPConn> tcp_;
  std::unique_ptr<SSL_CTX, CtxDeleter> ctx_;
  std::atomic<bool> closing_{false};
  std::mutex sslMu_;  // every call into ssl_
  std::unique_ptr<SSL, SslDeleter> ssl_;
};

}  // namespace

core::Result<std::unique_ptr<Stream>> TLSClient(const core::Context& ctx,
                                                std::unique_ptr<TCPConn> tcp,
                                                const TLSConfig& cfg) {
  auto fail = [&](core::Error e) -> core::Result<std::unique_ptr<Stream>> {
    tcp->Close();
    return core::Fail(std::move(e));
  };
  initOpenSSL();
  std::string name = cfg.ServerName;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  if (name.empty()) return fail(core::Error("tls: falta el nombre del servidor"));

  std::unique_ptr<SSL_CTX, CtxDeleter> sctx(SSL_CTX_new(TLS_client_method()));
  if (!sctx) return fail(core::Errorf("tls: {}", opensslErrors()));
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(sctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  auto roots = cfg.RootCAsPEM.empty() ? loadSystemRoots(sctx.get())
                                      : loadRootsPEM(sctx.get(), cfg.RootCAsPEM);
  if (!roots) return fail(roots.error());

  std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(sctx.get()));
  if (!ssl) return fail(core::Errorf("tls: {}", opensslErrors()));
  // An IP literal is checked against the certificate's IP addresses and sent without SNI;
  // a name is checked against its DNS names (wildcards only in the leftmost label).
  if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
    ASN1_OCTET_STRING_free(ip);
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str()) != 1) {
      return fail(core::Errorf("tls: dirección no válida {}", name));
    }
  } else {
    ERR_clear_error();
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl.get(), name.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) {
      return fail(core::Errorf("tls: nombre de servidor no válido {}", name));
    }
  }
  BIO* bio = BIO_new(socketBioMethod());
  if (!bio) return fail(core::Errorf("tls: {}", opensslErrors()));
  BIO_set_data(bio, &tcp->socket());
  SSL_set_bio(ssl.get(), bio, bio);  // the SSL object owns the BIO from here

  Socket* sock = &tcp->socket();
  core::Error hsErr;
  bool cancelled;
  {
    ContextWatch watch(ctx, [sock] { sock->Interrupt(); });
    for (;;) {
      ERR_clear_error();
      int rc = SSL_connect(ssl.get());
      if (rc == 1) break;
      int err = SSL_get_error(ssl.get(), rc);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto w = sock->Wait(err == SSL_ERROR_WANT_WRITE, ctx.Deadline()); !w) {
          hsErr = w.error() == ErrTimeout ? core::ErrDeadlineExceeded : w.error();
          break;
        }
        continue;
      }
      long vr = SSL_get_verify_result(ssl.get());
      if (vr != X509_V_OK) {
        ERR_clear_error();
        hsErr = core::Errorf("tls: certificado del servidor rechazado: {}",
                             X509_verify_cert_error_string(vr));
      } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        hsErr = core::Error("tls: handshake fallido: conexión cerrada por el servidor", ErrEOF);
      } else {
        hsErr = core::Errorf("tls: handshake fallido: {}", opensslErrors());
      }
      break;
    }
    cancelled = watch.Triggered();
  }
  if (cancelled || ctx.IsDone()) return fail(ctx.Err());
  if (hsErr) return fail(hsErr);
  return std::unique_ptr<Stream>(new TLSConn(std::move(tcp), std::move(sctx), std::move(ssl)));
}

}  // namespace qd::net
