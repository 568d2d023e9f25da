// The key exchange of link setup, commit before reveal: each end sends a commitment to a fresh
// X25519 public key, shows the key in its "candidates" only once the other end's commitment has
// arrived, and checks the key it then receives against that commitment. Whoever relays the
// signals must so fix its own keys before it sees the ends' keys, and cannot search for keys
// that would give both ends the same verification code.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "protocol/protocol.h"
#include "transport/crypto.h"
#include "transport/options.h"

namespace qd::transport {

extern const core::Error
    ErrKeyMismatch;  // "transport: la clave del otro extremo no coincide con la anunciada"
extern const core::Error
    ErrUncommittedKey;  // "transport: el otro extremo mostró su clave sin anunciarla antes"

// What the exchange gives: the other end's candidates, the session keys and the transcript.
struct exchangedKeys {
  protocol::Candidates theirs;
  sessionKeys keys;
  std::string transcript;  // transcriptOf, as this end saw the link
};

// One exchange, in two halves so that the caller can ask STUN for its candidates meanwhile.
class keyExchange {
 public:
  // Makes the key pair and sends the commitment to it.
  static core::Result<keyExchange> Start(Signaler& sig, const protocol::SessionInfo& session);

  // Waits up to limit for the other end's commitment, sends own (this end's key, with the NAT
  // class and candidates of own), waits up to limit for the other end's candidates, checks their
  // key against the commitment and derives the session keys. Candidates that arrive before a
  // commitment fail with ErrUncommittedKey; a key that does not match, with ErrKeyMismatch.
  core::Result<exchangedKeys> Finish(const core::Context& ctx, Signaler& sig,
                                     protocol::Candidates own, core::Duration limit,
                                     std::span<const uint8_t> punchKey);

 private:
  keyExchange(keyPair pair, const protocol::SessionInfo& session, std::string commit)
      : pair_(std::move(pair)),
        sessionID_(session.SessionID),
        role_(session.Role),
        commit_(std::move(commit)) {}
  core::Result<std::string> recvCommitment(const core::Context& ctx, Signaler& sig,
                                           core::Duration limit);

  keyPair pair_;
  std::string sessionID_, role_, commit_;
};

// The role of the other end of a session ("client" and "operator" face each other).
std::string peerRole(std::string_view role);

}  // namespace qd::transport
