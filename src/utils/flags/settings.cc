#include "utils/flags/settings.h"

namespace marrow::utils::flags {

uint64_t DirDepth = 10;
std::string AdminUsername = "admin";
std::string AdminPassword;

}  // namespace marrow::utils::flags
