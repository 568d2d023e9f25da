// The person's questions and lines about file transfers.
#include "agent/file_dialog.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

namespace qd::agent {

// Turns transfer events and folder listing requests into console lines, and the person's console
// lines into answers. Events and requests come in through the callbacks set in the constructor; a
// question joins the queue questions_, whose front is the one on screen, and takeLine pops it and
// passes the answer to files_ or lists_. The queue and the folder answer are shared between
// threads under mu_, which is released before anything is written or answered. Unattended sessions
// answer yes at once and queue nothing.
std::string humanSize(uint64_t b) {
  if (b < 1000) return fmt::format("{} bytes", b);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(b) / 1000;
  size_t u = 0;
  // The limit is 999.95 because one decimal would round it up to "1000.0": 999 950 bytes become
  // 999.95, are divided once more and print as "1,0 MB". Sizes beyond the last unit stay in TB.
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
      // An empty file counts as complete, which also avoids dividing by zero. The division
      // truncates, so 999 of 1000 bytes shows 99 %.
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
  transfer::ListsOptions l;
  l.OnRequest = [this](uint32_t id) { onListRequest(id); };
  lists_ = std::make_unique<transfer::Lists>(conn, std::move(l));
}

void fileDialog::Handle(std::span<const uint8_t> payload) {
  files_->Handle(payload);  // each takes its own kinds only
  lists_->Handle(payload);
}

void fileDialog::Run(const core::Context& ctx) {
  // The jthread joins when it leaves scope, so Run returns only after both loops have ended, and
  // the captured reference to ctx stays valid until then.
  std::jthread lists([&] { lists_->Run(ctx); });
  files_->Run(ctx);
}

std::string fileDialog::ask(question q) {
  questions_.push_back(std::move(q));
  // An empty result means another question is still on screen; this one's text is written when it
  // reaches the front.
  return questions_.size() == 1 ? questions_.front().text : std::string();
}

void fileDialog::onEvent(const transfer::Event& e) {
  const bool isQuestion =
      e.Type == transfer::Event::kOffered || e.Type == transfer::Event::kRequested;
  if (isQuestion && cfg_.unattended) {
    files_->Answer(e.ID, true);
    return;
  }
  std::string text = fileEventText(e), next;
  {
    std::lock_guard lock(mu_);
    if (isQuestion) {
      text = ask({e.ID, std::move(text)});
    } else {
      // A transfer cancelled before the answer takes its question away.
      auto it = std::find_if(questions_.begin(), questions_.end(),
                             [&](const question& q) { return q.transfer == e.ID; });
      if (it != questions_.end()) {
        // Must be worked out before erase invalidates the iterator. If A is on screen and B waits,
        // cancelling A writes A's outcome and then B's question; cancelling B leaves the screen's
        // question as it is.
        const bool shown = it == questions_.begin();
        questions_.erase(it);
        if (shown && !questions_.empty()) next = questions_.front().text;
      }
    }
  }
  out_(text);
  if (!next.empty()) out_(next);
}

void fileDialog::onListRequest(uint32_t id) {
  std::optional<bool> decided = cfg_.unattended ? std::optional(true) : std::nullopt;
  std::string text;
  if (!decided) {
    std::lock_guard lock(mu_);
    // An answer given earlier in the session, yes or no, settles later requests without asking
    // again.
    decided = listAllowed_;
    if (!decided) {
      // Read before the push, so only the first waiting request queues the question; those that
      // follow share its answer.
      const bool asked = !listWaiting_.empty();
      listWaiting_.push_back(id);
      if (!asked) text = ask({std::nullopt, std::string(kListQuestion)});
    }
  }
  if (decided) lists_->Answer(id, *decided);
  if (!text.empty()) out_(text);
}

bool fileDialog::takeLine(std::string_view line) {
  // The comparison is exact, so the line must already be trimmed and in lower case, as readLines
  // delivers it.
  const bool yes = line == "s" || line == "sí" || line == "si";
  std::optional<question> q;
  std::vector<uint32_t> listings;
  std::string next;
  {
    std::lock_guard lock(mu_);
    if (!questions_.empty()) {
      q = std::move(questions_.front());
      questions_.pop_front();
      if (!questions_.empty()) next = questions_.front().text;
      // The folders' question carries no transfer id. Its answer is remembered and the waiting ids
      // are taken out under the same lock, so a request arriving now sees either the list or the
      // answer.
      if (!q->transfer) {
        listAllowed_ = yes;
        listings = std::exchange(listWaiting_, {});
      }
    }
  }
  if (q) {
    // Answered with mu_ released: it is not recursive, and onEvent locks it too.
    if (q->transfer) files_->Answer(*q->transfer, yes);
    for (uint32_t id : listings) lists_->Answer(id, yes);
    if (!next.empty()) out_(next);
    return true;
  }
  // Reached only with no question pending; while one is on screen, "x" counts as a no.
  if (line == "x" && files_->Active()) {
    (void)files_->Cancel();
    return true;
  }
  return false;
}

}  // namespace qd::agent
