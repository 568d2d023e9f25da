// The proof payload and its repetition until the agent answers.
#include "tech/link_proof.h"

#include "core/encoding.h"
#include "core/select.h"
#include "input/proto.h"
#include "transport/crypto.h"

namespace qd::tech {

// Builds the payload that proves the technician's key or grant against a link's transcript, and
// sends it until the agent answers. ProofPayload picks the proof; ProveLink repeats it and hands
// back the agent's first payload, which the caller must still process. A link that ends meanwhile
// counts as a refusal.
const core::Error ErrProofRefused("tech: el equipo no aceptó la prueba de acceso");

std::optional<GrantSecret> ParseGrantSecret(std::string_view hex) {
  auto raw = core::HexDecode(hex);
  if (!raw || raw->size() != GrantSecret{}.size()) return std::nullopt;
  GrantSecret s;
  std::copy(raw->begin(), raw->end(), s.begin());
  return s;
}

std::string GrantAuth(const GrantSecret& secret) { return transport::grantID(secret); }

core::Result<std::vector<uint8_t>> ProofPayload(const std::optional<unattended::PrivateKey>& key,
                                                const std::optional<GrantSecret>& grant,
                                                std::string_view transcript) {
  // The key wins when both are given; the grant counts only without one.
  if (!key && grant) {
    auto proof = transport::grantProof(*grant, transcript);
    if (proof.empty()) return core::Fail(core::Error("tech: no se pudo calcular la prueba"));
    return input::MarshalLinkProof(input::ProofGrant, proof);
  }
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
    // Set when ctx ended or the whole wait ran out; if neither, only the 250 ms try expired and
    // the proof goes out again, about 60 times in 15 s.
    if (auto err = wait.Err()) return core::Fail(err);
  }
}

}  // namespace qd::tech
