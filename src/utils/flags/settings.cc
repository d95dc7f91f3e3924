/*
 * Defines the global settings with the values they hold until options or start-up change them.
 */
#include "utils/flags/settings.h"

namespace marrow::utils::flags {

uint64_t DirDepth = 10;
std::string AdminUsername = "admin";
std::string AdminPassword;
uint64_t UploadLimit = uint64_t{256} << 20;
uint64_t ConvertMemory = 0;
bool ReadOnly = false;
bool InfoCache = true;

}  // namespace marrow::utils::flags
