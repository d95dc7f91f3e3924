#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace serverkit::file {

// Opens path relative to the directory dir_fd, as openat(2) does with flags and mode,
// except that the resolution can never leave that directory: not through "..", not
// through an absolute path, not through a symbolic link. Links whose target lies
// inside resolve as usual, relative ones with one openat2(RESOLVE_BENEATH) call; an
// absolute link target counts as inside when it names the directory itself or a path
// below it, by its real path or by dir_name (the directory's path as the caller
// reached it, relative to the working directory or absolute; empty when unknown).
// Check and open are one step, so a link swapped in between cannot redirect it.
//
// Gives a descriptor, or -1 with errno set as open(2) sets it; EXDEV means the path
// leads out of the directory. An empty path is the directory itself.
int OpenBeneath(int dir_fd, std::string_view path, int flags, mode_t mode = 0,
                std::string_view dir_name = {});

// Whether a path text could name an entry below a directory at all: no NUL byte
// (system calls would end the path there, and the shorter path is not the one that was
// checked) and not absolute.
bool PlausibleBeneath(std::string_view path);

namespace testing {
// Makes OpenBeneath resolve every path in user space, component by component, as it
// does where the kernel lacks openat2; for tests of that path.
void ForceWalkResolution(bool on);
}  // namespace testing

}  // namespace serverkit::file
