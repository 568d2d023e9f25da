// Errors as values: a message with an optional wrapped cause, compared by identity.
// Result<T> carries a value or an Error; exceptions never cross a module boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qd::core {

class Error;

// The body of an error. Error types that carry data (a server error with its code, the
// fatal wrapper of the agent) derive from it; callers find them in a chain with As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Message() const = 0;
  // The wrapped cause, or an empty Error.
  virtual Error Unwrap() const;
};

// A shared, immutable error value. An empty Error means "no error". Two Errors are equal
// when they are the same value (fixed errors are created once and compared by identity).
class Error {
 public:
  Error() = default;
  // A new error with this text and no cause.
  explicit Error(std::string message);
  // A new error with this full text that wraps cause (for texts where the cause is not last).
  Error(std::string message, Error cause);
  explicit Error(std::shared_ptr<const ErrorDetail> detail) : detail_(std::move(detail)) {}

  template <class T, class... A>
  static Error Make(A&&... args) {
    return Error(std::shared_ptr<const ErrorDetail>(std::make_shared<const T>(std::forward<A>(args)...)));
  }

  explicit operator bool() const { return detail_ != nullptr; }
  std::string Message() const { return detail_ ? detail_->Message() : std::string(); }
  Error Unwrap() const;
  const ErrorDetail* Detail() const { return detail_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.detail_ == b.detail_; }

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

inline Error ErrorDetail::Unwrap() const { return {}; }
inline Error Error::Unwrap() const { return detail_ ? detail_->Unwrap() : Error(); }

// "prefix: cause", unwrapping to cause.
Error Wrap(const Error& cause, std::string_view prefix);

// A new error from a format.
template <class... A>
Error Errorf(fmt::format_string<A...> format, A&&... args) {
  return Error(fmt::format(format, std::forward<A>(args)...));
}

// The formatted prefix, ": " and the cause's text, unwrapping to cause.
template <class... A>
Error Wrapf(const Error& cause, fmt::format_string<A...> format, A&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<A>(args)...));
}

// Whether err or any error it wraps is target.
bool Is(const Error& err, const Error& target);

// The first error of type T in err's chain, or null.
template <class T>
const T* As(const Error& err) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (auto* t = dynamic_cast<const T*>(e.Detail())) return t;
  }
  return nullptr;
}

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// The error of a failed Status or Result, or an empty Error.
template <class T>
Error ErrorOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace qd::core

template <>
struct fmt::formatter<qd::core::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qd::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
