// The diagnostic log prefix.
#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace qd::core {
namespace {

TEST(Log, TimestampIsLocalDateAndTime) {
  std::string ts = LogTimestamp(std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << ts;
  // The same instant in local time, computed by the C library.
  std::time_t t = 1700000000;
  std::tm local{};
  localtime_r(&t, &local);
  char want[32];
  std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S ", &local);
  EXPECT_EQ(LogTimestamp(std::chrono::system_clock::from_time_t(t)), want);
}

}  // namespace
}  // namespace qd::core
