// Scripted loopback server for the stream and WebSocket tests (the platform's sockets through
// support/test_socket.h, OpenSSL on the server side).
#include "support/script_server.h"

#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

namespace qd::testing {

// Runs a test's script against one loopback client at a time, on a thread that ScriptServer starts
// once its socket listens. run accepts a connection, completes TLS if a context was built, and
// hands the script a ServerConn that owns both handles. Reads go through readSome, and ReadUntil
// and ReadN keep surplus bytes in pending_ for the next call, so the two can be mixed. Frame and
// CloseFrame only build bytes for Write. The texts of failed scripts collect in failures_, which
// mu_ guards between the threads.
ServerConn::~ServerConn() { Drop(); }

// Resetting each handle makes a second call harmless, as when a script drops the connection and
// the destructor follows. SSL_free neither closes the socket nor sends close_notify, so a TLS
// client sees a bare end of stream.
void ServerConn::Drop() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (sock_ != sock::kNoSocket) {
    sock::Close(sock_);
    sock_ = sock::kNoSocket;
  }
}

size_t ServerConn::readSome(char* buf, size_t n, int ms) {
  if (sock_ == sock::kNoSocket) throw std::runtime_error("read on dropped connection");
  // Bytes OpenSSL has already decrypted no longer show on the socket, so waiting for it then could
  // time out with data at hand.
  if ((!ssl_ || SSL_pending(ssl_) == 0) && !sock::WaitReadable(sock_, ms)) {
    throw std::runtime_error("read timed out");
  }
  if (ssl_) {
    size_t got = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
    int err = SSL_get_error(ssl_, 0);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ) return readSome(buf, n, ms);
    return 0;
  }
  return sock::Recv(sock_, buf, n);
}

// Searches all of pending_ after each read, so a delimiter split between two reads is still found;
// bytes after it stay for the next call.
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
      size_t n = sock::Send(sock_, bytes.data(), bytes.size());
      if (n == 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(n);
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

// Leaves pending_ alone, restarts the limit with each chunk, and swallows the timeout so that it
// is not recorded as a failure.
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
  // With the header at 100 and its line ending at 143, the key is the 143 - 100 - 19 = 24
  // characters from 119.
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
    // 0x01 0x2C gives 256 + 44 = 300; the casts keep a negative char from setting the upper bits.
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
  // Checked before the payload is read, so a wrong length fails at once rather than after waiting
  // for that many bytes.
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
  // The shortest length form is chosen: 125 fits the second byte, 300 becomes 126, 0x01, 0x2C, and
  // 65536 takes 127 and eight bytes.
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

// Code 1000 becomes 0x03 0xE8, high byte first. A reason of up to 123 bytes keeps the payload
// within the 125 that WebSocket allows a control frame.
std::string CloseFrame(uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code));
  p += reason;
  return Frame(8, p);
}

namespace {

// OpenSSL calls this inside SSL_accept; it only records the name and lets the handshake go on
// whatever it is.
int sniCallback(SSL* ssl, int*, void* arg) {
  auto* out = static_cast<std::string*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  *out = name ? name : "";
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

ScriptServer::ScriptServer(Script script, std::optional<TLSServerConfig> tls, bool ipv6)
    : script_(std::move(script)), ipv6_(ipv6) {
  if (tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(tls->certPEM.data(), static_cast<int>(tls->certPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(tls->keyPEM.data(), static_cast<int>(tls->keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    bool ok = cert && key && SSL_CTX_use_certificate(tls_, cert) == 1 &&
              SSL_CTX_use_PrivateKey(tls_, key) == 1;
    // The context holds its own references to both, so these are released whether or not loading
    // worked.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
      // The destructor does not run when the constructor throws, so the context is freed here.
      SSL_CTX_free(tls_);
      throw std::runtime_error("script server: bad certificate or key");
    }
  }
  try {
    listen_ = sock::ListenLoopback(ipv6_, port_);
  } catch (...) {
    if (tls_) SSL_CTX_free(tls_);
    throw;
  }
  thread_ = std::thread([this] { run(); });
}

ScriptServer::~ScriptServer() {
  stop_ = true;
  // A connection of its own wakes the accepting thread at once; the thread also looks at the
  // flag between bounded waits, should the connection fail.
  sock::Handle wake = sock::ConnectLoopback(ipv6_, port_);
  // run uses listen_ and tls_, so both must stay until it has ended.
  thread_.join();
  sock::Close(wake);
  sock::Close(listen_);
  if (tls_) SSL_CTX_free(tls_);
}

std::vector<std::string> ScriptServer::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

void ScriptServer::run() {
  for (;;) {
    bool ready = false;
    try {
      ready = sock::WaitReadable(listen_, 200);
    } catch (const std::exception& e) {
      std::lock_guard lock(mu_);
      failures_.push_back(e.what());
      return;
    }
    if (stop_) return;
    if (!ready) continue;
    sock::Handle fd = sock::Accept(listen_);
    if (fd == sock::kNoSocket) continue;
    // This may be the destructor's own connection, which must be neither counted nor given to the
    // script.
    if (stop_) {
      sock::Close(fd);
      return;
    }
    accepted_.fetch_add(1);
    SSL* ssl = nullptr;
    std::string sni;
    if (tls_) {
      SSL_CTX_set_tlsext_servername_callback(tls_, sniCallback);
      // The context is shared but sni is local to this turn; that works because the handshake ends
      // before the next connection is accepted.
      SSL_CTX_set_tlsext_servername_arg(tls_, &sni);
      ssl = SSL_new(tls_);
      // OpenSSL takes a Winsock SOCKET as an int as well.
      SSL_set_fd(ssl, static_cast<int>(fd));
      // SSL_accept reads the socket without WaitReadable, so this bounds each of its receives when
      // a client stays silent.
      sock::SetRecvTimeout(fd, 10000);
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        sock::Close(fd);
        std::lock_guard lock(mu_);
        failures_.push_back("tls handshake refused");
        continue;
      }
    }
    // conn now owns fd and ssl, and releases them at the end of this turn even if the script
    // throws.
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
