// The X11 clipboard: the CLIPBOARD selection, read with ConvertSelection and served by an owner
// window of our own, with XFixes counting ownership changes.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "clipboard/clipboard.h"
#include "core/error.h"

namespace qd::clipboard::x11 {

// Texts up to this size travel in one property; larger ones in INCR steps of this size.
inline constexpr size_t kIncrChunk = 65536;
// Largest text Get returns, in bytes (cut at a character boundary): the clipboard sync's limit.
inline constexpr size_t kMaxText = 262144;
// Largest amount read from another owner before cutting (a hostile owner cannot fill memory).
inline constexpr size_t kMaxRead = 4 * kMaxText;

// An X selection has no content of its own: whoever owns it answers requests. Set makes our
// window the owner (timestamped from a PropertyNotify, as ICCCM requires) and it serves TARGETS,
// TIMESTAMP, UTF8_STRING, text/plain;charset=utf-8 and STRING until another client takes the
// selection. Since an owner that changes its text without owning again sends no notification,
// every Set takes ownership anew. Seq counts the ownership changes XFixes reports (any client's,
// ours included).
//
// All X work runs on one thread that owns the connection; Get and Set wait for theirs. Seq reads
// a counter and never waits.
class X11Clipboard final : public Clipboard, public Sequencer {
 public:
  static core::Result<std::unique_ptr<X11Clipboard>> Open(const std::string& display = "");
  ~X11Clipboard() override;

  core::Result<std::string> Get() override;
  std::string Name() const override { return "x11"; }
  core::Status Set(std::string_view text) override;
  uint32_t Seq() override;

  struct State;

 private:
  explicit X11Clipboard(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace qd::clipboard::x11
