// Ed25519 tokens: the agent's check and the technician's signing, on OpenSSL.
#include "unattended/token.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <charconv>
#include <limits>
#include <memory>
#include <vector>

#include "core/encoding.h"
#include "core/utf8.h"
#include "unattended/files.h"

namespace qd::unattended {

// Signs and checks texts with Ed25519 and moves keys between hexadecimal text, raw seeds and PEM
// files. Tokens, link proofs and sign-ins share signMessage and verifyMessage and differ in the
// prefix of the signed text, so both sides must build the same bytes. A token is split, checked
// against the clock and decoded before its signature is verified. Failures inside OpenSSL leave
// its per-thread error queue empty, so that later calls don't find stale entries.
const core::Error ErrBadPublicKey{"llave pública de técnico inválida"};

namespace {

// A PEM key file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxKeyFile = 16 * 1024;

// These deleters free the OpenSSL objects on every return path; unique_ptr skips them for null.
struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
struct mdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using mdCtxPtr = std::unique_ptr<EVP_MD_CTX, mdCtxFree>;
struct bioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using bioPtr = std::unique_ptr<BIO, bioFree>;

// Reports the oldest queued error and drops the rest. With an empty queue the default text in buf
// stands.
core::Error sslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "error desconocido";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  return core::Errorf("llave de técnico: {}: {}", what, buf);
}

// For "join", "123456789" and "1700000000" this gives "asistel-norvik/join/123456789/1700000000".
// The seconds come as text so that the check can use the token's own digits.
std::string signedMessage(std::string_view purpose, std::string_view code,
                          std::string_view seconds) {
  std::string m = "asistel-norvik/";
  m.append(purpose).append("/").append(code).append("/").append(seconds);
  return m;
}

// Null when OpenSSL refuses; callers test for it before use.
pkeyPtr privatePkey(const PrivateKey& key) {
  return pkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.Seed().data(),
                                              key.Seed().size()));
}

// A signed decimal (optional sign) filling the whole text.
bool parseSeconds(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Refuses a lone sign and a doubled one such as "+-5".
  if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  // Parse the magnitude unsigned so that the most negative value is read too.
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // from_chars stops at the first non-digit, so "12x" is caught by end, and a number beyond 64
  // bits by ec.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  constexpr uint64_t maxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    // The lowest int64 has magnitude 9223372036854775808, one above the highest. Negating that as
    // int64 would overflow, so the next line returns the minimum directly.
    if (mag > maxPos + 1) return false;
    out = mag == maxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(mag);
  } else {
    if (mag > maxPos) return false;
    out = static_cast<int64_t>(mag);
  }
  return true;
}

// Plain Ed25519 over msg.
bool verifyMessage(const PublicKey& key, std::string_view msg, std::span<const uint8_t> sig) {
  pkeyPtr pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  mdCtxPtr md(EVP_MD_CTX_new());
  // The order matters: pointers and signature length are tested before OpenSSL uses them. The
  // digest is null because Ed25519 hashes the message itself, in one call over the whole text.
  bool ok = pub && md && sig.size() == Signature{}.size() &&
            EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pub.get()) == 1 &&
            EVP_DigestVerify(md.get(), sig.data(), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  ERR_clear_error();
  return ok;
}

core::Result<Signature> signMessage(const PrivateKey& key, std::string_view msg) {
  pkeyPtr p = privatePkey(key);
  mdCtxPtr md(EVP_MD_CTX_new());
  Signature sig{};
  // Goes in as the room in sig and comes out as the length written, which must still be 64.
  size_t len = sig.size();
  if (!p || !md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, p.get()) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()),
                     msg.size()) != 1 ||
      len != sig.size()) {
    return core::Fail(sslError("firma"));
  }
  return sig;
}

// What a link signature covers; the purpose "link" keeps it apart from every join token.
std::string linkMessage(std::string_view transcript) {
  return "asistel-norvik/link/" + std::string(transcript);
}

bool withinWindow(int64_t signedAt, WallTime now) {
  int64_t nowSec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  int64_t diff = 0;
  // An extreme time in a token could overflow the subtraction; that counts as outside the window.
  if (__builtin_sub_overflow(nowSec, signedAt, &diff)) return false;
  // For a token signed at 1000, a clock of 880 or 1120 is accepted, 879 or 1121 refused.
  return diff >= -kTokenWindow.count() && diff <= kTokenWindow.count();
}

}  // namespace

// OPENSSL_cleanse is not optimised away, as a plain memset on a dying object may be. Each copy of
// a key wipes its own seed.
PrivateKey::~PrivateKey() { OPENSSL_cleanse(seed_.data(), seed_.size()); }

