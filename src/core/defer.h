// Runs a function when the scope ends, on every way out: `core::Defer d([&] { … });`.
#pragma once

#include <utility>

namespace qd::core {

template <class F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

}  // namespace qd::core
