// The Windows clipboard: plain text in the platform's Unicode format (CF_UNICODETEXT) and the
// platform's change counter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "clipboard/clipboard.h"
#include "core/error.h"

namespace qd::clipboard::win {

// How often, and how far apart, opening a clipboard held by another program is tried: about
// 200 ms in all.
inline constexpr int kOpenAttempts = 20;
inline constexpr int kOpenPauseMs = 10;
// Largest text Get reads, in UTF-16 code units; the rest of a longer text is left out.
inline constexpr size_t kMaxUnits = 262144;
// How long Get waits for the text: GetClipboardData waits without limit for a program that
// renders its text on demand, and such a program may hang (a busy spreadsheet).
inline constexpr std::chrono::milliseconds kReadLimit{2000};

extern const core::Error ErrBusy;      // opening failed kOpenAttempts times in a row
extern const core::Error ErrRead;      // the text's memory could not be locked
extern const core::Error ErrNoMemory;  // no memory for a new text
extern const core::Error ErrPrepare;   // the new text's memory could not be locked
extern const core::Error ErrWrite;     // the platform refused the new text
extern const core::Error ErrNoAnswer;  // the program holding the text did not give it in time

// The text of a clipboard memory object of the given bytes: whole UTF-16 units (an odd last byte
// is left out), at most kMaxUnits of them, up to the first 0 unit if there is one, in UTF-8 with
// U+FFFD for each unpaired surrogate.
std::string DecodeText(const void* data, size_t bytes);

// Runs read on a task of its own and waits for it up to limit; after that ErrNoAnswer, and the
// task is left to finish alone (it owns everything it uses). While a read so left behind has not
// finished, later calls answer ErrNoAnswer at once instead of starting another: one stuck task
// at most per process.
core::Result<std::string> BoundedRead(std::function<core::Result<std::string>()> read,
                                      std::chrono::milliseconds limit);

// No state of its own: each Get and Set opens and closes the clipboard on one thread (the
// platform ties an open clipboard to the thread that opened it; Get's is a task of its own,
// waited for up to kReadLimit), so calls from several threads at once are safe; a call that
// finds the clipboard held waits in the open retries.
// Seq reads the platform's counter without opening anything.
class WinClipboard final : public Clipboard, public Sequencer {
 public:
  core::Result<std::string> Get() override;
  std::string Name() const override { return "win32"; }
  core::Status Set(std::string_view text) override;
  uint32_t Seq() override;
};

}  // namespace qd::clipboard::win
