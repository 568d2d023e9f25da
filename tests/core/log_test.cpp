// The diagnostic log prefix.
#include "core/log.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>

namespace qd::core {
namespace {

TEST(Log, TimestampIsLocalDateAndTime) {
  std::string ts = LogTimestamp(std::chrono::system_clock::now());
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  ASSERT_EQ(ts.size(), shape.size()) << ts;
  for (size_t i = 0; i < shape.size(); ++i) {
    EXPECT_TRUE(shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(ts[i])) != 0
                                : ts[i] == shape[i])
        << ts;
  }
  // The same instant in local time, computed by the C library (std::localtime: Windows has no
  // localtime_r, and no other thread of this test uses the C library's shared result).
  std::time_t t = 1700000000;
  std::tm local = *std::localtime(&t);
  char want[32];
  std::strftime(want, sizeof want, "%Y/%m/%d %H:%M:%S ", &local);
  EXPECT_EQ(LogTimestamp(std::chrono::system_clock::from_time_t(t)), want);
}

}  // namespace
}  // namespace qd::core
