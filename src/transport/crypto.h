// The peer packet format and the session keys: X25519 key pairs, the HKDF key schedule bound to
// the session, AES-256-GCM sealed packets, the replay window, the HMAC-authenticated punch
// packets and the 6-digit verification code.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/payload_kinds.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace qd::transport {

inline constexpr uint8_t kMagic[4] = {'Q', 'D', 'P', '1'};
inline constexpr size_t kMaxPayload = core::kMaxPayload;
inline constexpr size_t kHeaderLen = 13;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kSealOverhead = kHeaderLen + 1 + kTagLen;  // 30 bytes
inline constexpr size_t kPunchLen = 29;
inline constexpr size_t kMacLen = 16;

// Packet types (byte 4) and the inner kinds of a sealed packet share one numbering.
inline constexpr uint8_t kPunchRequest = 1;
inline constexpr uint8_t kPunchAck = 2;
inline constexpr uint8_t kKindData = 3;
inline constexpr uint8_t kKindKeepalive = 4;
inline constexpr uint8_t kKindClose = 5;
inline constexpr uint8_t kSealed = 6;

extern const core::Error ErrBadPeerKey;       // "transport: clave pública del otro extremo inválida"
extern const core::Error ErrShortSealed;      // "transport: paquete cifrado corto"
extern const core::Error ErrAuthFailed;       // "transport: autenticación fallida"

// Fills buf from the cryptographic random source.
core::Status randomBytes(std::span<uint8_t> buf);

// An X25519 key pair for one connection attempt; never stored.
struct keyPair {
  std::shared_ptr<EVP_PKEY> priv;
  std::string pub;  // the 32-byte public key in standard base64 with padding (44 characters)
};

core::Result<keyPair> newKeyPair();
// The pair of a known private key (known-answer tests).
core::Result<keyPair> keyPairFromPrivate(std::span<const uint8_t, 32> priv);

// AES-256-GCM with one key (12-byte nonce, 16-byte tag). Safe to use from several threads at
// once: it keeps a few keyed cipher contexts, each behind its own lock, and a caller takes a
// free one, so concurrent senders and the reader never wait on one global lock.
class AEAD {
 public:
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  // Encrypts plain with the nonce and aad, appending ciphertext and tag to out.
  core::Status Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                    std::span<const uint8_t> plain, std::vector<uint8_t>& out) const;
  // Encrypts data where it lies and writes the 16-byte tag (the sending path: no copies).
  core::Status SealInPlace(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
                           std::span<uint8_t> data, std::span<uint8_t, kTagLen> tag) const;
  // Decrypts sealed (ciphertext then tag) into out; false when the tag does not match. With
  // first, the first plaintext byte goes there and out holds the rest (false when there is no
  // first byte).
  bool Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> aad,
            std::span<const uint8_t> sealed, std::vector<uint8_t>& out, uint8_t* first = nullptr) const;

 private:
  friend core::Result<std::shared_ptr<AEAD>> newGCM(std::span<const uint8_t> key);
  AEAD() = default;
  static constexpr size_t kSlots = 4;
  struct Slot {
    std::mutex mu;
    EVP_CIPHER_CTX* enc = nullptr;
    EVP_CIPHER_CTX* dec = nullptr;
  };
  Slot& acquire(std::unique_lock<std::mutex>& lock) const;
  mutable std::array<Slot, kSlots> slots_;
};

// A new AEAD for a 32-byte key.
core::Result<std::shared_ptr<AEAD>> newGCM(std::span<const uint8_t> key);

struct sessionKeys {
  std::shared_ptr<AEAD> send;
  std::shared_ptr<AEAD> recv;
  std::string sas;  // the verification code, "123 456"
};

// The key schedule. role is the own role ("client" for the agent, "operator" for the
// technician); sessionID and punchKey come from the session parameters.
core::Result<sessionKeys> deriveKeys(const keyPair& own, std::string_view peerPub,
                                     std::string_view sessionID, std::string_view role,
                                     std::span<const uint8_t> punchKey);

