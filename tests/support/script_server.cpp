// Scripted loopback server for WebSocket tests (POSIX sockets, OpenSSL on the server side).
#include "support/script_server.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

namespace qd::testing {

ServerConn::~ServerConn() { Drop(); }

void ServerConn::Drop() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

size_t ServerConn::readSome(char* buf, size_t n, int ms) {
  if (fd_ < 0) throw std::runtime_error("read on dropped connection");
  if (!ssl_ || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, ms);
    if (rc == 0) throw std::runtime_error("read timed out");
    if (rc < 0) throw std::runtime_error("poll failed");
  }
  if (ssl_) {
    size_t got = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
    int err = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ) return readSome(buf, n, ms);
    return 0;
  }
  ssize_t r = ::recv(fd_, buf, n, 0);
  return r > 0 ? static_cast<size_t>(r) : 0;
}

std::string ServerConn::ReadUntil(std::string_view delim) {
  for (;;) {
    size_t at = pending_.find(delim);
    if (at != std::string::npos) {
      std::string out = pending_.substr(0, at + delim.size());
      pending_.erase(0, at + delim.size());
      return out;
    }
    char buf[4096];
    size_t n = readSome(buf, sizeof buf, 10000);
    if (n == 0) throw std::runtime_error("end of stream before delimiter");
    pending_.append(buf, n);
  }
}

std::string ServerConn::ReadN(size_t n) {
  while (pending_.size() < n) {
    char buf[65536];
    size_t got = readSome(buf, sizeof buf, 10000);
    if (got == 0) throw std::runtime_error("end of stream before " + std::to_string(n) + " bytes");
    pending_.append(buf, got);
  }
  std::string out = pending_.substr(0, n);
  pending_.erase(0, n);
  return out;
}

void ServerConn::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (ssl_) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1) throw std::runtime_error("SSL_write");
      bytes.remove_prefix(n);
    } else {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
}

bool ServerConn::WaitEOF(int ms) {
  if (!pending_.empty()) return false;
  char buf[256];
  try {
    return readSome(buf, sizeof buf, ms) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

void ServerConn::Stall(int ms) {
  char buf[4096];
  try {
    while (readSome(buf, sizeof buf, ms) > 0) {
    }
  } catch (const std::exception&) {
  }
}

std::string AcceptFor(std::string_view key) {
  std::string text(key);
  text += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, d, sizeof d);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string ServerConn::Handshake(std::string_view glued) {
  std::string req = ReadUntil("\r\n\r\n");
  const std::string k = "Sec-WebSocket-Key: ";
  size_t at = req.find(k);
  if (at == std::string::npos) throw std::runtime_error("request without key");
  std::string key = req.substr(at + k.size(), req.find("\r\n", at) - at - k.size());
  std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Accept: " + AcceptFor(key) + "\r\n\r\n";
  resp += glued;
  Write(resp);
  return req;
}

ClientFrame ServerConn::ReadFrame() {
  ClientFrame f;
  std::string h = ReadN(2);
  auto b0 = static_cast<uint8_t>(h[0]), b1 = static_cast<uint8_t>(h[1]);
  f.fin = b0 & 0x80;
  f.rsv = (b0 >> 4) & 7;
  f.opcode = b0 & 0x0f;
  f.masked = b1 & 0x80;
  f.lengthForm = b1 & 0x7f;
  uint64_t len = f.lengthForm;
  if (len == 126) {
    std::string e = ReadN(2);
    len = (uint64_t{static_cast<uint8_t>(e[0])} << 8) | static_cast<uint8_t>(e[1]);
  } else if (len == 127) {
    std::string e = ReadN(8);
    len = 0;
    for (char c : e) len = (len << 8) | static_cast<uint8_t>(c);
  }
  if (f.masked) {
    std::string m = ReadN(4);
    std::memcpy(f.mask, m.data(), 4);
  }
  if (len > (64u << 20)) throw std::runtime_error("frame too long for a test");
  f.payload = ReadN(static_cast<size_t>(len));
  if (f.masked) {
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ f.mask[i % 4]);
  }
  return f;
}

std::string Frame(uint8_t opcode, std::string_view payload, bool fin, uint8_t rsv, const uint8_t* mask) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv << 4) | opcode));
  uint8_t m = mask ? 0x80 : 0;
  size_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<char>(m | n));
  } else if (n <= 65535) {
    out.push_back(static_cast<char>(m | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(uint64_t{n} >> (8 * i)));
  }
  std::string body(payload);
  if (mask) {
    out.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ mask[i % 4]);
  }
  return out + body;
}

std::string CloseFrame(uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code));
  p += reason;
  return Frame(8, p);
}

namespace {

int sniCallback(SSL* ssl, int*, void* arg) {
  auto* out = static_cast<std::string*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  *out = name ? name : "";
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

ScriptServer::ScriptServer(Script script, std::optional<TLSServerConfig> tls, bool ipv6)
    : script_(std::move(script)) {
  if (tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls->certPEM.data(), static_cast<int>(tls->certPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(tls->keyPEM.data(), static_cast<int>(tls->keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    if (!cert || !key || SSL_CTX_use_certificate(tls_, cert) != 1 || SSL_CTX_use_PrivateKey(tls_, key) != 1) {
      throw std::runtime_error("script server: bad certificate or key");
    }
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  listenFd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error(std::string("script server: bind/listen: ") + std::strerror(errno));
  }
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (::pipe(wake_) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { run(); });
}

ScriptServer::~ScriptServer() {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  if (tls_) SSL_CTX_free(tls_);
}

std::vector<std::string> ScriptServer::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

void ScriptServer::run() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    accepted_.fetch_add(1);
    SSL* ssl = nullptr;
    std::string sni;
    if (tls_) {
      SSL_CTX_set_tlsext_servername_callback(tls_, sniCallback);
      SSL_CTX_set_tlsext_servername_arg(tls_, &sni);
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        ::close(fd);
        std::lock_guard lock(mu_);
        failures_.push_back("tls handshake refused");
        continue;
      }
    }
    ServerConn conn(fd, ssl);
    conn.sni = sni;
    try {
      script_(conn);
    } catch (const std::exception& e) {
      std::lock_guard lock(mu_);
      failures_.push_back(e.what());
    }
  }
}

}  // namespace qd::testing
