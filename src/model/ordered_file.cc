/*
 * Turns a directory's ordering file into a list of names with ranks, changes the ranks in memory
 * and writes the list back. Text goes through DecodeOrderedFile to the list, the list operations
 * edit it, and EncodeOrderedFile produces the text to store. A single file takes the path
 * LoadOrderedFile, edit, Save; several files go through OrderedFilesChange, where Stage must come
 * before Commit. Both paths share one process-wide mutex, held from before the read until the
 * write is done, so that two flows cannot overwrite each other's changes.
 */
#include "model/ordered_file.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "serverkit/json/member.h"
#include "serverkit/json/writer.h"
#include "utils/files.h"

namespace marrow::model {

std::mutex OrderedFileMutex;

namespace {

using serverkit::Fail;
using serverkit::Result;
using serverkit::Status;
using Orders = std::optional<std::vector<OrderedItem>>;

constexpr mode_t kOrderedFileMode = 0644;

// Ranks come from files anyone with disk access may edit; stepping past the int64
// range wraps instead of being undefined.
int64_t plusOne(int64_t v) { return static_cast<int64_t>(static_cast<uint64_t>(v) + 1U); }
// Mirrors plusOne: the smallest int64 steps down to the largest.
int64_t minusOne(int64_t v) { return static_cast<int64_t>(static_cast<uint64_t>(v) - 1U); }

// The largest rank, or 0 when no rank is above 0.
int64_t maxRank(const std::vector<OrderedItem>& list) {
  // Starting at 0 keeps negative ranks out of the result, so a list holding just those gives 0 and
  // the next appended name gets rank 1.
  int64_t m = 0;
  for (const OrderedItem& e : list) m = std::max(m, e.Order);
  return m;
}

// Walks the list once with a budget of two changes: rank `from` becomes `to` and rank
// `to` becomes `from`. With duplicate ranks only the first two matches change.
void swapRanks(std::vector<OrderedItem>& list, int64_t from, int64_t to) {
  // In a=1, b=2, c=3, swapping 3 with 2 turns b into 3 first and c into 2 second, which spends the
  // budget. If no entry holds `to`, the mover simply steps into the gap and one change stays
  // unspent.
  int budget = 2;
  for (OrderedItem& e : list) {
    if (budget == 0) break;
    if (e.Order == from) {
      e.Order = to;
      --budget;
    } else if (e.Order == to) {
      e.Order = from;
      --budget;
    }
  }
}

// The member for a record field, by the rule every JSON record reader shares.
const boost::json::value* member(const boost::json::object& obj, std::string_view name) {
  return serverkit::json::FindMember(obj, name);
}

// Null stands for "no value" wherever a value may be, as in {"orders":null}; it leaves
// the field at its zero value.
Result<OrderedItem> decodeItem(const boost::json::value& v, size_t index) {
  OrderedItem item;
  // A null entry still counts as an entry, with an empty name and rank 0.
  if (v.is_null()) return item;
  if (!v.is_object()) return Fail(fmt::format("entry {} is not an object", index));
  const boost::json::object& obj = v.get_object();
  if (const boost::json::value* name = member(obj, "file_name"); name && !name->is_null()) {
    if (!name->is_string()) {
      return Fail(fmt::format("\"file_name\" of entry {} is not a string", index));
    }
    item.FileName = name->get_string();
  }
  if (const boost::json::value* order = member(obj, "order"); order && !order->is_null()) {
    // The parser keeps a whole number as int64 when it fits, as uint64 above that, and a number
    // with a fraction or exponent as double. So 1e2 and 9223372036854775808 both end in the
    // failure below.
    if (order->is_int64()) {
      item.Order = order->get_int64();
    } else if (order->is_uint64() &&
               order->get_uint64() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      item.Order = static_cast<int64_t>(order->get_uint64());
    } else {
      return Fail(fmt::format("\"order\" of entry {} is not a 64-bit integer", index));
    }
  }
  return item;
}

}  // namespace

std::string EncodeOrderedFile(const Orders& orders) {
  std::string out;
  serverkit::json::Writer w(out);
  w.BeginObject().Key("orders");
  // Null and [] must stay distinct here, because DecodeOrderedFile reads them back as an absent
  // and an empty list.
  if (!orders) {
    w.Null();
  } else {
    w.BeginArray();
    for (const OrderedItem& e : *orders) {
      w.BeginObject().Key("file_name").String(e.FileName).Key("order").Int(e.Order).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

Result<Orders> DecodeOrderedFile(std::string_view text) {
  boost::system::error_code ec;
  const boost::json::value root = boost::json::parse(text, ec);
  if (ec) return Fail(ec.message());
  if (root.is_null()) return Orders{};
  if (!root.is_object()) return Fail("the content is not an object");
  const boost::json::value* list = member(root.get_object(), "orders");
  if (list == nullptr || list->is_null()) return Orders{};
  if (!list->is_array()) return Fail("\"orders\" is not an array");
  std::vector<OrderedItem> items;
  items.reserve(list->get_array().size());
  for (const boost::json::value& v : list->get_array()) {
    // Every earlier element was pushed, so items.size() is the index of the current one, as the
    // error text needs it.
    Result<OrderedItem> item = decodeItem(v, items.size());
    if (!item) return Fail(std::move(item.error()));
    items.push_back(std::move(*item));
  }
  return Orders(std::move(items));
}

namespace {

// Takes no lock itself; the caller must already hold OrderedFileMutex, or another flow could save
// between this read and the caller's write.
Result<Orders> readOrders(const serverkit::file::Tree& tree, const std::string& filePath) {
  Result<std::string> text = utils::ReadFile(tree, filePath);
  if (!text) return Fail(Wrap(std::move(text.error()), "failed to read ordered file"));
  Result<Orders> orders = DecodeOrderedFile(*text);
  if (!orders) {
    return Fail(Wrap(std::move(orders.error()), "failed to unmarshal ordered file content"));
  }
  return orders;
}

}  // namespace

Result<OrderedFile> LoadOrderedFile(const serverkit::file::Tree& tree,
                                    const std::string& filePath) {
  OrderedFile file;
  file.lock_ = std::unique_lock<std::mutex>(OrderedFileMutex);
  // Just the address is kept, so the tree has to outlive the record's last Save.
  file.tree_ = &tree;
  // On the failure paths `file` is destroyed before the caller sees the error, which
  // frees the lock.
  Result<Orders> orders = readOrders(tree, filePath);
  if (!orders) return Fail(std::move(orders.error()));
  file.Orders = std::move(*orders);
  file.FilePath = filePath;
  return file;
}

// One file of the change. Entries sit behind unique_ptr, so the record pointers handed out by Load
// and Create stay valid while entries_ grows.
struct OrderedFilesChange::Entry {
  OrderedFile record;
  std::string before;  // the stored text as read; empty for a fresh record
  bool fresh = false;
  // Filled by Stage for records that need writing, and emptied once Commit has succeeded.
  std::optional<utils::StagedWrite> staged;
};

// Blocks until the mutex is free. The calling thread must not hold a loaded record at that moment,
// since a std::mutex cannot be locked again by its owner.
OrderedFilesChange::OrderedFilesChange(const serverkit::file::Tree& tree)
    : tree_(tree), lock_(OrderedFileMutex) {}

OrderedFilesChange::~OrderedFilesChange() {
  // Staged files not committed are removed before the lock goes.
  entries_.clear();
}

Result<OrderedFile*> OrderedFilesChange::Load(const std::string& filePath) {
  // Paths are compared as text, so callers must spell a file's path the same way each time.
  // Records made by Create are found here too, without touching the disk.
  for (const auto& e : entries_) {
    if (e->record.FilePath == filePath) return &e->record;
  }
  Result<std::string> text = utils::ReadFile(tree_, filePath);
  if (!text) return Fail(Wrap(std::move(text.error()), "failed to read ordered file"));
  Result<Orders> orders = DecodeOrderedFile(*text);
  if (!orders) {
    return Fail(Wrap(std::move(orders.error()), "failed to unmarshal ordered file content"));
  }
  auto e = std::make_unique<Entry>();
  e->record.Orders = std::move(*orders);
  e->record.FilePath = filePath;
  // The raw text is kept rather than a re-encoding, and Stage compares against it.
  e->before = std::move(*text);
  entries_.push_back(std::move(e));
  return &entries_.back()->record;
}

OrderedFile* OrderedFilesChange::Create(const std::string& filePath) {
  auto e = std::make_unique<Entry>();
  e->record.FilePath = filePath;
  e->fresh = true;
  entries_.push_back(std::move(e));
  return &entries_.back()->record;
}

Status OrderedFilesChange::Stage() {
  std::vector<Entry*> changed;
  for (const auto& e : entries_) {
    // Drops what an earlier Stage prepared, so staging can be repeated after further edits.
    e->staged.reset();
    const std::string text = EncodeOrderedFile(e->record.Orders);
    // The comparison is of bytes: a file stored with extra whitespace counts as changed even when
    // its list is the same.
    if (!e->fresh && text == e->before) continue;
    auto write = utils::StageFileAtomic(tree_, e->record.FilePath, text, kOrderedFileMode);
    if (!write) return Fail(Wrap(std::move(write.error()), "failed to write ordered file"));
    e->staged.emplace(std::move(*write));
    changed.push_back(e.get());
  }
  if (changed.empty()) return {};
  // The contents are synced before Commit renames anything, because a rename that reached the disk
  // ahead of its data could leave a broken file after a crash.
  const Status synced = changed.size() == 1 ? changed.front()->staged->Sync()
                                            : changed.front()->staged->SyncFileSystem();
  if (!synced) return Fail(Wrap(synced.error(), "failed to write ordered file"));
  return {};
}

Status OrderedFilesChange::Commit() {
  std::vector<utils::StagedWrite*> committed;
  for (const auto& e : entries_) {
    // Unchanged records have nothing staged and are passed over; without a prior Stage this holds
    // for every record, and Commit succeeds without writing.
    if (!e->staged) continue;
    if (Status st = e->staged->Commit(); !st) {
      return Fail(Wrap(std::move(st.error()), "failed to write ordered file"));
    }
    committed.push_back(&*e->staged);
  }
  // The renames are durable with their folders; every file is in place already.
  if (committed.size() == 1) {
    (void)committed.front()->SyncDirectory();
  } else if (!committed.empty()) {
    (void)committed.front()->SyncFileSystem();
  }
  // Has to follow the syncs above, because `committed` points into these staged writes.
  for (const auto& e : entries_) e->staged.reset();
  return {};
}

Status OrderedFile::Save() {
  // Moved into a local so that every way out of here, exceptions included, unlocks.
  std::unique_lock<std::mutex> held =
      lock_.owns_lock() ? std::move(lock_) : std::unique_lock<std::mutex>(OrderedFileMutex);
  // The stored form is always encodable, so there is no marshal failure to report.
  const std::string text = EncodeOrderedFile(Orders);
  // Serves records that did not come from LoadOrderedFile and so have no tree.
  static const serverkit::file::Tree working_dir(".");
  if (Status st = utils::WriteFileAtomic(tree_ != nullptr ? *tree_ : working_dir, FilePath, text,
                                         kOrderedFileMode);
      !st) {
    return Fail(Wrap(std::move(st.error()), "failed to write ordered file"));
  }
  return {};
}

void OrderedFile::ReleaseLock() {
  // Unlocking a unique_lock that owns nothing throws, hence the test.
  if (lock_.owns_lock()) lock_.unlock();
}

std::vector<OrderedItem>::iterator OrderedFile::findFirst(std::string_view fileName) {
  return std::find_if(Orders->begin(), Orders->end(),
                      [&](const OrderedItem& e) { return e.FileName == fileName; });
}

void OrderedFile::ToTop(std::string_view fileName) {
  if (!Orders) return;
  auto it = findFirst(fileName);
  if (it == Orders->end()) return;
  // Copied, because the loop below overwrites the entry `it` points to. With a=1, b=2, c=3,
  // lifting b gives a=2, b=1, c=4.
  const int64_t k = it->Order;
  if (k == 0 || k == 1) return;
  for (OrderedItem& e : *Orders) e.Order = e.Order == k ? 1 : plusOne(e.Order);
}

void OrderedFile::AddFile(std::string_view fileName) {
  if (Orders && findFirst(fileName) != Orders->end()) {
    ToTop(fileName);
    return;
  }
  if (!Orders) Orders.emplace();
  // With a=1, b=2, c=3, a new d is appended at 4, and ToTop then makes it a=2, b=3, c=4, d=1. In
  // an empty list the new name gets rank 1 and ToTop leaves it there.
  Orders->push_back(OrderedItem{std::string(fileName), plusOne(maxRank(*Orders))});
  ToTop(fileName);
}

void OrderedFile::DeleteFile(std::string_view fileName) {
  if (!Orders) return;
  auto it = findFirst(fileName);
  if (it != Orders->end()) {
    // Read before erase invalidates the iterator. Removing b from a=1, b=2, c=3 then brings c down
    // to 2.
    const int64_t k = it->Order;
    Orders->erase(it);
    for (OrderedItem& e : *Orders) {
      if (e.Order > k) e.Order = minusOne(e.Order);
    }
  }
  // Directory deletion tests for an absent list, so an emptied list must read as one.
  if (Orders->empty()) Orders.reset();
}

void OrderedFile::IncreaseFileOrder(std::string_view fileName) {
  if (!Orders) return;
  auto it = findFirst(fileName);
  if (it == Orders->end()) return;
  const int64_t k = it->Order;
  if (k == 0 || k == 1) return;
  swapRanks(*Orders, k, minusOne(k));
}

void OrderedFile::DecreaseFileOrder(std::string_view fileName) {
  if (!Orders) return;
  // Searches from the back, so a name listed twice moves by its last entry, whereas
  // IncreaseFileOrder uses the first.
  auto it = std::find_if(Orders->rbegin(), Orders->rend(),
                         [&](const OrderedItem& e) { return e.FileName == fileName; });
  if (it == Orders->rend()) return;
  const int64_t k = it->Order;
  if (k == 0 || k == maxRank(*Orders)) return;
  swapRanks(*Orders, k, plusOne(k));
}

int64_t OrderedFile::RankOf(std::string_view fileName) const {
  if (!Orders) return 0;
  for (const OrderedItem& e : *Orders) {
    if (e.FileName == fileName) return e.Order;
  }
  return 0;
}

void OrderedFile::RenameFile(std::string_view fileName, std::string_view newName) {
  // Equal names must leave here, or the step below would delete the very entry being renamed.
  if (!Orders || fileName == newName || findFirst(fileName) == Orders->end()) return;
  // Deleting shifts entries and ranks, so fileName is looked up again afterwards. Renaming c to a
  // in a=1, b=2, c=3 first leaves b=1, c=2, then gives b=1, a=2.
  if (findFirst(newName) != Orders->end()) DeleteFile(newName);
  if (!Orders) return;
  auto it = findFirst(fileName);
  if (it != Orders->end()) it->FileName = std::string(newName);
}

void OrderedFile::InsertFile(std::string_view fileName, int64_t rank) {
  if (rank <= 0) return;
  if (Orders && findFirst(fileName) != Orders->end()) return;
  if (!Orders) Orders.emplace();
  // Caps the rank so that no gap opens at the end: rank 9 in a list whose largest is 3 becomes 4,
  // and any rank in an empty list becomes 1.
  rank = std::min(rank, plusOne(maxRank(*Orders)));
  for (OrderedItem& e : *Orders) {
    // Inserting at 2 into a=1, b=2, c=3 moves b to 3 and c to 4. Entries ranked 0 lie below every
    // accepted rank and stay put.
    if (e.Order >= rank) e.Order = plusOne(e.Order);
  }
  Orders->push_back(OrderedItem{std::string(fileName), rank});
}

}  // namespace marrow::model
