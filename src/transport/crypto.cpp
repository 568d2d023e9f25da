// Packet sealing, key schedule and punch authentication on OpenSSL 3 (EVP).
#include "transport/crypto.h"

#include <functional>
#include <thread>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include "core/bytes.h"
#include "core/encoding.h"

namespace qd::transport {

const core::Error ErrBadPeerKey{"transport: clave pública del otro extremo inválida"};
const core::Error ErrShortSealed{"transport: paquete cifrado corto"};
const core::Error ErrAuthFailed{"transport: autenticación fallida"};

namespace {

constexpr std::string_view kLabel = "qd-e2e-v1|";

// The newest OpenSSL error as an error value with our prefix.
core::Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "error desconocido";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  return core::Errorf("transport: {}: {}", what, buf);
}

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

std::array<uint8_t, 12> nonceFor(std::span<const uint8_t> counter8) {
  std::array<uint8_t, 12> n{};
  std::copy(counter8.begin(), counter8.end(), n.begin() + 4);
  return n;
}

}  // namespace

core::Status randomBytes(std::span<uint8_t> buf) {
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    return core::Fail(sslError("fuente aleatoria"));
  }
  return {};
}

namespace {

core::Result<keyPair> pairOf(EVP_PKEY* raw) {
  keyPair kp;
  kp.priv.reset(raw, EVP_PKEY_free);
  uint8_t pub[32];
  size_t len = sizeof pub;
  if (EVP_PKEY_get_raw_public_key(raw, pub, &len) != 1 || len != 32) {
    return core::Fail(sslError("clave pública X25519"));
  }
  kp.pub = core::Base64Encode(pub);
  return kp;
}

}  // namespace

core::Result<keyPair> newKeyPair() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (!raw) return core::Fail(sslError("generación de clave X25519"));
  return pairOf(raw);
}

core::Result<keyPair> keyPairFromPrivate(std::span<const uint8_t, 32> priv) {
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  if (!raw) return core::Fail(sslError("clave privada X25519"));
  return pairOf(raw);
}

// --- AEAD ---

AEAD::~AEAD() {
  for (auto& s : slots_) {
    EVP_CIPHER_CTX_free(s.enc);  // frees and cleanses the key schedule
    EVP_CIPHER_CTX_free(s.dec);
  }
}

