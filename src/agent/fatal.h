// fatalError: wraps an error that ends the service loop instead of being retried (a bad option
// value, a missing unattended installation, an invalid key).
#pragma once

#include "core/error.h"

namespace qd::agent {

class fatalError final : public core::ErrorDetail {
 public:
  explicit fatalError(core::Error held) : held_(std::move(held)) {}
  // The held error's text alone.
  std::string Message() const override { return held_.Message(); }
  core::Error Unwrap() const override { return held_; }

 private:
  core::Error held_;
};

inline core::Error makeFatal(core::Error held) {
  return core::Error::Make<fatalError>(std::move(held));
}

}  // namespace qd::agent
