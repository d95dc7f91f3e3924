#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "serverkit/error/error.h"

// The change journal. Every change to the library that takes more than one step (a
// document stored or deleted, a folder made, deleted or moved, a batch of an import)
// writes a note of what it is about to do before its first step and removes it after
// its last. A note still there at the next start names a change cut short by a crash,
// which is then finished or undone (RecoverChanges) before anything else touches the
// library, so a document's source and HTML always match, every folder has its
// ordering file, and ordering files name what their folders hold.
namespace marrow::service {

inline constexpr const char* kJournalDir = "var/journal";

// One change's note. Write makes it durable before it returns: nothing of the change
// may reach the disk before then.
class JournalNote {
 public:
  [[nodiscard]] static serverkit::Result<JournalNote> Write(std::string_view text);
  JournalNote(JournalNote&& other) noexcept;
  JournalNote& operator=(JournalNote&&) = delete;
  JournalNote(const JournalNote&) = delete;
  JournalNote& operator=(const JournalNote&) = delete;
  // A note that was neither done nor dropped stays, for the next start.
  ~JournalNote() = default;

  // The change is whole, or was undone: the note goes. Its removal need not be
  // synced: a note found again only repeats steps that find nothing left to do.
  void Done();
  const std::string& Text() const { return text_; }

 private:
  JournalNote(std::string path, std::string text);
  std::string path_;  // empty once done
  std::string text_;
};

// A note left by a change cut short: its file and text.
struct LeftNote {
  std::string path;
  std::string text;
};
// The notes there are, oldest first.
[[nodiscard]] serverkit::Result<std::vector<LeftNote>> LeftNotes();
void RemoveNote(const std::string& path);

// Finishes or undoes every change the journal holds, oldest first, and removes each
// note once its change is whole (a note that cannot be carried through stays, logged,
// for the next start). Gives the library paths (relative to the content root) it
// changed, which the history records as recovered. Runs at start-up on the primary,
// before anything else touches the library.
std::vector<std::string> RecoverChanges();

}  // namespace marrow::service
