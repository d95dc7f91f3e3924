/*
 * Checks through return values, captured stdout and the stored text that a salt, once taken,
 * stays.
 */
#include "serverkit/auth/salt.h"

#include <gtest/gtest.h>

namespace serverkit::auth {
namespace {

TEST(SaltTest, OnlyTheFirstNonEmptySaltIsTaken) {
  // The salt outlives a single test, so it is cleared before and after.
  ResetJwtSaltForTest();
  // An empty salt given first leaves room for a real one.
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(SetJwtSalt(""));
  EXPECT_EQ(JwtSalt(), "");
  // The explicit length, 5 + 1 + 4 = 10, keeps the embedded NUL that a bare literal would end at.
  EXPECT_TRUE(SetJwtSalt(std::string("first\0salt", 10)));
  const std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("\"level\":\"INFO\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"message\":\"SetJwtSalt Success\""), std::string::npos) << log;

  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(SetJwtSalt("second"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(JwtSalt(), std::string("first\0salt", 10));
  ResetJwtSaltForTest();
}

}  // namespace
}  // namespace serverkit::auth