core::Result<std::shared_ptr<AEAD>> newGCM(std::span<const uint8_t> key) {
  if (key.size() != 32) return core::Fail(core::Error("transport: la clave AES-256 debe tener 32 bytes"));
  std::shared_ptr<AEAD> a(new AEAD());
  for (auto& s : a->slots_) {
    s.enc = EVP_CIPHER_CTX_new();
    s.dec = EVP_CIPHER_CTX_new();
    if (!s.enc || !s.dec ||
        EVP_EncryptInit_ex(s.enc, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(s.dec, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
      return core::Fail(sslError("AES-256-GCM"));
    }
  }
  return a;
}

AEAD::Slot& AEAD::acquire(std::unique_lock<std::mutex>& lock) const {
  // Each thread starts at its own slot; a busy slot is skipped, and only when all are busy
  // does the caller wait for its own.
  static thread_local const size_t home = std::hash<std::thread::id>{}(std::this_thread::get_id());
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& s = slots_[(home + i) % kSlots];
    std::unique_lock l(s.mu, std::try_to_lock);
    if (l.owns_lock()) {
      lock = std::move(l);
      return s;
    }
  }
  Slot& s = slots_[home % kSlots];
  lock = std::unique_lock(s.mu);
  return s;
}

core::Status AEAD::SealInPlace(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                               std::span<uint8_t> data, std::span<uint8_t, kTagLen> tag) const {
  std::unique_lock<std::mutex> lock;
  Slot& s = acquire(lock);
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(s.enc, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(s.enc, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(s.enc, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(s.enc, data.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(s.enc, EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) != 1) {
    return core::Fail(sslError("cifrado"));
  }
  return {};
}

core::Status AEAD::Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                        std::span<const uint8_t> plain, std::vector<uint8_t>& out) const {
  size_t start = out.size();
  out.insert(out.end(), plain.begin(), plain.end());
  out.resize(out.size() + kTagLen);
  auto data = std::span(out).subspan(start, plain.size());
  auto st = SealInPlace(nonce, aad, data, std::span<uint8_t, kTagLen>(out.data() + start + plain.size(), kTagLen));
  if (!st) out.resize(start);
  return st;
}

bool AEAD::Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                std::span<const uint8_t> sealed, std::vector<uint8_t>& out, uint8_t* first) const {
  if (sealed.size() < kTagLen + (first ? 1 : 0)) return false;
  size_t n = sealed.size() - kTagLen;
  std::unique_lock<std::mutex> lock;
  Slot& s = acquire(lock);
  size_t skip = first ? 1 : 0;
  out.resize(n - skip);
  int len = 0, fin = 0, head = 0;
  // The tag is given as a copy: the ctrl takes a non-const pointer.
  uint8_t tag[kTagLen];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag);
  bool ok = EVP_DecryptInit_ex(s.dec, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_DecryptUpdate(s.dec, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
            (!first || EVP_DecryptUpdate(s.dec, first, &head, sealed.data(), 1) == 1) &&
            EVP_DecryptUpdate(s.dec, out.data(), &len, sealed.data() + skip, static_cast<int>(n - skip)) == 1 &&
            EVP_CIPHER_CTX_ctrl(s.dec, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
            EVP_DecryptFinal_ex(s.dec, out.data() + len, &fin) == 1;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
  }
  return ok;
}

// --- key schedule ---

std::string verificationCode(uint64_t n) {
  std::string digits = fmt::format("{:06}", n % 1'000'000);
  return digits.substr(0, 3) + " " + digits.substr(3);
}

core::Result<std::array<uint8_t, 72>> deriveKeyMaterial(const keyPair& own, std::string_view peerPub,
                                                       std::string_view sessionID,
                                                       std::string_view role,
                                                       std::span<const uint8_t> punchKey) {
  auto peerRaw = core::Base64Decode(peerPub);
  if (!peerRaw || peerRaw->size() != 32) return core::Fail(ErrBadPeerKey);
  std::shared_ptr<EVP_PKEY> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerRaw->data(), 32), EVP_PKEY_free);
  if (!peer) return core::Fail(ErrBadPeerKey);

  uint8_t secret[32];
  size_t secretLen = sizeof secret;
  PkeyCtx dctx(EVP_PKEY_CTX_new(own.priv.get(), nullptr));
  if (!dctx || EVP_PKEY_derive_init(dctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(dctx.get(), secret, &secretLen) != 1 || secretLen != 32) {
    return core::Fail(sslError("acuerdo X25519"));
  }

  // Both ends put the agent's key first: the operator's own key goes second.
  std::string_view first = own.pub, second = peerPub;
  if (role == "operator") std::swap(first, second);
  std::string info = fmt::format("{}{}|{}|{}", kLabel, sessionID, first, second);

  std::array<uint8_t, 72> okm{};
  size_t okmLen = okm.size();
  PkeyCtx kctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  bool ok = kctx && EVP_PKEY_derive_init(kctx.get()) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(kctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(kctx.get(), punchKey.data(),
                                        static_cast<int>(punchKey.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(kctx.get(), secret, static_cast<int>(secretLen)) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(kctx.get(), reinterpret_cast<const uint8_t*>(info.data()),
                                        static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(kctx.get(), okm.data(), &okmLen) == 1 && okmLen == okm.size();
  OPENSSL_cleanse(secret, sizeof secret);
  if (!ok) {
    OPENSSL_cleanse(okm.data(), okm.size());
    return core::Fail(sslError("HKDF"));
  }
  return okm;
}

core::Result<sessionKeys> deriveKeys(const keyPair& own, std::string_view peerPub,
                                     std::string_view sessionID, std::string_view role,
                                     std::span<const uint8_t> punchKey) {
  auto okm = deriveKeyMaterial(own, peerPub, sessionID, role, punchKey);
  if (!okm) return core::Fail(okm.error());
  auto a = newGCM(std::span<const uint8_t>(okm->data(), 32));
  auto b = newGCM(std::span<const uint8_t>(okm->data() + 32, 32));
  uint64_t code = core::GetU64(okm->data() + 64);
  OPENSSL_cleanse(okm->data(), okm->size());
  if (!a) return core::Fail(a.error());
  if (!b) return core::Fail(b.error());
  sessionKeys keys;
  // The agent ("client") seals with key A, the technician with key B.
  if (role == "client") {
    keys.send = *a;
    keys.recv = *b;
  } else {
    keys.send = *b;
    keys.recv = *a;
  }
  keys.sas = verificationCode(code);
  return keys;
}

// --- commitment and transcript ---

std::string commitmentOf(std::string_view pub, std::string_view sessionID, std::string_view role) {
  const std::string text = fmt::format("qd-commit-v1|{}|{}|{}", sessionID, role, pub);
  uint8_t digest[32];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    // Without a digest no commitment can match: an empty text never equals a received one.
    ERR_clear_error();
    return {};
  }
  return core::Base64Encode(digest);
}

std::string transcriptOf(std::string_view sessionID, std::string_view agentPub,
                         std::string_view techPub, std::string_view agentCommit,
                         std::string_view techCommit) {
  return fmt::format("qd-link-v1|{}|{}|{}|{}|{}", sessionID, agentPub, techPub, agentCommit,
                     techCommit);
}

std::vector<uint8_t> grantProof(std::span<const uint8_t> secret, std::string_view transcript) {
  const std::string msg = fmt::format("qd-grant-proof-v1|{}", transcript);
  std::vector<uint8_t> mac(32);
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), mac.data(), &len) == nullptr ||
      len != mac.size()) {
    ERR_clear_error();
    return {};
  }
  return mac;
}

std::string grantID(std::span<const uint8_t> secret) {
  static constexpr std::string_view kLabel = "qd-grant-id-v1";
  uint8_t mac[32];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
           reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size(), mac, &len) == nullptr ||
      len != sizeof mac) {
    ERR_clear_error();
    return {};
  }
  return core::HexEncode(std::span<const uint8_t>(mac, 16));
}

