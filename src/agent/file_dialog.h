// The person's side of file transfers: the questions before a file comes in or goes out (none in
// an unattended session), the progress line, the outcome lines, and "x" to cancel.
#pragma once

#include <cstdint>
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

namespace qd::agent {

// "2,3 MB": a size for people, with a decimal comma (1 MB = 1 000 000 bytes).
std::string humanSize(uint64_t bytes);
// The lines the dialogue writes for an event of the transfer; empty for none. For kOffered and
// kRequested the question.
std::string fileEventText(const transfer::Event& e);

struct fileDialogConfig {
  bool unattended = false;  // no questions: files are taken and requests answered
  uint64_t maxSize = 0;     // ≤ 0: transfer::kDefaultMaxSize
  std::function<core::Result<std::filesystem::path>()> folder;  // where received files land
  std::function<void(size_t)> spent;                            // data bytes sent, for the video
};

// Thread-safe: one mutex guards the pending question. Events arrive on the transfer's tasks and
// write their lines at once; lines come from the session loop.
class fileDialog {
 public:
  fileDialog(core::PayloadConn& conn, fileDialogConfig cfg, core::TextSink out);

  void Handle(std::span<const uint8_t> payload) { files_->Handle(payload); }
  void Run(const core::Context& ctx) { files_->Run(ctx); }
  // Takes a console line when it is the answer to a pending question ("s" or "sí" says yes,
  // anything else no) or "x" while a transfer runs; false for any other line.
  bool takeLine(std::string_view line);

 private:
  void onEvent(const transfer::Event& e);

  fileDialogConfig cfg_;
  core::TextSink out_;
  std::unique_ptr<transfer::Files> files_;
  std::mutex mu_;
  std::optional<uint32_t> pending_;
};

}  // namespace qd::agent
