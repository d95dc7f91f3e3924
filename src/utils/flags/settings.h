#pragma once

#include <cstdint>
#include <string>

// The program's own settings. Written while the command line is processed and during
// start-up (DirDepth), read-only once requests are served.
namespace marrow::utils::flags {

extern uint64_t DirDepth;          // 10
extern std::string AdminUsername;  // "admin"
extern std::string AdminPassword;
inline constexpr uint64_t FileNameMaxLen = 127;

}  // namespace marrow::utils::flags
