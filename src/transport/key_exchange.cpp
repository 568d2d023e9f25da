// Commit before reveal: the commitment, the candidates, the check and the key schedule.
#include "transport/key_exchange.h"

#include <openssl/crypto.h>

#include "transport/establish.h"

namespace qd::transport {

// Runs one end of the exchange over the signaller, with the state between its two halves held in
// the keyExchange object. Start must come first: it makes a key pair, sends the commitment to it
// and keeps the pair, session ID, role and commitment. Finish then takes the other end's
// commitment, shows this end's key and checks the key it gets back before deriving anything. A
// failed step returns at once, so no later signal is sent.
const core::Error ErrKeyMismatch{
    "transport: la clave del otro extremo no coincide con la anunciada"};
const core::Error ErrUncommittedKey{
    "transport: el otro extremo mostró su clave sin anunciarla antes"};

namespace {

// Two empty texts do not match: an empty commitment, received or computed, must fail the check
// instead of passing it. CRYPTO_memcmp takes the same time wherever the texts differ.
bool sameText(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string peerRole(std::string_view role) { return role == "client" ? "operator" : "client"; }

core::Result<keyExchange> keyExchange::Start(Signaler& sig, const protocol::SessionInfo& session) {
  auto pair = newKeyPair();
  if (!pair) return core::Fail(pair.error());
  std::string commit = commitmentOf(pair->pub, session.SessionID, session.Role);
  if (commit.empty())
    return core::Fail(core::Error("transport: no se pudo calcular el compromiso"));
  if (auto s = sig.SendSignal(protocol::Marshal(protocol::Commit{.Hash = commit})); !s) {
    return core::Fail(s.error());
  }
  return keyExchange(std::move(*pair), session, std::move(commit));
}

core::Result<std::string> keyExchange::recvCommitment(const core::Context& ctx, Signaler& sig,
                                                      core::Duration limit) {
  static constexpr std::string_view kWhat = "transport: compromiso del otro extremo";
  // One deadline covers the whole loop, so skipped payloads do not prolong the wait.
  auto sub = ctx.WithTimeout(limit);
  for (;;) {
    auto payload = sig.RecvSignal(sub);
    if (!payload) return core::Fail(core::Wrap(payload.error(), kWhat));
    auto kind = protocol::ParseKind(*payload);
    if (!kind) continue;
    // A key shown before its commitment could have been chosen after seeing this end's.
    if (*kind == "candidates") return core::Fail(ErrUncommittedKey);
    if (*kind != "commit") continue;
    auto c = protocol::ParseCommit(*payload);
    if (!c) return core::Fail(core::Wrap(c.error(), kWhat));
    return std::move(c->Hash);
  }
}

core::Result<exchangedKeys> keyExchange::Finish(const core::Context& ctx, Signaler& sig,
                                                protocol::Candidates own, core::Duration limit,
                                                std::span<const uint8_t> punchKey) {
  auto theirCommit = recvCommitment(ctx, sig, limit);
  if (!theirCommit) return core::Fail(theirCommit.error());
  own.Pub = pair_.pub;
  if (auto s = sig.SendSignal(protocol::Marshal(own)); !s) return core::Fail(s.error());

  // Later commitments are skipped here, so the first one received stands. The limit starts afresh:
  // with 15 s, Finish may wait up to 30 s in all.
  auto text = recvKind(ctx, sig, limit, "candidates");
  core::Result<protocol::Candidates> theirs =
      text ? protocol::ParseCandidates(*text) : core::Fail(text.error());
  if (!theirs) {
    return core::Fail(core::Wrap(theirs.error(), "transport: candidatos del otro extremo"));
  }
  const std::string other = peerRole(role_);
  // Recomputed under the sender's role: a "client" end checks with "operator", matching what that
  // end passed in Start.
  if (!sameText(*theirCommit, commitmentOf(theirs->Pub, sessionID_, other))) {
    return core::Fail(ErrKeyMismatch);
  }
  auto keys = deriveKeys(pair_, theirs->Pub, sessionID_, role_, punchKey);
  if (!keys) return core::Fail(keys.error());
  // Both ends must build the same text, so the client's key and commitment go first on either
  // side.
  const bool agent = role_ == "client";
  std::string transcript =
      agent ? transcriptOf(sessionID_, pair_.pub, theirs->Pub, commit_, *theirCommit)
            : transcriptOf(sessionID_, theirs->Pub, pair_.pub, *theirCommit, commit_);
  return exchangedKeys{std::move(*theirs), std::move(*keys), std::move(transcript)};
}

}  // namespace qd::transport
