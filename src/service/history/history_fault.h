#pragma once

#include <string_view>

#include "serverkit/error/error.h"

// libgit2 reads packs and their indexes through memory mappings. A pack cut short under
// the running server (a full disk, an operator, another program) turns every read past
// its new end into SIGBUS, which would end the process. Once the guard is on, such a
// fault on a mapping of a file below a guarded history's objects/ is made harmless: the
// rest of that mapping becomes zero pages, so the read goes on and libgit2 fails on the
// bad data it finds, and the fault is noted, so the history knows it is damaged. Any
// other SIGBUS goes to the handler that was there before (the default: the process
// ends), as before.
namespace marrow::service {

// Turns the guard on (once per process) for the history at dir, a path to an existing
// directory, as it is now and as it is when set aside (dir followed by a suffix).
[[nodiscard]] serverkit::Status GuardHistoryMappings(std::string_view dir);

// Whether such a fault happened since the last call; clears the note.
bool TakeHistoryFault();

}  // namespace marrow::service
