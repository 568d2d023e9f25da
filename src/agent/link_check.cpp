// The check of the technician's first payload on a new link.
#include "agent/link_check.h"

#include <openssl/crypto.h>

#include "input/proto.h"
#include "transport/crypto.h"

namespace qd::agent {

// Takes exactly one payload from the link and judges it against need, so a valid proof that
// follows anything else comes too late.
bool awaitLinkProof(const core::Context& ctx, transport::Conn& link, const linkProofNeed& need,
                    core::Duration limit) {
  if (need.empty()) return true;
  auto first = link.Recv(ctx.WithTimeout(limit));
  if (!first) return false;
  auto proof = input::ParseLinkProof(*first);
  if (!proof) return false;
  // The method must match what need holds: a signature when only a grant is set falls through to
  // false.
  if (need.key && proof->Method == input::ProofSignature) {
    return unattended::VerifyLink(*need.key, link.Transcript(), proof->Proof);
  }
  if (need.grant && proof->Method == input::ProofGrant) {
    const auto want = transport::grantProof(*need.grant, link.Transcript());
    // Sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides.
    return want.size() == proof->Proof.size() &&
           CRYPTO_memcmp(want.data(), proof->Proof.data(), want.size()) == 0;
  }
  return false;
}

}  // namespace qd::agent
