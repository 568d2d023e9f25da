// Test doubles of the input tests: a recording link, a recording injector (the desktop cannot
// be driven here) and a builder of input batches.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "input/conn.h"
#include "input/inject.h"
#include "input/proto.h"

namespace qd::input::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

// Records every payload; fails every send while fail is set.
class RecordingConn final : public Conn {
 public:
  core::Status Send(std::span<const uint8_t> p) override {
    std::lock_guard lock(mu_);
    if (fail) return core::Fail(fail);
    sent_.emplace_back(p.begin(), p.end());
    return {};
  }
  std::vector<Bytes> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(sent_, {});
  }
  core::Error fail;

 private:
  std::mutex mu_;
  std::vector<Bytes> sent_;
};

// Records every call as a line ("move 10 20", "key KeyA down", ...); an operation whose name is
// in failOn returns failWith. Guards itself with its own mutex, as a real backend would.
class RecordingInjector final : public Injector {
 public:
  core::Status BlockLocal(bool on) override { return rec("block", on ? "on" : "off"); }
  // Reports (once) a block lifted by the system when LiftBlock was called.
  bool LocalBlockLifted() override {
    std::lock_guard lock(mu_);
    return std::exchange(lifted_, false);
  }
  void LiftBlock() {
    std::lock_guard lock(mu_);
    lifted_ = true;
  }
  Foreground ForegroundWindow() override {
    std::lock_guard lock(mu_);
    return front_;
  }
  // The window in front from now on, and whether it shields itself from injected input.
  void SetForeground(uint64_t window, bool elevated) {
    std::lock_guard lock(mu_);
    front_ = {window, elevated};
  }
  core::Status Close() override { return rec("close", ""); }
  CursorPosition CursorPos() override {
    std::lock_guard lock(mu_);
    return cursor;
  }
  core::Status Key(const input::Key& k, bool down) override {
    return rec("key", fmt::format("{} {}", k.Code, down ? "down" : "up"));
  }
  core::Status MouseButton(input::Button b, bool down) override {
    return rec("button", fmt::format("{} {}", b, down ? "down" : "up"));
  }
  core::Status MouseMove(int x, int y) override { return rec("move", fmt::format("{} {}", x, y)); }
  std::string Name() const override { return "recording"; }
  core::Status Scroll(int dx, int dy) override {
    return rec("scroll", fmt::format("{} {}", dx, dy));
  }
  core::Status Text(std::string_view t) override { return rec("text", std::string(t)); }

  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  void SetCursor(int x, int y, bool visible) {
    std::lock_guard lock(mu_);
    cursor = {x, y, visible};
  }
  void FailOn(std::string op, core::Error err) {
    std::lock_guard lock(mu_);
    failOn_ = std::move(op);
    failWith_ = std::move(err);
  }

 private:
  core::Status rec(std::string_view op, std::string_view args) {
    std::lock_guard lock(mu_);
    calls_.push_back(args.empty() ? std::string(op) : fmt::format("{} {}", op, args));
    if (op == failOn_) return core::Fail(failWith_);
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  CursorPosition cursor;
  std::string failOn_;
  core::Error failWith_;
  bool lifted_ = false;
  Foreground front_;
};

// Builds a kind '0' payload: Batch(7).Move(1, 2).Key(0x04, true).Build().
class Batch {
 public:
  explicit Batch(uint32_t seq) { core::ByteWriter(b_).U8(KindInput).U32(seq).U8(0); }
  Batch& Move(int x, int y) { return ev(EventMove).u16(x).u16(y); }
  Batch& Button(int x, int y, int button, bool down) {
    return ev(EventButton).u16(x).u16(y).u8(button).u8(down ? 1 : 0);
  }
  Batch& Scroll(int dx, int dy) { return ev(EventScroll).u16(dx).u16(dy); }
  Batch& Key(int hid, bool down) { return ev(EventKey).u16(hid).u8(down ? 1 : 0); }
  Batch& Text(std::string_view t) {
    ev(EventText).u8(static_cast<int>(t.size()));
    b_.insert(b_.end(), t.begin(), t.end());
    return *this;
  }
  Batch& ReleaseAll() { return ev(EventReleaseAll); }
  // Raw bytes appended without counting an event.
  Batch& Raw(std::initializer_list<int> v) {
    for (int x : v) b_.push_back(static_cast<uint8_t>(x));
    return *this;
  }
  // Overrides the event count byte.
  Batch& Count(int n) {
    b_[5] = static_cast<uint8_t>(n);
    return *this;
  }
  std::vector<uint8_t> Build() const { return b_; }

 private:
  Batch& ev(int type) {
    ++b_[5];
    return u8(type);
  }
  Batch& u8(int v) {
    b_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Batch& u16(int v) {
    core::ByteWriter(b_).U16(static_cast<uint16_t>(v));
    return *this;
  }
  std::vector<uint8_t> b_;
};

}  // namespace qd::input::testing
