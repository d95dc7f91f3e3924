#pragma once

#include <cstdint>

#include "serverkit/error/error.h"
#include "service/library/changes.h"
#include "service/search/terms.h"

// The room's own: how documents go into the index and out of it, for a change a
// request made and for a pass.
namespace marrow::service::search_internal {

// Who stores a document: a request, whose change is the newest there is, or a pass,
// which leaves alone what a request changed since it began and stops when the index
// it began on is gone.
struct Storer {
  bool pass = false;
  uint64_t epoch = 0;  // the pass's
};

// Stores a prepared document in place of what was indexed for it; searches see it at
// once. A pass leaves the commit for later and commits in batches, since a commit
// costs far more than a document. A request that finds the index broken stores into
// the one made again.
[[nodiscard]] serverkit::Status Store(const Prepared& p, bool commit, Storer by);

// The index as a piece of the library's derived state (library/changes.h): each
// change tells it what it wrote and removed.
DerivedState& IndexState();

}  // namespace marrow::service::search_internal