core::Result<PublicKey> ParsePublic(std::string_view text) {
  auto raw = core::HexDecode(core::TrimSpace(text));
  // Bad digits and a wrong length give the same error.
  if (!raw || raw->size() != PublicKey{}.size()) return core::Fail(ErrBadPublicKey);
  PublicKey key;
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

std::string PublicText(const PublicKey& key) { return core::HexEncode(key); }

verifyResult verify(const PublicKey& key, std::string_view purpose, std::string_view code,
                    std::string_view token, WallTime now) {
  verifyResult r;
  std::vector<std::string_view> parts;
  // Splits at every colon and keeps empty parts, so "v1::" has three and an empty token one. At
  // the last part colon is npos, and substr cuts the oversized count to the rest of the text.
  for (size_t start = 0;;) {
    size_t colon = token.find(':', start);
    parts.push_back(token.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 3 || parts[0] != "v1") return r;
  int64_t signedAt = 0;
  if (!parseSeconds(parts[1], signedAt) || !withinWindow(signedAt, now)) return r;
  auto sig = core::HexDecode(parts[2]);
  if (!sig || sig->size() != r.replayKey.size()) return r;

  // parts[1] goes in as written, not reformatted: "+5" and "5" are the same time but different
  // signed texts. This also binds the time checked above to the signature.
  if (!verifyMessage(key, signedMessage(purpose, code, parts[1]), *sig)) return r;
  // Filled only after the signature holds, so callers must look at valid before using it.
  std::copy(sig->begin(), sig->end(), r.replayKey.begin());
  r.valid = true;
  return r;
}

core::Result<PrivateKey> GenerateKey() {
  // Any 32 bytes are a valid Ed25519 seed, so one draw is enough.
  std::array<uint8_t, 32> seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return core::Fail(sslError("fuente aleatoria"));
  }
  PrivateKey key(seed);
  // The key holds its own copy, so this one is wiped here.
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

// The public key is derived from the seed at each call, not stored with it.
core::Result<PublicKey> PublicOf(const PrivateKey& key) {
  pkeyPtr p = privatePkey(key);
  PublicKey pub{};
  size_t len = pub.size();
  if (!p || EVP_PKEY_get_raw_public_key(p.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return core::Fail(sslError("llave pública"));
  }
  return pub;
}

core::Result<std::string> SignToken(const PrivateKey& key, std::string_view purpose,
                                    std::string_view code, int64_t unixSeconds) {
  // The same text is signed and put in the token; verify rebuilds the message from it.
  std::string seconds = std::to_string(unixSeconds);
  auto sig = signMessage(key, signedMessage(purpose, code, seconds));
  if (!sig) return core::Fail(sig.error());
  return "v1:" + seconds + ":" + core::HexEncode(*sig);
}

core::Result<Signature> SignSignIn(const PrivateKey& key, std::string_view challenge) {
  return signMessage(key, "asistel-norvik/sign-in/" + std::string(challenge));
}

bool VerifySignIn(const PublicKey& key, std::string_view challenge, std::span<const uint8_t> sig) {
  // The prefix must match the one in SignSignIn byte for byte, or no signature passes.
  return verifyMessage(key, "asistel-norvik/sign-in/" + std::string(challenge), sig);
}

core::Result<Signature> SignLink(const PrivateKey& key, std::string_view transcript) {
  return signMessage(key, linkMessage(transcript));
}

bool VerifyLink(const PublicKey& key, std::string_view transcript, std::span<const uint8_t> sig) {
  return verifyMessage(key, linkMessage(transcript), sig);
}

core::Status WritePrivateKeyFile(const std::string& path, const PrivateKey& key) {
  pkeyPtr p = privatePkey(key);
  bioPtr mem(BIO_new(BIO_s_mem()));
  if (!p || !mem ||
      PEM_write_bio_PrivateKey(mem.get(), p.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return core::Fail(sslError("PEM"));
  }
  char* data = nullptr;
  // data points into the BIO's own memory, so mem must outlive pem.
  long n = BIO_get_mem_data(mem.get(), &data);
  std::string_view pem(data, n > 0 ? static_cast<size_t>(n) : 0);
  auto st = WritePrivateFile(path, pem, /*replace=*/false);
  // Wipes the unencrypted PEM before the write's result is looked at, so a failed write leaves no
  // copy here either.
  OPENSSL_cleanse(data, pem.size());
  if (!st) return core::Fail(core::Wrapf(st.error(), "llave privada {}", path));
  return {};
}

core::Result<PrivateKey> ReadPrivateKeyFile(const std::string& path) {
  auto text = ReadFileBounded(path, kMaxKeyFile);
  if (!text) return core::Fail(core::Wrapf(text.error(), "llave privada {}", path));
  // The BIO reads text in place, so text must stay intact until the key is parsed. kMaxKeyFile
  // keeps the size within int.
  bioPtr mem(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  // A password callback that gives none: an encrypted key fails instead of prompting.
  auto noPassword = [](char*, int, int, void*) -> int { return 0; };
  pkeyPtr p(mem ? PEM_read_bio_PrivateKey(mem.get(), nullptr, noPassword, nullptr) : nullptr);
  OPENSSL_cleanse(text->data(), text->size());
  // The PEM reader takes other key types too, such as RSA, so the type is checked. The text was
  // wiped above, before this return.
  if (!p || EVP_PKEY_get_base_id(p.get()) != EVP_PKEY_ED25519) {
    ERR_clear_error();
    return core::Fail(
        core::Errorf("llave privada {}: no es una llave Ed25519 en formato PEM", path));
  }
  std::array<uint8_t, 32> seed{};
  size_t len = seed.size();
  if (EVP_PKEY_get_raw_private_key(p.get(), seed.data(), &len) != 1 || len != seed.size()) {
    return core::Fail(sslError("llave privada"));
  }
  PrivateKey key(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

}  // namespace qd::unattended
