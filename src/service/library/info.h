#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/info.h"
#include "serverkit/error/error.h"

namespace marrow::service {

// Walks the content root afresh and gives the overview. A status query or directory
// read that fails anywhere stops the walk with the system's error; a missing or
// invalid ordering file only ranks that directory's entries 0. An entry that vanishes
// while the walk looks at it (a change made at the same time: gone after its
// directory's listing, a directory gone before it is opened or read) is not there; one
// replaced by another kind of entry is taken as it is now.
[[nodiscard]] serverkit::Result<model::InfoResponse> Info();

// The overview as JSON text around its visit count, which changes with every guest
// login and is written into each answer: head + (the visit count + pv_extra) + tail
// is Info()'s JSON for the same library.
struct OverviewJson {
  std::string head;
  std::string tail;
  uint64_t pv_extra = 0;  // what the walk itself counted under "PV"
};

// The overview, kept in memory and walked again only after the library changed (the
// change feed tells), or walked for every call when the setting info_cache is off or
// the feed cannot watch the library. Calls that share a result get the same object.
[[nodiscard]] serverkit::Result<std::shared_ptr<const OverviewJson>> Overview();

// The visit count to show. A read-only instance takes it from the counter file,
// read again whenever the file changed (with info_cache off, for every call).
uint64_t VisitCount();

}  // namespace marrow::service
