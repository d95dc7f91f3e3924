#include "utils/mobile.h"

#include <re2/re2.h>

namespace marrow::utils {

bool VerifyMobileFormat(std::string_view phone) {
  // The comma in the bracket expressions is a member of the set, as written. RE2's \d
  // is ASCII only and its $ matches only at the very end of the text.
  static const RE2 pattern(
      R"(^((13[0-9])|(14[5,7])|(15[0-3,5-9])|(17[0,3,5-8])|(18[0-9])|166|198|199|(147))\d{8}$)");
  return RE2::PartialMatch(phone, pattern);
}

}  // namespace marrow::utils
