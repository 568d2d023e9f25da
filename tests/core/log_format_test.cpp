// Log lines as text and as JSON: time in UTC with milliseconds, escaping, hostile bytes.
#include "core/log_format.h"

#include <gtest/gtest.h>

#include "core/utf8.h"

namespace qd::core {
namespace {

// Compares whole formatted lines built from fixed instants, so field order, separators and the
// closing newline are all pinned. JSON spells out time, level, event and fields, while text keeps
// just the local timestamp, the event and the fields given.
TEST(LogFormat, JSONLineHasTimeLevelEventAndFieldsEscaped) {
  // The 7 ms must come out zero-padded, as .007.
  auto t = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(7);
  std::vector<LogField> fields{{"cert", "/etc/a \"b\".pem"}, {"error", "x\ny\\z"}};
  EXPECT_EQ(
      FormatLogLine(LogFormat::kJSON, t, "error", "certificado «rechazado»", fields),
      R"({"time":"2023-11-14T22:13:20.007Z","level":"error","event":"certificado «rechazado»","fields":{"cert":"/etc/a \"b\".pem","error":"x\ny\\z"}})"
      "\n");
  // A peer's bytes cannot break the line or the encoding.
  std::string hostile = "a\x01\x7f\xff\xc3(b\r";
  // 0xC3 opens a two-byte sequence that ( cannot continue, so 0xFF and 0xC3 each become one U+FFFD
  // and ( survives. Without fields the object is still written, empty.
  EXPECT_EQ(FormatLogLine(LogFormat::kJSON, t, "info", hostile),
            R"({"time":"2023-11-14T22:13:20.007Z","level":"info","event":"a\u0001\u007f)"
            "\xEF\xBF\xBD\xEF\xBF\xBD"
            R"((b\r","fields":{}})"
            "\n");
}

TEST(LogFormat, JSONQuoteEscapesAndRepairs) {
  // The row starting with NUL passes its length, since the NUL would otherwise end the string at
  // once.
  struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain «ñ» €", R"("plain «ñ» €")"},
      {"\"\\\n\r\t", R"("\"\\\n\r\t")"},
      {std::string("\x00\x1f\x7f", 3), R"("\u0000\u001f\u007f")"},
      {"a\xff" "b\xe2\x82", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JSONQuote(c.in), c.want) << c.in;
}

TEST(LogFormat, TextLineIsTheDiagnosticLoggersWithFieldsAfter) {
  auto t = std::chrono::system_clock::from_time_t(1700000000);
  // The prefix comes from LogTimestamp, trailing space included, so the expectation holds in any
  // time zone.
  EXPECT_EQ(FormatLogLine(LogFormat::kText, t, "info", "parado"), LogTimestamp(t) + "parado\n");
  std::vector<LogField> fields{{"cert", "a.pem"}};
  EXPECT_EQ(FormatLogLine(LogFormat::kText, t, "info", "recargado", fields),
            LogTimestamp(t) + "recargado cert=a.pem\n");
  EXPECT_TRUE(ParseLogFormat("json").has_value());
  EXPECT_FALSE(ParseLogFormat("JSON").has_value());
}

}  // namespace
}  // namespace qd::core
