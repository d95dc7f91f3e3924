#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/markdown/sections.h"

// How every change to the library brings what is derived from it up to date: the
// history, the search index, the overview kept in memory, the documents' validators.
// Each registers once, at start-up; each change tells all of them what it did, from
// what it holds in memory, so none has to read the library again to find out. Adding
// a piece of derived state is one registration.
namespace marrow::service {

// A document past this size is large: what is derived from it is taken with its memory
// in mind (its sections read again rather than kept beside its conversion, its index
// commit made at once).
inline constexpr size_t kLargeDocument = 1u << 20;

// A document whose new text a change put in place, with what its conversion made of it.
struct StoredDocument {
  std::string folder;       // its folder, relative to the content root
  std::string name;         // its source's name
  std::string_view source;  // the text that went in
  const std::vector<markdown::Section>* sections = nullptr;  // the conversion's, when known
  struct stat st {};  // of the source in place, as it went in
};

// One change, once it is in place.
struct Change {
  // The history's word for it: "upload", "save", "move", "delete", "mkdir", "order",
  // "import".
  std::string action;
  std::string what;  // what the history's message ends with; empty: the first path
  // Every library path it changed, relative to the content root: documents' sources,
  // folders (standing for all they hold) and ordering files.
  std::vector<std::string> paths;
  std::vector<StoredDocument> stored;  // documents it wrote, with their text
  std::vector<std::string> removed;    // documents or folders no longer where they were
  // Many entries at once (an import, a folder moved whole): what is derived may look at
  // the paths on disk rather than be told each entry.
  bool bulk = false;
};

class DerivedState {
 public:
  virtual ~DerivedState() = default;
  // Before a change is made, with the paths it is about to change (the history keeps
  // what is there first, when it lacks it). Gives what its After is to know of it.
  virtual std::string Before(const std::vector<std::string>& paths) {
    (void)paths;
    return {};
  }
  // Once the change is in place, with what Before gave (empty for a state registered
  // while the change was in flight). Gives what the change's answer should say of this
  // state: empty when all is well (see the history's "history" in save and move).
  virtual std::string After(const Change& change, std::string before) = 0;
};

// Adds a piece of derived state, which lives as long as the process. At start-up,
// before the server takes requests.
void RegisterDerivedState(DerivedState& state);

// One change through the write path, from before its first step to its last. While
// it lasts, what it does on disk is not news to the library's change feed (its
// listeners are told of changes made by others; this change tells what it did
// itself). A change that writes nothing need not end with Made.
class ChangeInFlight {
 public:
  // paths: what it is about to change, as Change::paths names them.
  explicit ChangeInFlight(std::vector<std::string> paths);
  ~ChangeInFlight();
  ChangeInFlight(const ChangeInFlight&) = delete;
  ChangeInFlight& operator=(const ChangeInFlight&) = delete;

  // Tells every piece of derived state the change is in place; gives their notes for
  // the answer, joined ("" when none has any).
  std::string Made(const Change& change);

 private:
  struct Told {
    DerivedState* state;
    std::string before;  // what its Before gave
  };
  std::vector<std::string> paths_;
  std::vector<Told> told_;
};

}  // namespace marrow::service