// --- sealed packets ---

core::Status sealInto(const AEAD& aead, uint64_t counter, uint8_t kind,
                      std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  // Header, kind and payload are written once into out and encrypted there.
  size_t start = out.size();
  out.resize(start + kSealOverhead + payload.size());
  uint8_t* p = out.data() + start;
  std::copy(std::begin(kMagic), std::end(kMagic), p);
  p[4] = kSealed;
  core::PutU64(p + 5, counter);
  auto nonce = nonceFor(std::span<const uint8_t>(p + 5, 8));
  p[kHeaderLen] = kind;
  std::copy(payload.begin(), payload.end(), p + kHeaderLen + 1);
  auto st = aead.SealInPlace(nonce, std::span<const uint8_t>(p, kHeaderLen),
                             std::span<uint8_t>(p + kHeaderLen, 1 + payload.size()),
                             std::span<uint8_t, kTagLen>(p + kHeaderLen + 1 + payload.size(), kTagLen));
  if (!st) out.resize(start);
  return st;
}

core::Result<std::vector<uint8_t>> seal(const AEAD& aead, uint64_t counter, uint8_t kind,
                                        std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(kSealOverhead + payload.size());
  if (auto st = sealInto(aead, counter, kind, payload, out); !st) return core::Fail(st.error());
  return out;
}

