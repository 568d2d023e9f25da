// The check of the technician's first payload on a new link.
#include "agent/link_check.h"

#include "input/proto.h"

namespace qd::agent {

bool awaitLinkProof(const core::Context& ctx, transport::Conn& link, const linkProofNeed& need,
                    core::Duration limit) {
  if (need.empty()) return true;
  auto first = link.Recv(ctx.WithTimeout(limit));
  if (!first) return false;
  auto proof = input::ParseLinkProof(*first);
  if (!proof) return false;
  if (need.key && proof->Method == input::ProofSignature) {
    return unattended::VerifyLink(*need.key, link.Transcript(), proof->Proof);
  }
  return false;
}

}  // namespace qd::agent
