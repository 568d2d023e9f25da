// The person's side of file transfers: the questions before a file comes in or goes out and the
// one before the technician first sees the folders (none in an unattended session), the progress
// line, the outcome lines, and "x" to cancel.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/console.h"
#include "core/context.h"
#include "core/payload_conn.h"
#include "transfer/files.h"
#include "transfer/lists.h"

namespace qd::agent {

// "2,3 MB": a size for people, with a decimal comma (1 MB = 1 000 000 bytes).
std::string humanSize(uint64_t bytes);
// The lines the dialogue writes for an event of the transfer; empty for none. For kOffered and
// kRequested the question.
std::string fileEventText(const transfer::Event& e);

inline constexpr std::string_view kListQuestion =
    "El técnico quiere ver la lista de sus carpetas para elegir un archivo. ¿Permitir? [s/N]\n";

struct fileDialogConfig {
  bool unattended = false;  // no questions: files are taken and requests answered
  uint64_t maxSize = 0;     // ≤ 0: transfer::kDefaultMaxSize
  std::function<core::Result<std::filesystem::path>()> folder;  // where received files land
  std::function<void(size_t)> spent;                            // data bytes sent, for the video
};

// Thread-safe: one mutex guards the questions and the person's answer about folders. Events and
// listing requests arrive on the channels' tasks and write their lines at once; lines come from
// the session loop. One question is shown at a time: one that comes while another waits is
// shown once that one is answered, so that an answer never goes to a question the person did not
// see yet.
class fileDialog {
 public:
  fileDialog(core::PayloadConn& conn, fileDialogConfig cfg, core::TextSink out);

  // Takes the payloads of file transfer and of the folder listing.
  void Handle(std::span<const uint8_t> payload);
  void Run(const core::Context& ctx);
  // Takes a console line when it is the answer to the question shown ("s" or "sí" says yes,
  // anything else no) or "x" while a transfer runs; false for any other line.
  bool takeLine(std::string_view line);

 private:
  // A question waiting for the person: a transfer's (its id), or the folders' (none).
  struct question {
    std::optional<uint32_t> transfer;
    std::string text;
  };
  void onEvent(const transfer::Event& e);
  void onListRequest(uint32_t id);
  // Queues q; its text when it is to be shown now. mu_ held.
  std::string ask(question q);

  fileDialogConfig cfg_;
  core::TextSink out_;
  std::unique_ptr<transfer::Files> files_;
  std::unique_ptr<transfer::Lists> lists_;
  std::mutex mu_;
  std::deque<question> questions_;     // the front one is shown
  std::optional<bool> listAllowed_;    // the person's answer about folders, for the session
  std::vector<uint32_t> listWaiting_;  // listing requests waiting for that answer
};

}  // namespace qd::agent