core::Result<openedHeader> openInto(const AEAD& aead, std::span<const uint8_t> packet,
                                    std::vector<uint8_t>& payload) {
  if (packet.size() < kSealOverhead || packet[4] != kSealed) return core::Fail(ErrShortSealed);
  auto nonce = nonceFor(packet.subspan(5, 8));
  // The kind byte is decrypted apart, so that the payload lands in place without a move.
  uint8_t kind = 0;
  if (!aead.Open(nonce, packet.first(kHeaderLen), packet.subspan(kHeaderLen), payload, &kind)) {
    return core::Fail(ErrAuthFailed);
  }
  return openedHeader{core::GetU64(packet.data() + 5), kind};
}

core::Result<opened> open(const AEAD& aead, std::span<const uint8_t> packet) {
  opened o;
  auto h = openInto(aead, packet, o.payload);
  if (!h) return core::Fail(h.error());
  o.counter = h->counter;
  o.kind = h->kind;
  return o;
}

// --- replay window ---

bool replayFilter::check(uint64_t c) {
  std::lock_guard lock(mu_);
  if (c == 0) return false;
  if (c > max_) {
    if (c - max_ >= 1024) {
      bits_.fill(0);
    } else {
      // Counted up to c itself rather than compared with <=: c may be the largest counter,
      // past which k would wrap to 0 and never stop.
      for (uint64_t k = max_; k != c;) {
        ++k;
        bits_[(k % 1024) / 64] &= ~(uint64_t{1} << (k % 64));
      }
    }
    max_ = c;
  } else if (max_ - c >= 1024) {
    return false;
  }
  uint64_t& word = bits_[(c % 1024) / 64];
  uint64_t bit = uint64_t{1} << (c % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

// --- punch packets ---

std::array<uint8_t, kMacLen> computeMAC(std::span<const uint8_t> punchKey, uint8_t type,
                                        std::span<const uint8_t, 8> random8) {
  uint8_t msg[13];
  std::copy(std::begin(kMagic), std::end(kMagic), msg);
  msg[4] = type;
  std::copy(random8.begin(), random8.end(), msg + 5);
  uint8_t full[32];
  unsigned int len = 0;
  std::array<uint8_t, kMacLen> mac{};
  if (HMAC(EVP_sha256(), punchKey.data(), static_cast<int>(punchKey.size()), msg, sizeof msg,
           full, &len) != nullptr) {
    std::copy(full, full + kMacLen, mac.begin());
  } else {
    // Without a MAC the packet can never validate: fill with fresh random bytes instead of a
    // predictable value.
    ERR_clear_error();
    (void)RAND_bytes(mac.data(), static_cast<int>(mac.size()));
  }
  return mac;
}

core::Result<std::array<uint8_t, kPunchLen>> buildAuth(std::span<const uint8_t> punchKey,
                                                       uint8_t type) {
  std::array<uint8_t, kPunchLen> p{};
  std::copy(std::begin(kMagic), std::end(kMagic), p.begin());
  p[4] = type;
  if (auto st = randomBytes(std::span<uint8_t>(p.data() + 5, 8)); !st) {
    return core::Fail(st.error());
  }
  auto mac = computeMAC(punchKey, type, std::span<const uint8_t, 8>(p.data() + 5, 8));
  std::copy(mac.begin(), mac.end(), p.begin() + 13);
  return p;
}

punchParse parse(std::span<const uint8_t> punchKey, std::span<const uint8_t> packet) {
  punchParse r;
  if (packet.size() <= 4 || !std::equal(std::begin(kMagic), std::end(kMagic), packet.begin())) {
    return r;
  }
  if (packet.size() < 5) return r;
  uint8_t type = packet[4];
  if ((type != kPunchRequest && type != kPunchAck) || packet.size() != kPunchLen) return r;
  auto mac = computeMAC(punchKey, type, std::span<const uint8_t, 8>(packet.data() + 5, 8));
  if (CRYPTO_memcmp(mac.data(), packet.data() + 13, kMacLen) != 0) return r;
  r.type = type;
  r.valid = true;
  return r;
}

}  // namespace qd::transport
