// The reconnect grant: matching in constant time, the question, the hand-over, the withdrawal.
#include "agent/reconnect_grant.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

#include "core/utf8.h"
#include "input/proto.h"
#include "transport/crypto.h"

namespace qd::agent {

// A yes on the console creates a grant whose random secret goes to the technician over the link,
// and a later join is recognised by the identifier derived from that secret. The caller's shared
// pointer is the whole state: offerReconnect replaces it, the two revoke functions empty it, and
// an empty one matches nothing. The senders work from a payload built beforehand, so they do not
// notice a withdrawal: a running one must be cancelled and joined before revokeInSession, or the
// grant could still go out after the revocation.
bool reconnectGrant::matches(std::string_view auth) const {
  // The join carries the secret's identifier only; the secret itself is proven inside the link.
  const std::string id = transport::grantID(secret);
  // Equal lengths keep the comparison below inside auth. An empty identifier must fail here,
  // because comparing zero bytes counts as equal.
  if (id.empty() || auth.size() != id.size()) return false;
  // Every character is compared before deciding, so the time does not tell where a guess
  // first went wrong.
  return CRYPTO_memcmp(auth.data(), id.data(), id.size()) == 0;
}

bool grantMatches(const std::shared_ptr<reconnectGrant>& grant, std::string_view auth) {
  return grant && !auth.empty() && grant->matches(auth);
}

core::Status systemRandom(std::span<uint8_t> buf) {
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    return core::Fail(core::Error("fuente aleatoria no disponible"));
  }
  return {};
}

bool askReconnect(const core::Context& ctx, std::string_view operatorName,
                  core::Chan<std::string> lines, const core::TextSink& out) {
  out(fmt::format(
      "¿Permite que «{}» vuelva a conectarse SIN PREGUNTARLE si se corta la conexión,\n",
      core::PrintableUTF8(operatorName)));
  out("mientras esta ventana siga abierta? (útil si va a ausentarse) [s/N]: ");
  auto answer = lines.Recv(ctx);
  if (!answer) return false;
  // The match is exact, so an empty line, "S" or "yes" is a no, the default shown as N.
  return *answer == "s" || *answer == "si" || *answer == "sí";
}

void offerReconnect(const core::Context& ctx, std::shared_ptr<reconnectGrant>& grant,
                    std::string_view operatorName, bool control, core::Chan<std::string> lines,
                    const core::TextSink& out, const randomFn& random) {
  if (!askReconnect(ctx, operatorName, std::move(lines), out)) return;
  auto g = std::make_shared<reconnectGrant>();
  // grant is assigned only at the end, so a failure here leaves the previous grant in force.
  if (!random(g->secret)) return;
  // The name comes from the technician's side: kept printable for every later message.
  g->operatorName = core::PrintableUTF8(operatorName);
  g->control = control;
  grant = std::move(g);
}

namespace {

void sendPayload(const core::Context& ctx, input::Conn& conn, const std::vector<uint8_t>& payload,
                 core::Duration every) {
  for (int i = 0; i < kGrantSends; ++i) {
    // The wait precedes every sending but the first: with a period of 1 s the sendings start at
    // about 0, 1, 2, 3, 4 and 5 s, and no pause follows the last.
    if (i > 0 && !core::SleepFor(ctx, every)) return;
    if (ctx.IsDone()) return;
    (void)conn.Send(payload);
  }
}

}  // namespace

void sendGrant(const core::Context& ctx, input::Conn& conn, const reconnectGrant& grant,
               core::Duration every) {
  sendPayload(ctx, conn, input::MarshalGrant(grant.secret, grant.control), every);
}

std::jthread startGrantSender(const core::Context& ctx, input::Conn& conn,
                              const reconnectGrant& grant) {
  // The payload is built before the thread starts, so the task never reads the grant, which may be
  // dropped meanwhile.
  return std::jthread([ctx, &conn, payload = input::MarshalGrant(grant.secret, grant.control)] {
    sendPayload(ctx, conn, payload, std::chrono::seconds(1));
  });
}

bool revokeInSession(std::shared_ptr<reconnectGrant>& grant, input::Conn& conn,
                     const core::TextSink& out) {
  if (!grant) {
    out("No hay ninguna reconexión permitida.\n");
    return false;
  }
  // The message reads the name from the grant, so it has to come before the reset.
  out(fmt::format(
      "Reconexión sin preguntar RETIRADA: «{}» tendrá que pedirle permiso si se corta.\n",
      grant->operatorName));
  grant.reset();
  (void)conn.Send(input::MarshalRevoke());
  return true;
}

void revokeWhileWaiting(std::shared_ptr<reconnectGrant>& grant, const core::TextSink& out) {
  if (!grant) return;
  out(fmt::format("Reconexión sin preguntar RETIRADA: «{}» tendrá que pedirle permiso.\n",
                  grant->operatorName));
  grant.reset();
}

}  // namespace qd::agent
