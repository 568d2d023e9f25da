// TLS over a socket's own descriptor: one attempt of each operation, the blocking loop, and the
// close.
#include "server/tls_socket.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstdint>

#include "net/tls_bio.h"

namespace qd::server {

using boost::system::error_code;

namespace {

// The records go through send and recv on the descriptor rather than OpenSSL's socket BIO,
// whose write() raises SIGPIPE when the peer has gone: sends carry MSG_NOSIGNAL.
int fdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

bool retryable(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::send(fdOf(b), data, len, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<size_t>(n);
    return 1;
  }
  if (retryable(errno)) BIO_set_retry_write(b);
  return 0;
}

int bioRead(BIO* b, char* data, size_t len, size_t* got) {
  BIO_clear_retry_flags(b);
  const ssize_t n = ::recv(fdOf(b), data, len, 0);
  if (n > 0) {
    *got = static_cast<size_t>(n);
    return 1;
  }
  if (n < 0 && retryable(errno)) BIO_set_retry_read(b);
  return 0;  // 0 bytes with errno 0: the peer closed its side
}

const BIO_METHOD* fdBioMethod() {
  static BIO_METHOD* m = net::NewTransportBioMethod("qd server socket", bioWrite, bioRead);
  return m;
}

}  // namespace

TLSSocket::TLSSocket(socket_type sock, SSL_CTX* ctx, error_code& ec) : sock_(std::move(sock)) {
  ec = {};
  // OpenSSL reads and writes the descriptor itself: it must never block the I/O thread.
  sock_.non_blocking(true, ec);
  if (ec) return;
  ssl_.reset(SSL_new(ctx));
  BIO* bio = ssl_ ? BIO_new(fdBioMethod()) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    ssl_.reset();
    ec = boost::asio::error::no_memory;
    return;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(sock_.native_handle())));
  SSL_set_bio(ssl_.get(), bio, bio);  // the SSL object owns the BIO from here
  // Beast retries a write with what is left of its buffers, which may have moved; a record is
  // reported written as soon as it is, and the socket is read as far as the record buffer goes.
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                               SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_.get(), 1);
}

void TLSSocket::setRole(boost::beast::role_type role) {
  if (!ssl_) return;
  if (role == boost::beast::role_type::server) {
    SSL_set_accept_state(ssl_.get());
  } else {
    SSL_set_connect_state(ssl_.get());
  }
}

size_t TLSSocket::attempt(Op op, void* data, size_t size, short* want, error_code& ec) {
  *want = 0;
  ec = {};
  // A closed socket's number may already belong to another connection.
  if (!ssl_ || !sock_.is_open()) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  if (op != Op::kHandshake && size == 0) return 0;
  const int len = static_cast<int>(std::min<size_t>(size, 1 << 30));
  ERR_clear_error();
  errno = 0;
  int r = 0;
  switch (op) {
    case Op::kHandshake:
      r = SSL_do_handshake(ssl_.get());
      break;
    case Op::kRead:
      r = SSL_read(ssl_.get(), data, len);
      break;
    case Op::kWrite:
      r = SSL_write(ssl_.get(), data, len);
      break;
  }
  if (r > 0) return static_cast<size_t>(r);
  const int err = SSL_get_error(ssl_.get(), r);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      *want = POLLIN;
      return 0;
    case SSL_ERROR_WANT_WRITE:
      *want = POLLOUT;
      return 0;
    case SSL_ERROR_ZERO_RETURN:
      ec = boost::asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      ec = errno != 0 ? error_code(errno, boost::system::system_category())
                      : error_code(boost::asio::error::eof);
      break;
    default: {
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ec = boost::asio::ssl::error::stream_truncated;
      } else {
        ec = error_code(static_cast<int>(e != 0 ? e : 1), boost::asio::error::get_ssl_category());
      }
    }
  }
  ERR_clear_error();
  return 0;
}

size_t TLSSocket::blocking(Op op, void* data, size_t size, error_code& ec) {
  for (;;) {
    short want = 0;
    const size_t n = attempt(op, data, size, &want, ec);
    if (ec || want == 0) return n;
    pollfd p{static_cast<int>(sock_.native_handle()), want, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
      ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }
}

void TLSSocket::handshake(boost::beast::role_type role, error_code& ec) {
  setRole(role);
  blocking(Op::kHandshake, nullptr, 0, ec);
}

void TLSSocket::shutdownAndClose(error_code& ec) {
  ec = {};
  if (!sock_.is_open()) return;
  if (ssl_ && SSL_is_init_finished(ssl_.get())) {
    // One try: close_notify goes out when the socket has room; nobody waits for the peer's.
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  error_code ignored;
  sock_.shutdown(socket_type::shutdown_both, ignored);
  sock_.close(ec);
}

void teardown(boost::beast::role_type, TLSSocket& s, boost::system::error_code& ec) {
  s.shutdownAndClose(ec);
}

}  // namespace qd::server
