// The join guard: a valid token is let in once; replays, other codes and stale tokens are not.
#include "unattended/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qd::unattended {
namespace {

constexpr int64_t kT0 = 1'800'000'000;
WallTime at(int64_t unixSeconds) { return WallTime{std::chrono::seconds(unixSeconds)}; }

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = GenerateKey();
    ASSERT_TRUE(k.has_value());
    priv_ = *k;
    auto p = PublicOf(priv_);
    ASSERT_TRUE(p.has_value());
    guard_ = std::make_unique<JoinGuard>(*p);
  }
  std::string sign(std::string_view code, int64_t t, std::string_view purpose = "join") {
    return SignToken(priv_, purpose, code, t).value_or("");
  }
  PrivateKey priv_;
  std::unique_ptr<JoinGuard> guard_;
};

TEST_F(GuardTest, ValidTokenIsLetInOnceForTheWholeOfItsWindow) {
  std::string tok = sign("482913570", kT0);
  // Accepted at the earliest moment the window allows …
  EXPECT_TRUE(guard_->Allow("482913570", tok, at(kT0 - 120)));
  // … and refused at every later moment it would still be valid, the last one included.
  for (int64_t later : {-120, -119, 0, 119, 120}) {
    EXPECT_FALSE(guard_->Allow("482913570", tok, at(kT0 + later))) << later;
  }
  // The same signature written in capitals is the same token.
  std::string upper = tok.substr(0, 14);
  for (char c : tok.substr(14))
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(guard_->Allow("482913570", upper, at(kT0)));
  // A new token signed a second later is a new proof.
  EXPECT_TRUE(guard_->Allow("482913570", sign("482913570", kT0 + 1), at(kT0 + 1)));
}

TEST_F(GuardTest, RefusesWrongTokensWithoutSpendingTheRightOne) {
  std::string tok = sign("482913570", kT0);
  EXPECT_FALSE(guard_->Allow("482913571", tok, at(kT0)));        // another code
  EXPECT_FALSE(guard_->Allow("482913570", tok, at(kT0 + 121)));  // too old
  EXPECT_FALSE(guard_->Allow("482913570", tok, at(kT0 - 121)));  // too far ahead
  EXPECT_FALSE(guard_->Allow("482913570", sign("482913570", kT0, "other"), at(kT0)));
  EXPECT_FALSE(guard_->Allow("482913570", "", at(kT0)));
  EXPECT_FALSE(guard_->Allow("482913570", "v1:1800000000:zz", at(kT0)));
  // None of those refusals counted as a use.
  EXPECT_TRUE(guard_->Allow("482913570", tok, at(kT0)));
}

TEST_F(GuardTest, MemoryForgetsOnlyAfterTwiceTheWindow) {
  std::string tok = sign("C", kT0);
  ASSERT_TRUE(guard_->Allow("C", tok, at(kT0 + 120)));
  // A clock set back within the memory's span still finds the signature …
  EXPECT_FALSE(guard_->Allow("C", tok, at(kT0 - 120)));
  // … until some later call, 241 s after the acceptance, has dropped it.
  guard_->Allow("C", sign("C", kT0 + 361), at(kT0 + 361));
  EXPECT_TRUE(guard_->Allow("C", tok, at(kT0 - 120)));
}

TEST_F(GuardTest, ConcurrentPresentationsOfOneTokenLetInOne) {
  std::string tok = sign("C", kT0);
  std::atomic<int> allowed{0};
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([&] {
      if (guard_->Allow("C", tok, at(kT0))) ++allowed;
    });
  }
  tasks.clear();
  EXPECT_EQ(allowed.load(), 1);
}

}  // namespace
}  // namespace qd::unattended