// The 72 bytes of the key schedule (key A, key B, verification number), for deriveKeys and for
// known-answer tests.
core::Result<std::array<uint8_t, 72>> deriveKeyMaterial(const keyPair& own, std::string_view peerPub,
                                                       std::string_view sessionID,
                                                       std::string_view role,
                                                       std::span<const uint8_t> punchKey);

// The commitment of the end of this role ("client" or "operator") to its public key pub (the
// base64 text "candidates" carries): the base64 of SHA-256("qd-commit-v1|" sessionID "|" role "|"
// pub). The role keeps one end's commitment from passing for the other's.
std::string commitmentOf(std::string_view pub, std::string_view sessionID, std::string_view role);

// The transcript of a link as one end saw it, the same text at both ends when nobody sits
// between them: "qd-link-v1|" sessionID "|" the agent's key "|" the technician's key "|" the
// agent's commitment "|" the technician's commitment. What the technician proves inside the
// link is bound to it.
std::string transcriptOf(std::string_view sessionID, std::string_view agentPub,
                         std::string_view techPub, std::string_view agentCommit,
                         std::string_view techCommit);

// A reconnect grant's secret never crosses the server. A join carries its identifier: the first
// 16 bytes of HMAC-SHA-256(secret, "qd-grant-id-v1") as 32 lower-case hexadecimal digits; inside
// the link the technician proves the secret with grantProof, HMAC-SHA-256(secret,
// "qd-grant-proof-v1|" transcript), which is worth nothing on any other link. An empty result
// (the HMAC failed) matches nothing.
std::string grantID(std::span<const uint8_t> secret);
std::vector<uint8_t> grantProof(std::span<const uint8_t> secret, std::string_view transcript);

// The verification code of a 64-bit number: modulo 1,000,000 as "ddd ddd".
std::string verificationCode(uint64_t n);

// Appends the sealed packet (header, ciphertext of kind + payload, tag) to out.
core::Status sealInto(const AEAD& aead, uint64_t counter, uint8_t kind,
                      std::span<const uint8_t> payload, std::vector<uint8_t>& out);
core::Result<std::vector<uint8_t>> seal(const AEAD& aead, uint64_t counter, uint8_t kind,
                                        std::span<const uint8_t> payload);

struct openedHeader {
  uint64_t counter;
  uint8_t kind;
};
// Opens a sealed packet; the payload (without the kind byte) replaces the content of payload.
core::Result<openedHeader> openInto(const AEAD& aead, std::span<const uint8_t> packet,
                                    std::vector<uint8_t>& payload);

struct opened {
  uint64_t counter;
  uint8_t kind;
  std::vector<uint8_t> payload;
};
core::Result<opened> open(const AEAD& aead, std::span<const uint8_t> packet);

// The replay window: accepts each counter at most once, and only within the 1024 highest seen.
class replayFilter {
 public:
  bool check(uint64_t c);

 private:
  std::mutex mu_;
  uint64_t max_ = 0;
  std::array<uint64_t, 16> bits_{};
};

// First 16 bytes of HMAC-SHA-256(punchKey, "QDP1" | type | random8).
std::array<uint8_t, kMacLen> computeMAC(std::span<const uint8_t> punchKey, uint8_t type,
                                        std::span<const uint8_t, 8> random8);

// A new punch packet of the type (1 or 2) with fresh random bytes.
core::Result<std::array<uint8_t, kPunchLen>> buildAuth(std::span<const uint8_t> punchKey,
                                                       uint8_t type);

struct punchParse {
  uint8_t type = 0;
  bool valid = false;
};
// Whether packet is a valid punch packet under the key (exact length, type 1 or 2, MAC compared
// in constant time), and its type.
punchParse parse(std::span<const uint8_t> punchKey, std::span<const uint8_t> packet);

}  // namespace qd::transport
