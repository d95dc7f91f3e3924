#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "serverkit/error/error.h"
#include "serverkit/file/tree.h"

// The per-directory ordering file ".ordered": the display rank of each entry of one
// library directory, and the lock that makes each load-change-save of any ordering
// file one exclusive step.
namespace marrow::model {

// One entry. Order 1 is the top; an entry ranked 0 never moves.
struct OrderedItem {
  std::string FileName;
  int64_t Order = 0;

  bool operator==(const OrderedItem&) const = default;
};

// Guards every ordering file together, not one per file. Held from LoadOrderedFile
// until Save or until the loaded record is gone; never taken twice by one flow.
extern std::mutex OrderedFileMutex;

// One directory's ordering file in memory. Orders is absent (stored as null) or a
// list in stored order; absent and empty are different states and both survive a
// load and save. A record returned by LoadOrderedFile owns OrderedFileMutex until
// Save, ReleaseLock or its destruction, so no path can leave the lock held. Move-only
// for that reason.
class OrderedFile {
 public:
  // A fresh record is saved below the working directory; a loaded one below the tree
  // it was loaded from.
  OrderedFile() = default;
  OrderedFile(OrderedFile&&) = default;
  OrderedFile& operator=(OrderedFile&&) = default;

  std::optional<std::vector<OrderedItem>> Orders;
  std::string FilePath;  // where the record was loaded from and is written back to

  // Writes the record to FilePath atomically (mode 0644 for a new file) and releases
  // the lock, whatever the outcome. A record that does not hold the lock (a fresh
  // one) takes it for the write.
  [[nodiscard]] serverkit::Status Save();

  // Lets a loaded record go back to the lock without saving, for a caller that only
  // reads it. Does nothing when the record does not hold the lock.
  void ReleaseLock();

  // The list operations change memory only; they run between a load and its save.
  // Names compare byte for byte.

  // New name: appended with the largest rank + 1, then lifted to the top. Known name:
  // ToTop.
  void AddFile(std::string_view fileName);
  // Removes the first entry of that name and closes its rank gap. An empty list
  // becomes absent, also when nothing was removed.
  void DeleteFile(std::string_view fileName);
  // Swaps the first entry of that name (rank k > 1) with rank k-1: the first two
  // entries in list order whose rank is k or k-1 change.
  void IncreaseFileOrder(std::string_view fileName);
  // Swaps the last entry of that name (rank k below the largest) with rank k+1, in
  // the same way.
  void DecreaseFileOrder(std::string_view fileName);
  // The first entry of that name has rank k > 1: every entry ranked k gets rank 1 and
  // every other entry moves down by one, so ranks below k are left with a gap.
  void ToTop(std::string_view fileName);
  // The rank of the first entry of that name; 0 when it is not listed.
  int64_t RankOf(std::string_view fileName) const;
  // The first entry of that name takes the new name and keeps its rank; an entry
  // already named newName is removed first (its rank gap closed).
  void RenameFile(std::string_view fileName, std::string_view newName);
  // Lists a name not listed at rank (the largest + 1 at most), every entry ranked
  // there or lower moving down by one. Rank 0 or a listed name changes nothing.
  void InsertFile(std::string_view fileName, int64_t rank);

 private:
  friend serverkit::Result<OrderedFile> LoadOrderedFile(const serverkit::file::Tree& tree,
                                                        const std::string& filePath);

  // The first entry of that name; Orders must be present.
  std::vector<OrderedItem>::iterator findFirst(std::string_view fileName);

  std::unique_lock<std::mutex> lock_;
  const serverkit::file::Tree* tree_ =
      nullptr;  // where FilePath is resolved; null: the working directory
};

// Takes OrderedFileMutex, waiting for it, and reads and parses filePath, a path of
// tree that cannot lead out of it; Save writes it back there. The record comes back
// holding the lock; on failure the lock is free again before the error is returned.
[[nodiscard]] serverkit::Result<OrderedFile> LoadOrderedFile(const serverkit::file::Tree& tree,
                                                             const std::string& filePath);

// Several ordering files changed as one step, for a change that must either be whole
// or leave every file as it was. OrderedFileMutex is held from construction to
// destruction. Each file is read once (Load) or made fresh (Create) and changed in
// memory; Stage then writes every record that changed to a synced temporary file
// beside it, which is where a full disk fails, before anything is in place; Commit
// renames them all into place. Whatever was not committed is dropped. The records
// belong to the change and hold no lock of their own: never Save them.
class OrderedFilesChange {
 public:
  explicit OrderedFilesChange(const serverkit::file::Tree& tree);
  ~OrderedFilesChange();
  OrderedFilesChange(const OrderedFilesChange&) = delete;
  OrderedFilesChange& operator=(const OrderedFilesChange&) = delete;

  // The record of filePath, read the first time it is asked for ("failed to read
  // ordered file: ...", "failed to unmarshal ordered file content: ..." as
  // LoadOrderedFile words them). The pointer lives as long as the change.
  [[nodiscard]] serverkit::Result<OrderedFile*> Load(const std::string& filePath);
  // A fresh record (absent list) for filePath, which is written even if the file
  // exists; the caller knows it does not.
  OrderedFile* Create(const std::string& filePath);
  [[nodiscard]] serverkit::Status Stage();
  [[nodiscard]] serverkit::Status Commit();

 private:
  struct Entry;
  const serverkit::file::Tree& tree_;
  std::unique_lock<std::mutex> lock_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// The stored form: {"orders":null} or {"orders":[{"file_name":"a","order":1},...]},
// compact, with the system's JSON escaping.
std::string EncodeOrderedFile(const std::optional<std::vector<OrderedItem>>& orders);
// Reads any JSON text of the stored shape: whitespace anywhere, members in any order,
// unknown members ignored, names matched exactly first, else without regard to ASCII
// case; a missing or null "orders" is an absent list. Wrong value types fail.
[[nodiscard]] serverkit::Result<std::optional<std::vector<OrderedItem>>> DecodeOrderedFile(
    std::string_view text);

}  // namespace marrow::model
