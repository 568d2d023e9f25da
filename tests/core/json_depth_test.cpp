// The JSON nesting bound: brackets count outside strings only.
#include "core/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace qd::core {
namespace {

TEST(JSONDepthTest, CountsBracketsOutsideStrings) {
  struct {
    std::string text;
    int max;
    bool within;
  } cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"{}", 0, false},
      {"{}", 1, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {"[[],[],[]]", 2, true},           // siblings do not add up
      {R"(["[[[[", "{{{{"])", 1, true},  // inside strings
      {R"(["\"[[[["])", 1, true},        // an escaped quote does not end the string
      {R"(["\\", [[]]])", 2, false},     // an escaped backslash does
      {std::string(100000, '['), 64, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONDepthWithin(c.text, c.max), c.within) << c.text.substr(0, 40) << " max " << c.max;
  }
}

}  // namespace
}  // namespace qd::core
