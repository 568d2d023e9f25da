// Errors: wrapping text, chains, identity and typed details.
#include "core/error.h"

#include <gtest/gtest.h>

namespace qd::core {
namespace {

// Checks how errors chain: wrapping puts new text in front and keeps the cause reachable, so Is
// and As can look below the top. CodeError serves as the typed detail, and its Unwrap is what
// links it to the error beneath.
class CodeError final : public ErrorDetail {
 public:
  CodeError(int code, Error cause) : code(code), cause(std::move(cause)) {}
  std::string Message() const override { return fmt::format("código {}", code); }
  Error Unwrap() const override { return cause; }
  int code;
  Error cause;
};

TEST(Error, WrapBuildsTextAndChain) {
  const Error root("sin respuesta");
  Error mid = Wrapf(root, "stun: servidor {}", 2);
  Error top = Wrap(mid, "transporte");
  EXPECT_EQ(top.Message(), "transporte: stun: servidor 2: sin respuesta");
  EXPECT_TRUE(Is(top, root));
  EXPECT_TRUE(Is(top, mid));
  EXPECT_FALSE(Is(root, top));
  EXPECT_EQ(fmt::format("[{}]", top), "[transporte: stun: servidor 2: sin respuesta]");
}

TEST(Error, IdentityNotText) {
  const Error a("igual"), b("igual");
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(Is(a, b));
  Error copy = a;
  EXPECT_TRUE(copy == a);
  EXPECT_FALSE(Error());
  // Two empty errors match each other, but the end of a chain does not count as an empty error to
  // be found.
  EXPECT_TRUE(Is(Error(), Error()));
  EXPECT_FALSE(Is(a, Error()));
}

TEST(Error, AsFindsTypedDetailInChain) {
  const Error root("raíz");
  Error typed = Error::Make<CodeError>(7, root);
  Error wrapped = Wrap(typed, "cliente");
  const CodeError* found = As<CodeError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 7);
  EXPECT_TRUE(Is(wrapped, root));
  EXPECT_EQ(As<CodeError>(root), nullptr);
  // CodeError's own text leaves out its cause, so "raíz" is missing here although Is still finds
  // it.
  EXPECT_EQ(wrapped.Message(), "cliente: código 7");
}

TEST(Error, ResultCarriesErrorOrValue) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Error("mal"));
    return 5;
  };
  EXPECT_EQ(*f(true), 5);
  EXPECT_EQ(ErrorOf(f(false)).Message(), "mal");
  // Success reads as an empty error.
  EXPECT_FALSE(ErrorOf(f(true)));
}

}  // namespace
}  // namespace qd::core
