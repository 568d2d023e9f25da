// The technician's Ed25519 key and the signed tokens that prove its possession: the agent's check
// of a token, and the technician console's side (key pair, signing, the private key file).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qd::unattended {

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;
using WallTime = std::chrono::system_clock::time_point;

// The 32-byte seed of an Ed25519 private key; wiped when destroyed.
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(const std::array<uint8_t, 32>& seed) : seed_(seed) {}
  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();
  const std::array<uint8_t, 32>& Seed() const { return seed_; }

 private:
  std::array<uint8_t, 32> seed_{};
};

// A token is honoured this long before and after its signing time (both ends included).
inline constexpr std::chrono::seconds kTokenWindow{120};

// The error of a key text that is not 64 hexadecimal digits.
extern const core::Error ErrBadPublicKey;

// The key text without surrounding white space, decoded from hexadecimal (either case).
core::Result<PublicKey> ParsePublic(std::string_view text);
// The key as 64 lower-case hexadecimal digits (the form ParsePublic reads and the agent stores).
std::string PublicText(const PublicKey& key);

struct verifyResult {
  Signature replayKey{};  // the token's signature, whatever the case of its digits
  bool valid = false;
};

// Checks a token "v1:<unix seconds>:<128 hex digits>" against the message
// "asistel-norvik/<purpose>/<code>/<seconds as the token writes them>". The token is valid when
// well formed, signed within kTokenWindow of now and signed by key. No reason is given.
verifyResult verify(const PublicKey& key, std::string_view purpose, std::string_view code,
                    std::string_view token, WallTime now);

// The technician's side.
core::Result<PrivateKey> GenerateKey();
core::Result<PublicKey> PublicOf(const PrivateKey& key);
// The token for this purpose and code, signed at unixSeconds.
core::Result<std::string> SignToken(const PrivateKey& key, std::string_view purpose,
                                    std::string_view code, int64_t unixSeconds);

// Inside the link: the technician's signature of the link's transcript (the text both ends
// derive from the key exchange), over "asistel-norvik/link/" and the transcript, and its check.
core::Result<Signature> SignLink(const PrivateKey& key, std::string_view transcript);
bool VerifyLink(const PublicKey& key, std::string_view transcript, std::span<const uint8_t> sig);

// Signing in to the signalling server: the technician's signature of the server's challenge (the
// hexadecimal text it sent this connection), over "asistel-norvik/sign-in/" and the challenge, and
// its check. The purpose keeps it apart from join tokens and link proofs.
core::Result<Signature> SignSignIn(const PrivateKey& key, std::string_view challenge);
bool VerifySignIn(const PublicKey& key, std::string_view challenge, std::span<const uint8_t> sig);

// The private key as a PEM (PKCS #8) file readable by its owner alone. Refuses to replace an
// existing file.
core::Status WritePrivateKeyFile(const std::string& path, const PrivateKey& key);
// Reads a file written by WritePrivateKeyFile (any unencrypted PEM Ed25519 private key).
core::Result<PrivateKey> ReadPrivateKeyFile(const std::string& path);

}  // namespace qd::unattended
