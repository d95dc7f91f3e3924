/*
 * Checks the mobile number pattern against a table of accepted and refused texts, covering
 * prefixes, length, surrounding characters and digits outside ASCII.
 */
#include "utils/mobile.h"

#include <gtest/gtest.h>

#include <string>

namespace marrow::utils {
namespace {

TEST(VerifyMobileFormat, Pattern) {
  struct Case {
    std::string phone;
    bool want;
  };
  // The last row passes its length, 12, to keep the NUL after the eleven digits; built from the
  // bare literal, the string would stop before it and be accepted.
  const Case cases[] = {
      {"13812345678", true},
      {"19912345678", true},
      {"14512345678", true},
      {"14712345678", true},
      {"15312345678", true},
      {"16612345678", true},
      {"17312345678", true},
      {"14,12345678", true},  // the comma is a member of the bracket set
      {"15,12345678", true},
      {"17,12345678", true},
      {"1381234567", false},    // ten digits
      {"138123456789", false},  // twelve
      {"+8613812345678", false},
      {"13812345678\n", false},
      {" 13812345678", false},
      {"15412345678", false},
      {"14612345678", false},
      {"17112345678", false},
      {"16512345678", false},
      {"1381234567\xef\xbc\x98", false},  // fullwidth digit eight
      {"138123456\xd9\xa7\xd9\xa8", false},
      {"", false},
      {std::string("13812345678\0", 12), false},
  };
  for (const auto& c : cases) EXPECT_EQ(VerifyMobileFormat(c.phone), c.want) << c.phone;
}

}  // namespace
}  // namespace marrow::utils
