#pragma once

#include <cstdint>
#include <string>

// The program's own settings. Written while the command line is processed and during
// start-up (DirDepth), read-only once requests are served.
namespace marrow::utils::flags {

extern uint64_t DirDepth;          // 10
extern std::string AdminUsername;  // "admin"
extern std::string AdminPassword;
// The largest upload request, in bytes: a larger one is refused (413) as soon as its
// size is known. 256 MiB.
extern uint64_t UploadLimit;
// Memory that document conversions running at once may take, in bytes, as estimated
// from their sources; 0 means half the physical memory.
extern uint64_t ConvertMemory;
inline constexpr uint64_t FileNameMaxLen = 127;
// A read-only instance: refuses the administrator and login routes and writes nothing
// below the content root, so several can share one library behind a primary.
extern bool ReadOnly;
// Whether /v1/info answers from the overview kept in memory (true, the default) or
// walks the library afresh for every request ("--info_cache=off").
extern bool InfoCache;

}  // namespace marrow::utils::flags
