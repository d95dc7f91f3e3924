#pragma once

// The history and the search index as pieces of derived state of the library, until
// their rooms register themselves (library/changes.h).
namespace marrow::service {

void EnsureDerivedStates();

}  // namespace marrow::service
