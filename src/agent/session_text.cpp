// The session's texts, byte for byte.
#include "agent/session_text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>

#include "core/utf8.h"
#include "protocol/protocol.h"

namespace qd::agent {

// Counts code points: DecodeRune returns the bytes it consumed, which moves i to the next
// character. "«a»" has 5 bytes and gives 3.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t r;
    i += core::DecodeRune(s, i, r);
  }
  return n;
}

std::string codeBox(const codeBoxInput& in) {
  std::string out = "\n";
  out += "  ┌──────────────────────────────────────────┐\n";
  // The padding is fixed for a code shown in 11 characters, such as 9 in three groups with two
  // separators: 26 before it, 11, and 5 spaces fill the 42 columns of the frame. A code of another
  // length moves the right edge.
  out += fmt::format("  │  Código de asistencia:   {}     │\n", protocol::FormatCode(in.code));
  out += "  └──────────────────────────────────────────┘\n";
  if (!in.unattended) out += "  Díctelo SOLO al técnico que le está atendiendo.\n";
  if (in.same) out += "  (Es el mismo código de antes.)\n";
  // The unattended text ends here, so expiresAt has no effect in that mode.
  if (in.unattended) {
    out += "\n  *** ACCESO DESATENDIDO ACTIVO ***\n";
    out += "  El técnico de Norvik System puede conectarse a este equipo sin preguntar.\n";
    out +=
        "  Para quitarlo: «Desinstalar acceso desatendido» (menú Inicio › Asistel Norvik › "
        "Desinstalar acceso desatendido).\n";
    return out;
  }
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  // The expiry line shows only hour and minute, which would mislead for a time more than a day
  // away. With now at 10:00, an expiry 15 minutes ahead prints 10:15, one 25 hours ahead prints
  // that the code does not expire, and exactly 24 hours still prints the time.
  if (in.expiresAt <= epoch || in.expiresAt - in.now > hours(24)) {
    out += "  No caduca: vale mientras esta ventana esté abierta.\n\n";
  } else {
    // Converted to the computer's local time, which is what the person reads on their clock.
    std::tm local = fmt::localtime(system_clock::to_time_t(in.expiresAt));
    out +=
        fmt::format("  Caduca a las {:%H:%M} si nadie lo usa (después se genera otro).\n\n", local);
  }
  return out;
}

// Locked is tested first and wins over Allowed, so blocked input is announced whatever the other
// flag says.
std::string controlBanner(const input::ControlState& st, std::string_view peerName) {
  if (st.Locked) {
    return fmt::format("● «{}» CONTROLA SU EQUIPO · su teclado y ratón están BLOQUEADOS", peerName);
  }
  if (st.Allowed) return fmt::format("● «{}» VE Y CONTROLA SU EQUIPO", peerName);
  return fmt::format("● COMPARTIENDO SU PANTALLA con «{}» (solo ver)", peerName);
}

std::string statusBlock(const statusInput& in) {
  std::string rule;
  // Measured in characters, since bytes would make the rule too long: "● «Ana» VE Y CONTROLA SU
  // EQUIPO" has 31 characters but 35 bytes.
  for (size_t i = charCount(in.banner); i > 0; --i) rule += '=';
  std::string out = fmt::format("\n{}\n{}\n{}\n", rule, in.banner, rule);
  if (in.grantOperator) {
    out += fmt::format(
        "Reconexión sin preguntar PERMITIDA para «{}» mientras esta ventana esté abierta (r = "
        "retirar).\n",
        *in.grantOperator);
  }
  // Without control the clipboard is not mentioned, even if clipboardOn is set.
  if (in.controlAllowed) {
    out += in.clipboardOn
               ? "Portapapeles compartido ACTIVO: lo que copie a partir de ahora lo recibe el "
                 "técnico, y lo que él copie llega a su portapapeles (p = desactivar).\n"
               : "Portapapeles compartido desactivado (p = activar).\n";
  }
  return out;
}

std::string connectionLine(std::string_view mode, std::string_view capturer,
                           std::string_view injector) {
  // Only "relay-tls" is reworded; any other mode is printed as received.
  return fmt::format("Conexión: {} · captura: {} · control: {}\n",
                     mode == "relay-tls" ? "relay (TLS)" : mode, capturer, injector);
}

std::string helpText(bool allowLock, bool hasGrant) {
  std::string out = "Órdenes (escriba la letra y pulse Enter):\n";
  out += "  v = retirar el control (solo ver)   c = permitir el control\n";
  out +=
      "  p = activar/desactivar el portapapeles compartido (texto copiado entre usted y el "
      "técnico)\n";
  if (allowLock) out += "  b = bloquear su teclado y ratón     d = desbloquear\n";
  if (hasGrant) out += "  r = retirar la reconexión sin preguntar\n";
  out += "  q = terminar la sesión (también Ctrl+C o cerrar esta ventana)\n";
  return out;
}

std::string statusLine(std::string_view banner, const video::SenderStats& st) {
  // Tested first, so that no size, rate or quality figures are shown while there is no picture to
  // measure.
  if (st.ScreenUnavailable) {
    return fmt::format(
        "{} · la pantalla no se puede capturar ahora (¿bloqueada o aviso de administrador?): se "
        "reintenta y el técnico la verá en cuanto vuelva\n",
        banner);
  }
  // Rates are rounded to whole numbers, so 14.6 FPS prints as 15. The saving-mode suffix appears
  // for a Scale of exactly 2.
  return fmt::format("{} · {}x{} · {:.0f} FPS · {:.0f} kbit/s · calidad {}{}\n", banner, st.Width,
                     st.Height, st.FPS, st.Kbps, st.Quality, st.Scale == 2 ? " · modo ahorro" : "");
}

}  // namespace qd::agent
