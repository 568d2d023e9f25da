// The clipboard bridge of a session: the person's copied text goes to the technician through
// ClipSync, the technician's copied text goes into this computer's clipboard, while sharing is
// on and the technician has control, and no text travels back to where it came from.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "clipboard/clipboard.h"
#include "core/chan.h"
#include "core/console.h"
#include "core/context.h"
#include "core/log.h"
#include "input/clipsync.h"
#include "input/conn.h"

namespace qd::agent {

// How often the watcher looks at the clipboard.
inline constexpr core::Duration kClipPoll = std::chrono::milliseconds(700);

// The system clipboard of this platform, or null where the agent has none yet.
std::unique_ptr<clipboard::Clipboard> openSystemClipboard();

// One per session. Three tasks use it: the bridge's own (Run: the watcher and the writing of the
// technician's texts), ClipSync's delivery (on the dispatcher's task through Handle, which only
// hands the text over, since opening the system clipboard may take a while) and the session's
// task (Toggle, Enabled). mu_ guards enabled_, armed_, last_, lastSeq_ and incoming_; clipboard
// reads and writes, allowed(), the log, the output and ClipSync's Send happen outside it.
class clipBridge {
 public:
  using AllowedFn = std::function<bool()>;

  // conn must outlive the bridge; sys may be null (no system clipboard: the bridge is never
  // Enabled and drops everything). out takes the line shown when the technician's text lands.
  clipBridge(input::Conn& conn, int maxPayload, AllowedFn allowed, core::LogFn logf,
             core::TextSink out, std::unique_ptr<clipboard::Clipboard> sys);
  ~clipBridge();
  clipBridge(const clipBridge&) = delete;
  clipBridge& operator=(const clipBridge&) = delete;

  // Whether there is a system clipboard.
  bool Available() const;
  // Sharing on and a system clipboard present.
  bool Enabled() const;
  // Switches sharing over, drops the reference text and returns the new Enabled().
  bool Toggle();
  // Enabled() and the technician has control now.
  bool active() const;

  // A clipboard payload (kind '4' or '5') from the technician, whatever the switches say.
  void Handle(std::span<const uint8_t> payload);
  // A text the technician copied, written into the system clipboard now (Run does it for each
  // text that ClipSync delivered).
  void fromOperator(std::string text);

  // Runs ClipSync's loop, the watcher and the writing of the technician's texts until ctx ends.
  void Run(const core::Context& ctx);
  // One look at the clipboard, as the watcher takes every kClipPoll.
  void poll();
  // The transfer underneath, so that a test can drive its sending pass (pump) without Run.
  input::ClipSync& clipSync() { return *sync_; }

 private:
  std::unique_ptr<clipboard::Clipboard> sys_;
  clipboard::Sequencer* seq_ = nullptr;  // sys_'s change counter, when it has one
  AllowedFn allowed_;
  core::LogFn logf_;
  core::TextSink out_;

  mutable std::mutex mu_;
  bool enabled_ = true;
  bool armed_ = false;  // a reference text was taken since sharing last became active
  std::string last_;    // the last text seen by the watcher or written for the technician
  uint32_t lastSeq_ = 0;
  // The newest text delivered by ClipSync and not yet written; an older one that was never
  // written gives way to it, as it would in the clipboard.
  std::optional<std::string> incoming_;
  core::Chan<bool> incomingWake_{1};

  // ClipSync's delivery: hands the text to Run's task and never blocks.
  void received(std::string text);

  // Last, so that it is destroyed first: its delivery calls back into the members above.
  std::unique_ptr<input::ClipSync> sync_;
};

// A bridge on this platform's system clipboard (openSystemClipboard).
std::unique_ptr<clipBridge> newClipBridge(input::Conn& conn, int maxPayload,
                                          clipBridge::AllowedFn allowed, core::LogFn logf,
                                          core::TextSink out);

}  // namespace qd::agent
