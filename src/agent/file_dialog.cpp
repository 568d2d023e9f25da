// The person's questions and lines about file transfers.
#include "agent/file_dialog.h"

#include <fmt/format.h>

namespace qd::agent {

std::string humanSize(uint64_t b) {
  if (b < 1000) return fmt::format("{} bytes", b);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(b) / 1000;
  size_t u = 0;
  while (v >= 999.95 && u + 1 < std::size(kUnits)) {
    v /= 1000;
    ++u;
  }
  std::string s = fmt::format("{:.1f} {}", v, kUnits[u]);
  if (auto dot = s.find('.'); dot != std::string::npos) s[dot] = ',';
  return s;
}

std::string fileEventText(const transfer::Event& e) {
  using transfer::Event;
  const char* verb = e.Outgoing ? "Enviando" : "Recibiendo";
  switch (e.Type) {
    case Event::kOffered:
      return fmt::format("El técnico quiere enviarle «{}» ({}). ¿Aceptar? [s/N]\n", e.Name,
                         humanSize(e.Total));
    case Event::kRequested:
      return fmt::format("El técnico pide el archivo «{}». ¿Enviarlo? [s/N]\n", e.Name);
    case Event::kStarted:
      return fmt::format("{} «{}» ({}). Para cancelar, escriba x y pulse Enter.\n", verb, e.Name,
                         humanSize(e.Total));
    case Event::kProgress: {
      const int pct = e.Total == 0 ? 100 : static_cast<int>(100 * e.Bytes / e.Total);
      return fmt::format("{} «{}»: {} % ({} de {})\n", verb, e.Name, pct, humanSize(e.Bytes),
                         humanSize(e.Total));
    }
    case Event::kDone:
      return e.Outgoing ? fmt::format("Archivo «{}» enviado.\n", e.Name)
                        : fmt::format("Archivo recibido y guardado en «{}».\n", e.Text);
    case Event::kRefused:
      if (e.Reason == transfer::Refusal::kPerson) return "Transferencia rechazada.\n";
      return fmt::format("Transferencia rechazada: {}\n", e.Text);
    case Event::kCancelled:
      return e.ByPeer ? "El técnico canceló la transferencia.\n" : "Transferencia cancelada.\n";
    case Event::kFailed:
      return fmt::format("La transferencia falló: {}\n", e.Text);
  }
  return "";
}

fileDialog::fileDialog(core::PayloadConn& conn, fileDialogConfig cfg, core::TextSink out)
    : cfg_(std::move(cfg)), out_(std::move(out)) {
  transfer::FilesOptions o;
  o.Folder = cfg_.folder;
  o.MaxSize = cfg_.maxSize;
  o.Spent = cfg_.spent;
  o.OnEvent = [this](const transfer::Event& e) { onEvent(e); };
  files_ = std::make_unique<transfer::Files>(conn, std::move(o));
}

void fileDialog::onEvent(const transfer::Event& e) {
  const bool question =
      e.Type == transfer::Event::kOffered || e.Type == transfer::Event::kRequested;
  if (question && cfg_.unattended) {
    files_->Answer(e.ID, true);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (question) {
      pending_ = e.ID;
    } else if (pending_ == e.ID) {
      pending_.reset();  // cancelled before the answer
    }
  }
  out_(fileEventText(e));
}

bool fileDialog::takeLine(std::string_view line) {
  std::optional<uint32_t> id;
  {
    std::lock_guard lock(mu_);
    id = std::exchange(pending_, std::nullopt);
  }
  if (id) {
    files_->Answer(*id, line == "s" || line == "sí" || line == "si");
    return true;
  }
  if (line == "x" && files_->Active()) {
    (void)files_->Cancel();
    return true;
  }
  return false;
}

}  // namespace qd::agent
