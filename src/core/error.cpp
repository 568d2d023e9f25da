// Plain and wrapped errors.
#include "core/error.h"

namespace qd::core {
namespace {

// Holds a message and the next error of a chain. Error's text constructors create it, Wrap puts a
// new link in front of a cause, and Is follows the links through Unwrap.
class TextError final : public ErrorDetail {
 public:
  TextError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error::Error(std::string message) : Error(std::move(message), Error()) {}

Error::Error(std::string message, Error cause)
    : detail_(std::make_shared<const TextError>(std::move(message), std::move(cause))) {}

Error Wrap(const Error& cause, std::string_view prefix) {
  return Error(fmt::format("{}: {}", prefix, cause.Message()), cause);
}

bool Is(const Error& err, const Error& target) {
  // The loop stops at an empty error and could not match an empty target.
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap()) {
    // Compares identity, so equal texts created separately do not match.
    if (e == target) return true;
  }
  return false;
}

}  // namespace qd::core
