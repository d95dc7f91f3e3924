/*
 * Sorts a name into its kind by spelling alone; the first test that matches wins.
 */
#include "service/library/kind.h"

#include "service/library/paths.h"

namespace marrow::service {

EntryKind KindOf(std::string_view name) {
  // Must precede the dot test, which also matches this name.
  if (name == kOrderedFileName) return EntryKind::kOrdering;
  if (name.empty() || name.front() == '.') return EntryKind::kHidden;
  if (name.ends_with(kPageSuffix)) return EntryKind::kPage;
  return EntryKind::kEntry;
}

}  // namespace marrow::service
