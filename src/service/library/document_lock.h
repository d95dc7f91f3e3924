#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marrow::service {

// Serialises the changes that touch the same library entries. A change names every
// entry it writes (a document's source path, which stands for its HTML too; a folder,
// which stands for everything below it; the source and the destination of a move)
// and waits until no change under way holds one of them, the same path or a folder
// above or below it; then it holds them all until it ends. So two writers of one
// document, a save racing a move onto the same name, and a save into a folder being
// moved take turns, and a document's source and HTML always belong to one change.
//
// Paths are cleaned disk paths below the content root ("static/Attacks/x.md"). A flow
// holds one DocumentLock at a time (all its paths are taken at once, so no two flows
// wait on each other crosswise) and takes the ordering-file lock only inside it.
class DocumentLock {
 public:
  explicit DocumentLock(std::string_view entryPath);
  explicit DocumentLock(std::vector<std::string> entryPaths);
  ~DocumentLock();
  DocumentLock(const DocumentLock&) = delete;
  DocumentLock& operator=(const DocumentLock&) = delete;

 private:
  std::vector<std::string> held_;
};

}  // namespace marrow::service
