#pragma once

#include <cstdint>
#include <string_view>

namespace serverkit::base_response {

// One return code. Constants are shared by identity: code paths pass pointers to
// them, and a null pointer means "no code given".
struct RetCode {
  int64_t Code;
  std::string_view Message;
};

inline constexpr RetCode SUCCESS{0, "Success"};
inline constexpr RetCode UnknownError{10000, "Unknown error"};
inline constexpr RetCode Unauthorized{10001, "Unauthorized"};
inline constexpr RetCode BindDataFailed{10003, "Bind data failed"};

}  // namespace serverkit::base_response
