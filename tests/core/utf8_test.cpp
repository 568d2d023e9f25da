// UTF-8 validation, UTF-16 conversion with U+FFFD, lower case and trimming.
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace qd::core {
namespace {

TEST(UTF8, Validation) {
  struct Case {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"sí «hola» ● ─┐ €", true},
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xC3", false},                  // cut two-byte form
      {"\xC0\xAF", false},              // overlong "/"
      {"\xE0\x80\xAF", false},          // overlong three-byte
      {"\xED\xA0\x80", false},          // a surrogate
      {"\xF4\x90\x80\x80", false},      // beyond U+10FFFF
      {"\x80", false},                  // lone continuation
      {"a\xFF" "b", false},
  };
  for (auto& c : cases) EXPECT_EQ(ValidUTF8(c.text), c.valid) << c.text;
}

TEST(UTF8, UTF16RoundTripAndReplacement) {
  std::string text = "Año «ñ» \xF0\x9F\x98\x80";
  std::u16string u = UTF8ToUTF16(text);
  EXPECT_EQ(u, u"Año «ñ» \U0001F600");
  EXPECT_EQ(UTF16ToUTF8(u), text);
  // Unpaired surrogates, alone or at the ends, become U+FFFD.
  EXPECT_EQ(UTF16ToUTF8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(UTF16ToUTF8(std::u16string{char16_t(0xDC00), char16_t(0xD83D)}),
            "\xEF\xBF\xBD\xEF\xBF\xBD");
  // Invalid UTF-8 becomes one U+FFFD per bad byte.
  EXPECT_EQ(UTF8ToUTF16("x\xC3"), (std::u16string{u'x', char16_t(0xFFFD)}));
  EXPECT_EQ(UTF8ToUTF16("\xED\xA0\x80"), std::u16string(3, char16_t(0xFFFD)));
}

TEST(UTF8, LowerCase) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"SÍ", "sí"},     {"Ñ", "ñ"},         {"ÁÉÍÓÚÜ", "áéíóúü"}, {"Ça", "ça"},
      {"ΑΒΓ Σ", "αβγ σ"}, {"ДЖЁ", "джё"},   {"ŸĀĹ", "ÿāĺ"},       {"ẞ", "ß"},
      {"ＡＢ", "ａｂ"}, {"c", "c"},           {"9 ¿?", "9 ¿?"},     {"x\xFFY", "x\xFFy"},
  };
  for (auto& c : cases) EXPECT_EQ(ToLowerUTF8(c.in), c.want) << c.in;
}

TEST(UTF8, PrintableReplacesControlAndInvalid) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"token desconocido", "token desconocido"},
      {"sí «x» ●", "sí «x» ●"},
      {"a\x1b[2Jb", "a\xEF\xBF\xBD[2Jb"},          // ESC
      {"l1\nl2\r\x7f", "l1\xEF\xBF\xBDl2\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC2\x9B" "x", "\xEF\xBF\xBDx"},            // C1 control (CSI)
      {"\xFF", "\xEF\xBF\xBD"},                      // invalid byte
      // A name that reorders the line it is shown in (right-to-left override, isolates).
      {"Ana \u202Eacinc\u00E9T\u202C", "Ana \uFFFDacinc\u00E9T\uFFFD"},
      {"\u2067x\u2069\u2066", "\uFFFDx\uFFFD\uFFFD"},
      {"a\u2028b\u2029c", "a\uFFFDb\uFFFDc"},                // line and paragraph separators
      {"in\u200Bvi\u200Fsi\u2060ble\uFEFF", "in\uFFFDvi\uFFFDsi\uFFFDble\uFFFD"},
      {"\U000E0041\u00AD", "\uFFFD\uFFFD"},                    // a tag and a soft hyphen
      {"\u200A\u2030\u2065", "\u200A\u2030\u2065"},          // neighbours that stay
  };
  for (auto& c : cases) EXPECT_EQ(PrintableUTF8(c.in), c.want) << c.in;
}

TEST(UTF8, QuoteEscapesWhatCannotShowAsItIs) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"1920x1080", R"("1920x1080")"},
      {"sí «x» ●", "\"sí «x» ●\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n\r\a\b\f\v", R"("\t\n\r\a\b\f\v")"},
      {std::string_view("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xC2\x9B", R"("\u009b")"},          // C1 control
      {"\xE2\x80\xA8", R"("\u2028")"},      // line separator
      {"\xFFx\xC3", R"("\xffx\xc3")"},      // invalid bytes, one truncated sequence
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real replacement character stays
  };
  for (auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(UTF8, TrimSpace) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},        {"   \t\r\n", ""},     {" C ", "C"},
      {"\xC2\xA0sí\xE3\x80\x80", "sí"},     {"a b", "a b"},
      {"x\xC3", "x\xC3"},  // an invalid last byte is not white space
  };
  for (auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qd::core
