// The proof payload and its repetition until the agent answers.
#include "tech/link_proof.h"

#include "core/select.h"
#include "input/proto.h"

namespace qd::tech {

const core::Error ErrProofRefused("tech: el equipo no aceptó la prueba de acceso");

core::Result<std::vector<uint8_t>> ProofPayload(const std::optional<unattended::PrivateKey>& key,
                                                std::string_view transcript) {
  if (!key) return std::vector<uint8_t>{};
  auto sig = unattended::SignLink(*key, transcript);
  if (!sig) return core::Fail(sig.error());
  return input::MarshalLinkProof(input::ProofSignature, *sig);
}

core::Result<std::vector<uint8_t>> ProveLink(const core::Context& ctx, transport::Conn& conn,
                                             std::span<const uint8_t> proof) {
  auto wait = ctx.WithTimeout(kProofWait);
  for (;;) {
    if (auto s = conn.Send(proof); !s)
      return core::Fail(conn.Done().Fired() ? ErrProofRefused : s.error());
    auto first = conn.Recv(wait.WithTimeout(kProofRepeat));
    if (first) return first;
    if (conn.Done().Fired()) return core::Fail(ErrProofRefused);
    if (auto err = wait.Err()) return core::Fail(err);
  }
}

}  // namespace qd::tech
