// WebSocket client: opening handshake and framing.
#include "ws/websocket.h"

#include <cstring>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "core/bytes.h"
#include "core/defer.h"
#include "core/encoding.h"
#include "core/utf8.h"
#include "net/context_watch.h"
#include "net/tcp.h"
#include "ws/proxy.h"

namespace qd::ws {

const core::Error ErrBadHandshake{"websocket: respuesta de handshake inválida"};
// The cause protocolError attaches to its errors, so callers can match this value whatever the
// detailed text says.
const core::Error ErrProtocol{"websocket: error de protocolo"};
const core::Error ErrMessageTooBig{"websocket: mensaje demasiado grande"};
const core::Error ErrInvalidUTF8{"websocket: texto no UTF-8"};
const core::Error ErrBadDataOpcode{"websocket: opcode de datos inválido"};

namespace {

constexpr uint8_t opContinuation = 0, opText = 1, opBinary = 2, opClose = 8, opPing = 9, opPong = 10;
// Bounds the 64-bit length form so that it fits int64_t and ReadMessage can add it to the bytes
// already held without overflow.
constexpr int64_t kMaxFrameLength = int64_t{1} << 62;
constexpr size_t kReaderSize = 4096;
constexpr auto kWriteTimeout = std::chrono::seconds(10);

// RAND_bytes reports success only with 1; any other result becomes an error, so no handshake key
// or frame mask is sent from an unfilled buffer.
core::Status randomBytes(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return core::Fail(core::Error("websocket: fallo de la fuente aleatoria"));
  }
  return {};
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string CloseError::Message() const { return fmt::format("websocket cerrado: {} {}", Code, Reason); }

// Hashes the key text as sent, not the 16 bytes it encodes, joined to the protocol's fixed GUID.
// The 20-byte digest becomes 28 Base64 characters.
std::string computeAccept(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text = std::string(key) + std::string(kGUID);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return core::Base64Encode(digest);
}

// Compares whole list elements, not substrings: "h2c, WebSocket" holds the token "websocket", but
// "websocket2" does not.
bool headerContainsToken(const Response& r, std::string_view name, std::string_view token) {
  for (const std::string& value : r.Values(name)) {
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view elem = rest.substr(0, comma);
      while (!elem.empty() && (elem.front() == ' ' || elem.front() == '\t')) elem.remove_prefix(1);
      while (!elem.empty() && (elem.back() == ' ' || elem.back() == '\t')) elem.remove_suffix(1);
      if (elem.size() == token.size() &&
          std::equal(elem.begin(), elem.end(), token.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return true;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string dialPort(const URL& u) {
  if (!u.Port.empty()) return u.Port;
  return u.Scheme == "wss" ? "443" : "80";
}

std::string dialAddress(const URL& u) { return net::JoinHostPort(u.Hostname, dialPort(u)); }

core::Result<std::unique_ptr<Conn>> Dial(const core::Context& parent, std::string_view rawURL,
                                         const DialOptions* opts) {
  // Without a deadline of the caller's the whole dial (each address's connect, TLS and the
  // upgrade) is still bounded, as a frame read is: a server that accepts and never answers, or
  // addresses that never answer, must not hold the caller for ever.
  const core::Duration bound =
      opts && opts->DialTimeout > core::Duration::zero() ? opts->DialTimeout : kDialTimeout;
  // A child of the caller's context, so that ending it at the way out leaves the caller's alone.
  const core::Context ctx = parent.Deadline() ? parent.WithCancel() : parent.WithTimeout(bound);
  // Locals are destroyed in reverse order, so this cancel runs after the watch below is gone.
  // Cancelling while the watch still lived could close the stream just handed to the new Conn.
  core::Defer release([&] { ctx.Cancel(); });
  auto u = ParseURL(rawURL);
  if (!u) return core::Fail(u.error());
  if (u->Scheme != "ws" && u->Scheme != "wss") {
    return core::Fail(core::Errorf("websocket: esquema no soportado \"{}\"", u->Scheme));
  }
  // Extra headers go out as written; a line break would smuggle in headers of its own.
  if (opts) {
    // All extra headers are checked before any connection is made, so a bad one fails without
    // network traffic. The colon is refused in names because it ends the name on the wire.
    for (const auto& [name, values] : opts->Header) {
      if (name.empty() || hasLineBreak(name) || name.find(':') != std::string::npos) {
        return core::Fail(core::Errorf("websocket: cabecera no válida \"{}\"", name));
      }
      for (const auto& v : values) {
        if (hasLineBreak(v)) return core::Fail(core::Errorf("websocket: cabecera no válida \"{}\"", name));
      }
    }
  }
  auto proxy = ProxyFor(opts ? opts->Proxy : "", {u->Scheme, u->Hostname, dialPort(*u)});
  if (!proxy) return core::Fail(proxy.error());
  // An empty proxy result means a direct connection. Either way the outcome is a stream to the
  // target, and for wss the TLS handshake below runs over it with the target's name, not the
  // proxy's.
  auto tcp = *proxy ? DialThrough(ctx, **proxy, u->Hostname, dialPort(*u))
                    : net::DialTCP(ctx, u->Hostname, dialPort(*u));
  if (!tcp) return core::Fail(tcp.error());
  std::unique_ptr<net::Stream> nc;
  if (u->Scheme == "wss") {
    // Works on a copy because ServerName may be filled in from the URL; the caller's options stay
    // unchanged.
    net::TLSConfig cfg = opts && opts->TLSConfig ? *opts->TLSConfig : net::TLSConfig{};
    if (cfg.ServerName.empty()) cfg.ServerName = u->Hostname;
    auto tls = net::TLSClient(ctx, std::move(*tcp), cfg);
    if (!tls) return core::Fail(tls.error());
    nc = std::move(*tls);
  } else {
    nc = std::move(*tcp);
  }

  // From here the context's end closes the stream, which ends any wait of the exchange.
  net::Stream* raw = nc.get();
  net::ContextWatch watch(ctx, [raw] { raw->Close(); });
  // Every failure from here on goes through this, which closes the stream and picks the error. A
  // stream closed by the watch fails with some I/O error, so the context's own error is reported
  // in its place.
  auto fail = [&](core::Error e) -> core::Result<std::unique_ptr<Conn>> {
    nc->Close();
    if (watch.Triggered()) return core::Fail(ctx.Err());
    if (e == net::ErrTimeout && ctx.Deadline()) return core::Fail(core::ErrDeadlineExceeded);
    return core::Fail(std::move(e));
  };
  if (auto d = ctx.Deadline()) {
    nc->SetReadDeadline(d);
    nc->SetWriteDeadline(d);
  }

  // A new key for each dial: 16 random bytes, 24 characters in Base64. The reply must prove it saw
  // this key through Sec-WebSocket-Accept.
  uint8_t keyBytes[16];
  if (auto r = randomBytes(keyBytes); !r) return fail(r.error());
  std::string key = core::Base64Encode(keyBytes);

  // Host goes out as written in the URL, so an IPv6 literal keeps its brackets and an explicit
  // port stays.
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n", u->RequestURI(), u->Host);
  req += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  req += fmt::format("Sec-WebSocket-Key: {}\r\n", key);
  req += "Sec-WebSocket-Version: 13\r\n";
  if (opts) {
    for (const auto& [name, values] : opts->Header) {
      for (const auto& v : values) req += fmt::format("{}: {}\r\n", name, v);
    }
  }
  req += "\r\n";
  if (auto w = nc->Write(req); !w) return fail(w.error());

  // The same reader goes on to Conn, because the server may send frames right behind its response
  // and they may already be in this buffer. It refers to the stream object itself, which stays in
  // place when nc is moved.
  auto br = std::make_unique<BufferedReader>(*nc, kReaderSize);
  auto resp = ReadResponse(*br);
  if (!resp) {
    if (core::Is(resp.error(), net::ErrTimeout) && ctx.Deadline()) return fail(core::ErrDeadlineExceeded);
    return fail(resp.error());
  }
  if (resp->StatusCode != 101) return fail(core::Errorf("websocket: handshake rechazado: {}", resp->Status));
  if (!headerContainsToken(*resp, "Upgrade", "websocket") ||
      resp->Get("Sec-WebSocket-Accept") != computeAccept(key)) {
    return fail(ErrBadHandshake);
  }
  // The context may have ended after the response was read; the stream would then already be
  // closed.
  if (watch.Triggered()) return fail(ctx.Err());
  // The deadlines are absolute times, so those of the handshake would otherwise cut off later
  // reads. Writes set their own for each frame, reads only when ReadTimeout is above zero.
  nc->SetReadDeadline(std::nullopt);
  nc->SetWriteDeadline(std::nullopt);
  return std::make_unique<Conn>(std::move(nc), std::move(br));
}

Conn::Conn(std::unique_ptr<net::Stream> nc, std::unique_ptr<BufferedReader> br)
    : nc_(std::move(nc)), br_(std::move(br)) {}

Conn::~Conn() { Close(); }

// Reads two fixed bytes, then the longer length and the mask if announced. For 0x81 0x05 it
// returns a final text frame of 5 bytes. A malformed header sends a Close frame through
// protocolError; a failed read returns its error alone.
core::Result<frameHeader> Conn::readFrameHeader() {
  uint8_t b[8];
  if (auto r = br_->ReadFull(std::span(b, 2)); !r) return core::Fail(r.error());
  frameHeader h;
  h.fin = (b[0] & 0x80) != 0;
  if ((b[0] & 0x70) != 0) return core::Fail(protocolError("bits RSV no nulos"));
  h.opcode = b[0] & 0x0f;
  h.masked = (b[1] & 0x80) != 0;
  uint8_t len7 = b[1] & 0x7f;
  if (len7 == 126) {
    if (auto r = br_->ReadFull(std::span(b, 2)); !r) return core::Fail(r.error());
    h.length = core::GetU16(b);
  } else if (len7 == 127) {
    if (auto r = br_->ReadFull(std::span(b, 8)); !r) return core::Fail(r.error());
    uint64_t l = core::GetU64(b);
    if (l > static_cast<uint64_t>(kMaxFrameLength)) return core::Fail(protocolError("longitud inválida"));
    h.length = static_cast<int64_t>(l);
  } else {
    h.length = len7;
  }
  if (h.masked) {
    if (auto r = br_->ReadFull(std::span(h.mask, 4)); !r) return core::Fail(r.error());
  }
  if (h.masked && !isServer_) return core::Fail(protocolError("frame de servidor enmascarado"));
  // Control frames may come between the fragments of a message, so they must be whole and short.
  // The 125-byte cap also means a ping's payload always fits in the pong that returns it.
  if (h.opcode >= 8 && (!h.fin || h.length > 125)) return core::Fail(protocolError("frame de control inválido"));
  return h;
}

// Reads frames until a data message is complete, keeping the partial message in msg. Control
// frames are handled inside the loop and leave msg untouched. An error drops whatever was gathered
// so far.
core::Result<Message> Conn::ReadMessage() {
  const int64_t limit = MaxMessageSize > 0 ? MaxMessageSize : kDefaultMaxMessageSize;
  Message msg;
  bool started = false;
  for (;;) {
    // Renewed for each frame, so it bounds one header with its payload, not a whole fragmented
    // message.
    if (ReadTimeout > core::Duration::zero()) nc_->SetReadDeadline(core::SteadyClock::now() + ReadTimeout);
    auto h = readFrameHeader();
    if (!h) return core::Fail(h.error());
    // Tested before the payload is allocated, so a huge announced length costs no memory. With the
    // default limit of 1048576, holding 1000000 bytes and announcing 60000 more is refused.
    // Control frames are exempt, as their size is already capped.
    if (h->opcode < 8 && static_cast<int64_t>(msg.Data.size()) + h->length > limit) {
      writeClose(CloseMessageTooBig, "mensaje demasiado grande");
      return core::Fail(ErrMessageTooBig);
    }
    std::vector<uint8_t> payload(static_cast<size_t>(h->length));
    if (auto r = br_->ReadFull(payload); !r) return core::Fail(r.error());
    if (h->masked) {
      for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= h->mask[i % 4];
    }
    switch (h->opcode) {
      case opClose: {
        int code = CloseNormalClosure;
        std::string reason;
        if (payload.size() >= 2) {
          code = core::GetU16(payload.data());
          reason.assign(payload.begin() + 2, payload.end());
        }
        // The peer's code is echoed without its reason, or 1000 when the payload carries no code.
        // If this end had already sent a Close frame, nothing more is written.
        writeClose(code, "");
        return core::Fail(core::Error::Make<CloseError>(code, std::move(reason)));
      }
      case opPing:
        if (auto w = writeFrame(opPong, payload); !w) return core::Fail(w.error());
        break;
      case opPong:
        break;
      case opText:
      case opBinary:
        if (started) return core::Fail(protocolError("nuevo mensaje antes de terminar el fragmentado"));
        started = true;
        msg.Type = h->opcode;
        msg.Data = std::move(payload);
        break;
      case opContinuation:
        if (!started) return core::Fail(protocolError("continuación sin mensaje inicial"));
        msg.Data.insert(msg.Data.end(), payload.begin(), payload.end());
        break;
      default:
        return core::Fail(protocolError("opcode desconocido"));
    }
    // Control frames also carry fin, so without the opcode test a ping between two fragments would
    // end the message early.
    if (started && h->fin && h->opcode < 8) break;
  }
  // Checked on the reassembled text because a fragment may end in the middle of a multi-byte
  // character.
  if (msg.Type == TextMessage && !core::ValidUTF8(msg.Text())) {
    writeClose(CloseInvalidFramePayloadData, "texto no UTF-8");
    return core::Fail(ErrInvalidUTF8);
  }
  return msg;
}

core::Status Conn::WriteMessage(int type, std::span<const uint8_t> data) {
  if (type != TextMessage && type != BinaryMessage) return core::Fail(ErrBadDataOpcode);
  return writeFrame(static_cast<uint8_t>(type), data);
}

// closeSent_ is tested under the same lock that covers the write, so no data frame or pong can
// follow a Close frame.
core::Status Conn::writeFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  std::lock_guard lock(wmu_);
  if (closeSent_) return core::Fail(net::ErrClosed);
  return writeFrameLocked(opcode, payload);
}

// The caller must hold wmu_. Header, mask key and payload are built in one buffer and written with
// a single call. The frame is always final, so messages are never fragmented on sending.
core::Status Conn::writeFrameLocked(uint8_t opcode, std::span<const uint8_t> payload) {
  uint8_t key[4];
  if (auto r = randomBytes(key); !r) return r;
  std::vector<uint8_t> frame;
  // The largest header takes 14 bytes: 2 fixed, 8 of extended length and 4 of mask key.
  frame.reserve(14 + payload.size());
  core::ByteWriter w(frame);
  w.U8(0x80 | opcode);
  size_t n = payload.size();
  // The shortest length form that fits is used: 125 bytes go in the 7-bit field, 200 as 126 plus a
  // 16-bit length, 70000 as 127 plus a 64-bit one.
  if (n <= 125) {
    w.U8(0x80 | static_cast<uint8_t>(n));
  } else if (n <= 65535) {
    w.U8(0x80 | 126).U16(static_cast<uint16_t>(n));
  } else {
    w.U8(0x80 | 127).U64(n);
  }
  w.Bytes(key);
  size_t start = frame.size();
  w.Bytes(payload);
  // Masking is done on the copy in frame, so the caller's data is not changed.
  for (size_t i = 0; i < n; ++i) frame[start + i] ^= key[i % 4];
  // Bounds how long a stalled peer can keep this thread, and any other writer waiting for wmu_, in
  // the write.
  nc_->SetWriteDeadline(core::SteadyClock::now() + kWriteTimeout);
  return nc_->Write(std::span<const uint8_t>(frame));
}

core::Status Conn::writeClose(int code, std::string_view reason) {
  std::lock_guard lock(wmu_);
  if (closeSent_) return {};
  // A control payload holds 125 bytes at most, and the code takes 2 of them.
  if (reason.size() > 123) reason = reason.substr(0, 123);
  std::vector<uint8_t> payload;
  core::ByteWriter(payload).U16(static_cast<uint16_t>(code)).Text(reason);
  auto r = writeFrameLocked(opClose, payload);
  // Set even when the write failed, so a Close frame is tried only once and later writeFrame calls
  // get ErrClosed.
  closeSent_ = true;
  return r;
}

core::Error Conn::protocolError(std::string_view reason) {
  writeClose(CloseProtocolError, reason);
  return core::Error(fmt::format("websocket: error de protocolo: {}", reason), ErrProtocol);
}

// The result of sending the Close frame is dropped, so the stream is closed even when the peer can
// no longer be written to.
core::Status Conn::CloseWithReason(int code, std::string_view reason) {
  writeClose(code, reason);
  return Close();
}

// Takes no wmu_, so it need not wait behind a stalled frame write. Only the call that really
// closes returns the stream's status; later ones, including the destructor's, get a default
// status.
core::Status Conn::Close() {
  core::Status result;
  std::call_once(closeOnce_, [&] { result = nc_->Close(); });
  return result;
}

}  // namespace qd::ws
