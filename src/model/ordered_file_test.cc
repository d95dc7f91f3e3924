/*
 * Checks the ordering list at three levels: the rank operations in memory, the stored JSON in both
 * directions, and loading, saving and locking on disk. The first two run from tables of inputs and
 * wanted results, and lists are compared through their encoded text, which keeps an absent list
 * apart from an empty one. The disk tests use relative paths in a working directory of their own
 * and probe the mutex from a second thread after each way a record can end. The last two cover a
 * change of several files as one step and many threads competing for one file.
 */
#include "model/ordered_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "serverkit/testing/temp_work_dir.h"
#include "utils/files.h"

namespace marrow::model {
namespace {

using Orders = std::optional<std::vector<OrderedItem>>;
using List = std::vector<OrderedItem>;

// Whether another thread could take the lock right now. Asked from a second thread
// because try_lock on a mutex the caller holds is undefined.
bool lockIsFree() {
  // launch::async forces a separate thread, where the default policy might run the probe on the
  // caller's own thread. get() waits for the answer, and a lock that was obtained is given back
  // first, so the probe leaves the mutex as it found it.
  return std::async(std::launch::async,
                    [] {
                      if (!OrderedFileMutex.try_lock()) return false;
                      OrderedFileMutex.unlock();
                      return true;
                    })
      .get();
}

// Gives readable JSON in failure messages, and also makes stored order count: the same ranks in
// another sequence do not match.
std::string show(const Orders& orders) { return EncodeOrderedFile(orders); }

// Each row runs one operation on a record built in memory, so neither the disk nor the mutex is
// involved.
TEST(OrderedFileOpsTest, Table) {
  using Op = void (OrderedFile::*)(std::string_view);
  // Pointers to members let a row name its operation. These five share one signature; RenameFile
  // and InsertFile take a second argument and are tested separately below.
  const Op add = &OrderedFile::AddFile, del = &OrderedFile::DeleteFile,
           up = &OrderedFile::IncreaseFileOrder, down = &OrderedFile::DecreaseFileOrder,
           top = &OrderedFile::ToTop;
  const List abc{{"a", 1}, {"b", 2}, {"c", 3}};
  // In the row with duplicate ranks, c has rank 2, so 2 and 1 are swapped: a goes from 1 to 2, b
  // from 2 to 1, and the budget is spent before c is reached. In the row for the last duplicate,
  // the second a has rank 3 and trades with c at 4, while the first a keeps 2.
  const struct {
    const char* label;
    Orders before;
    Op op;
    std::string_view name;
    Orders want;
  } cases[] = {
      {"add to absent", std::nullopt, add, "a", List{{"a", 1}}},
      {"add to empty", List{}, add, "a", List{{"a", 1}}},
      {"add new goes to top, stored last", abc, add, "d",
       List{{"a", 2}, {"b", 3}, {"c", 4}, {"d", 1}}},
      {"add known is ToTop", abc, add, "b", List{{"a", 2}, {"b", 1}, {"c", 4}}},
      {"add beside rank-0 entries", List{{"x", 0}}, add, "a", List{{"x", 0}, {"a", 1}}},
      {"top of rank 1", abc, top, "a", abc},
      {"top of rank 0", List{{"a", 1}, {"z", 0}}, top, "z", List{{"a", 1}, {"z", 0}}},
      {"top of unknown", abc, top, "q", abc},
      {"top lifts every entry of that rank", List{{"a", 1}, {"b", 3}, {"c", 3}, {"d", 2}}, top, "c",
       List{{"a", 2}, {"b", 1}, {"c", 1}, {"d", 3}}},
      {"delete closes the gap", abc, del, "b", List{{"a", 1}, {"c", 2}}},
      {"delete last entry makes absent", List{{"c", 1}}, del, "c", std::nullopt},
      {"delete unknown", abc, del, "q", abc},
      {"delete unknown from empty makes absent", List{}, del, "q", std::nullopt},
      {"delete from absent", std::nullopt, del, "q", std::nullopt},
      {"up", abc, up, "c", List{{"a", 1}, {"b", 3}, {"c", 2}}},
      {"up at top", abc, up, "a", abc},
      {"down", abc, down, "a", List{{"a", 2}, {"b", 1}, {"c", 3}}},
      {"down at bottom", abc, down, "c", abc},
      {"up into a gap", List{{"a", 2}, {"b", 1}, {"c", 4}}, up, "c",
       List{{"a", 2}, {"b", 1}, {"c", 3}}},
      {"up of rank 0", List{{"a", 1}, {"z", 0}}, up, "z", List{{"a", 1}, {"z", 0}}},
      {"down of rank 0", List{{"a", 1}, {"z", 0}}, down, "z", List{{"a", 1}, {"z", 0}}},
      // A name listed twice: up takes the first, down the last.
      {"up uses first duplicate", List{{"a", 2}, {"b", 1}, {"a", 3}, {"c", 4}}, up, "a",
       List{{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}}},
      {"down uses last duplicate", List{{"a", 2}, {"b", 1}, {"a", 3}, {"c", 4}}, down, "a",
       List{{"a", 2}, {"b", 1}, {"a", 4}, {"c", 3}}},
      // The walk matches rank values, not names: the first two hits change.
      {"up with duplicate ranks", List{{"a", 1}, {"b", 2}, {"c", 2}}, up, "c",
       List{{"a", 2}, {"b", 1}, {"c", 2}}},
      {"moves keep an empty list present", List{}, up, "a", List{}},
      {"moves keep an absent list absent", std::nullopt, down, "a", std::nullopt},
  };
  for (const auto& c : cases) {
    OrderedFile f;
    f.Orders = c.before;
    (f.*c.op)(c.name);
    EXPECT_EQ(show(f.Orders), show(c.want)) << c.label;
  }
}

// The operations a move makes: a rename in place, and a name listed at a given rank.
TEST(OrderedFileOpsTest, RenameAndInsert) {
  const List abc{{"a", 1}, {"b", 2}, {"c", 3}};
  const struct {
    const char* label;
    Orders before;
    // A callable instead of a member pointer, because the operations here take different
    // arguments.
    std::function<void(OrderedFile&)> op;
    Orders want;
  } cases[] = {
      {"rename keeps the rank", abc, [](OrderedFile& f) { f.RenameFile("b", "x"); },
       List{{"a", 1}, {"x", 2}, {"c", 3}}},
      {"rename of an unknown name", abc, [](OrderedFile& f) { f.RenameFile("q", "x"); }, abc},
      {"rename onto a listed name drops that one", abc,
       [](OrderedFile& f) { f.RenameFile("c", "a"); }, List{{"b", 1}, {"a", 2}}},
      {"insert at a rank moves the rest down", abc, [](OrderedFile& f) { f.InsertFile("x", 2); },
       List{{"a", 1}, {"b", 3}, {"c", 4}, {"x", 2}}},
      {"insert past the end goes to the end", abc, [](OrderedFile& f) { f.InsertFile("x", 9); },
       List{{"a", 1}, {"b", 2}, {"c", 3}, {"x", 4}}},
      {"insert into an absent list", std::nullopt, [](OrderedFile& f) { f.InsertFile("x", 3); },
       List{{"x", 1}}},
      {"insert at rank 0 lists nothing", abc, [](OrderedFile& f) { f.InsertFile("x", 0); }, abc},
      {"insert of a listed name changes nothing", abc, [](OrderedFile& f) { f.InsertFile("b", 1); },
       abc},
      {"insert leaves unranked entries unranked", List{{"a", 1}, {"z", 0}},
       [](OrderedFile& f) { f.InsertFile("x", 1); }, List{{"a", 2}, {"z", 0}, {"x", 1}}},
  };
  for (const auto& c : cases) {
    OrderedFile f;
    f.Orders = c.before;
    c.op(f);
    EXPECT_EQ(show(f.Orders), show(c.want)) << c.label;
  }
  OrderedFile f;
  f.Orders = abc;
  EXPECT_EQ(f.RankOf("c"), 3);
  // An unlisted name reads the same as an entry ranked 0, which is why InsertFile can be handed
  // this value and do nothing.
  EXPECT_EQ(f.RankOf("q"), 0);
}

TEST(OrderedFileFormatTest, EncodesTheStoredFormExactly) {
  EXPECT_EQ(EncodeOrderedFile(std::nullopt), R"({"orders":null})");
  EXPECT_EQ(EncodeOrderedFile(List{}), R"({"orders":[]})");
  EXPECT_EQ(EncodeOrderedFile(List{{"a.md", 1}, {"<b>&\"c\"\xe2\x80\xa8", -2}, {"\xff", 0}}),
            R"({"orders":[{"file_name":"a.md","order":1},)"
            R"({"file_name":"\u003cb\u003e\u0026\"c\"\u2028","order":-2},)"
            R"({"file_name":"\ufffd","order":0}]})");
}

// Covers what a hand-edited file may contain. Where two spellings of a member occur, the exact one
// wins: "Orders" holds a list but "orders" is null, so the result is absent, and "file_name" beats
// "FILE_NAME" even though it comes first.
TEST(OrderedFileFormatTest, ReadsLeniently) {
  const struct {
    std::string_view in;
    Orders want;
  } cases[] = {
      {R"({"orders":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"orders":[]})", List{}},
      {" {\n \"other\": {\"x\": [1]},\t\"orders\" : [ {\"order\": 2, \"file_name\": \"a\"} ] }\n",
       List{{"a", 2}}},
      {R"({"ORDERS":[{"File_Name":"a","ORDER":9223372036854775807}]})", List{{"a", INT64_MAX}}},
      {R"({"Orders":[{"file_name":"x","order":1}],"orders":null})", std::nullopt},
      {R"({"orders":[{"file_name":"a","order":1,"FILE_NAME":"b"}]})", List{{"a", 1}}},
      {R"({"orders":[{"file_name":"a","order":-3}]})", List{{"a", -3}}},
  };
  for (const auto& c : cases) {
    auto got = DecodeOrderedFile(c.in);
    // Asserted before the dereference below, since a failed result holds no list.
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(show(*got), show(c.want)) << c.in;
  }
}

// Only the failure is checked, not its wording. The last number is one above the largest int64,
// and 1e2 is refused although its value is whole.
TEST(OrderedFileFormatTest, WrongShapesFail) {
  for (std::string_view in : {
           "",
           "{",
           R"([])",
           R"({"orders":{}})",
           R"({"orders":"a"})",
           R"({"orders":[1]})",
           R"({"orders":[{"file_name":1,"order":1}]})",
           R"({"orders":[{"file_name":"a","order":"1"}]})",
           R"({"orders":[{"file_name":"a","order":1.5}]})",
           R"({"orders":[{"file_name":"a","order":1e2}]})",
           R"({"orders":[{"file_name":"a","order":9223372036854775808}]})",
       }) {
    EXPECT_FALSE(DecodeOrderedFile(in)) << in;
  }
}

// Ordering files below the test's working directory.
const serverkit::file::Tree kHere{"."};

class OrderedFileDiskTest : public ::testing::Test {
 protected:
  // Made anew for each test and destroyed after it, so files of one test do not reach the next.
  serverkit::testing::TempWorkDir work_;
};

TEST_F(OrderedFileDiskTest, AbsentAndEmptyListsSurviveLoadAndSave) {
  for (const std::string text : {R"({"orders":null})", R"( {"orders" : []} )"}) {
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // load reads it.
    std::ofstream(".ordered") << text;
    auto f = LoadOrderedFile(kHere, ".ordered");
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->FilePath, ".ordered");
    // A move of an unknown name must not turn [] into null, as DeleteFile would.
    f->IncreaseFileOrder("missing");
    ASSERT_TRUE(f->Save());
    // The second input has extra spaces and Save writes the compact form, so the wanted text is
    // the input decoded and encoded again.
    EXPECT_EQ(*utils::ReadFile(".ordered"), EncodeOrderedFile(*DecodeOrderedFile(text)));
  }
}

TEST_F(OrderedFileDiskTest, SaveCreatesWithMode644AndKeepsAnExistingMode) {
  // With a zero mask the created file shows exactly the mode Save asked for, whatever mask the
  // test was started with.
  const mode_t old_mask = ::umask(0);
  OrderedFile fresh;
  fresh.FilePath = ".ordered";
  fresh.AddFile("a");
  // The result is held back until the mask is restored: a failing ASSERT returns from the test at
  // once and would leave the whole process with mask 0.
  serverkit::Status saved = fresh.Save();
  ::umask(old_mask);
  ASSERT_TRUE(saved);
  struct stat st {};
  ASSERT_EQ(::stat(".ordered", &st), 0);
  // The mask 07777 strips the file type bits from st_mode and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  EXPECT_EQ(*utils::ReadFile(".ordered"), R"({"orders":[{"file_name":"a","order":1}]})");

  ASSERT_EQ(::chmod(".ordered", 0600), 0);
  // The record saves a second time, taking the lock again, and now replaces an existing file whose
  // mode 0600 must survive.
  ASSERT_TRUE(fresh.Save());
  ASSERT_EQ(::stat(".ordered", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
}

TEST_F(OrderedFileDiskTest, ErrorTextsAndTheLockOnEveryPath) {
  std::ofstream("bad") << R"({"orders":[{"file_name":"a","order":"1"}]})";
  std::ofstream("doc.md") << "# doc";
  // The first two rows fail in the read, through a missing folder and through a file used as a
  // folder; the third is read but fails in decoding, because its rank is a string.
  const struct {
    std::string path, want_prefix;
  } failed_loads[] = {
      {"missing/.ordered",
       "failed to read ordered file: open missing/.ordered: no such file or "
       "directory"},
      {"doc.md/.ordered", "failed to read ordered file: open doc.md/.ordered: not a directory"},
      {"bad", "failed to unmarshal ordered file content: "},
  };
  for (const auto& c : failed_loads) {
    auto f = LoadOrderedFile(kHere, c.path);
    ASSERT_FALSE(f) << c.path;
    EXPECT_TRUE(f.error().Text().starts_with(c.want_prefix)) << f.error().Text();
    // The failed result is still alive here, so the lock was freed by the load itself and not by
    // leaving the scope.
    EXPECT_TRUE(lockIsFree()) << c.path;
  }

  std::ofstream(".ordered") << R"({"orders":null})";
  {
    auto f = LoadOrderedFile(kHere, ".ordered");
    ASSERT_TRUE(f);
    EXPECT_FALSE(lockIsFree());
    // Moving a unique_lock empties the source, so when both records go out of scope the mutex is
    // unlocked once.
    OrderedFile moved = std::move(*f);  // the lock travels with the record
    EXPECT_FALSE(lockIsFree());
  }
  EXPECT_TRUE(lockIsFree()) << "a loaded record dropped without Save";
  {
    auto f = LoadOrderedFile(kHere, ".ordered");
    ASSERT_TRUE(f);
    f->ReleaseLock();
    EXPECT_TRUE(lockIsFree()) << "ReleaseLock";
    f->AddFile("a");
    ASSERT_TRUE(f->Save());  // takes the lock again for the write
    EXPECT_TRUE(lockIsFree()) << "Save after ReleaseLock";
  }
  // The save above stored "a"; the file is put back to null so that the last check can tell
  // whether the failed Save touched it.
  ASSERT_TRUE(utils::WriteFile(".ordered", R"({"orders":null})", 0644));

  auto f = LoadOrderedFile(kHere, ".ordered");
  ASSERT_TRUE(f);
  // Redirects the write to a folder that does not exist, which makes Save fail after a good load.
  f->FilePath = "missing/.ordered";
  serverkit::Status st = f->Save();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "failed to write ordered file: open missing/.ordered: no such file or directory");
  // The record is still in scope, so it was Save that let go of the lock and not the destructor.
  EXPECT_TRUE(lockIsFree()) << "a failed Save";
  EXPECT_EQ(*utils::ReadFile(".ordered"), R"({"orders":null})");
}

// Several files changed as one step: each read once and changed in memory, nothing in
// place before the commit (which writes only what changed), nothing left behind by a
// change dropped before it, the lock held throughout.
TEST_F(OrderedFileDiskTest, AChangeOfSeveralFilesGoesInAtItsCommitOrNotAtAll) {
  std::filesystem::create_directories("a/b");
  const std::string a_before = R"({"orders":[{"file_name":"x","order":1}]})";
  const std::string b_before = R"({"orders":null})";
  ASSERT_TRUE(utils::WriteFile("a/.ordered", a_before, 0644));
  ASSERT_TRUE(utils::WriteFile("a/b/.ordered", b_before, 0644));
  // Counts directory entries, hidden ones included, which is how a leftover temporary file would
  // show up.
  const auto entries = [](const char* dir) {
    return std::distance(std::filesystem::directory_iterator(dir),
                         std::filesystem::directory_iterator());
  };
  {
    OrderedFilesChange change(kHere);
    EXPECT_FALSE(lockIsFree());
    auto a = change.Load("a/.ordered");
    ASSERT_TRUE(a);
    (*a)->AddFile("y");
    // The same pointer means the same record, so the unsaved "y" is still in it; a second read
    // would have lost it.
    EXPECT_EQ(*change.Load("a/.ordered"), *a) << "read once";
    ASSERT_TRUE(change.Load("a/b/.ordered"));  // read, left as it is
    change.Create("a/b/c/.ordered");           // in a folder that is not there
    // Records are staged in the order they were added, so a/.ordered already has its temporary
    // file when the missing folder makes this fail. That gives the cleanup on destruction
    // something to remove.
    EXPECT_FALSE(change.Stage());
    auto missing = change.Load("missing/.ordered");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Text().starts_with("failed to read ordered file: open missing"));
  }
  EXPECT_TRUE(lockIsFree());
  EXPECT_EQ(*utils::ReadFile("a/.ordered"), a_before);
  // The two entries are .ordered and the folder b.
  EXPECT_EQ(entries("a"), 2) << "a temporary file left behind";

  {
    OrderedFilesChange change(kHere);
    (*change.Load("a/.ordered"))->AddFile("y");
    ASSERT_TRUE(change.Load("a/b/.ordered"));
    // Left without a list, so it is stored as null; being fresh, it is written although nothing
    // was added to it.
    change.Create("a/b/.fresh");
    ASSERT_TRUE(change.Stage());
    EXPECT_EQ(*utils::ReadFile("a/.ordered"), a_before) << "in place before the commit";
    EXPECT_FALSE(std::filesystem::exists("a/b/.fresh"));
    ASSERT_TRUE(change.Commit());
  }
  // Builds the wanted content with the same additions on a plain record: x gets rank 1, then y
  // goes to the top, giving x=2, y=1.
  OrderedFile one_by_one;
  for (const char* name : {"x", "y"}) one_by_one.AddFile(name);
  EXPECT_EQ(*utils::ReadFile("a/.ordered"), EncodeOrderedFile(one_by_one.Orders));
  EXPECT_EQ(*utils::ReadFile("a/b/.ordered"), b_before);
  EXPECT_EQ(*utils::ReadFile("a/b/.fresh"), R"({"orders":null})");
  // The two entries are .ordered and .fresh, with no temporary file beside them.
  EXPECT_EQ(entries("a/b"), 2);
  EXPECT_TRUE(lockIsFree());
}

// Many flows doing load-change-save on one directory: with the lock working, no
// change is lost, so the survivors are exactly the names added and not deleted, and
// the ranks stay a permutation of 1..n.
TEST_F(OrderedFileDiskTest, ConcurrentCyclesLoseNoChange) {
  ASSERT_TRUE(utils::WriteFile(".ordered", R"({"orders":null})", 0644));
  constexpr int kThreads = 8, kRounds = 50;
  // Both vectors get their full size before the threads start and each thread writes to its own
  // slot, so they need no lock.
  std::vector<std::set<std::string>> survivors(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &survivors, &failures] {
      // The thread number is part of the name, so threads never add or delete each other's entries
      // and compete just over ranks and the file.
      const auto name = [t](int i) { return fmt::format("t{}-{}", t, i); };
      for (int i = 0; i < kRounds; ++i) {
        auto f = LoadOrderedFile(kHere, ".ordered");
        if (!f) {
          // Kept for the main thread to assert after the join, since a fatal assertion in here
          // would leave the lambda without stopping the test.
          failures[t] = f.error().Text();
          return;
        }
        // Each group of four rounds adds two names, moves both, then deletes the first, leaving
        // one. Fifty rounds are twelve full groups plus two additions, so a thread ends with 14
        // names and the file with 112.
        switch (i % 4) {
          case 0:
          case 1:
            f->AddFile(name(i));
            survivors[t].insert(name(i));
            break;
          case 2:
            f->IncreaseFileOrder(name(i - 1));
            f->DecreaseFileOrder(name(i - 2));
            break;
          case 3:
            f->DeleteFile(name(i - 3));
            survivors[t].erase(name(i - 3));
            break;
        }
        // Save frees the lock, so other threads can get in between two rounds and the next load
        // sees their changes.
        if (serverkit::Status st = f->Save(); !st) {
          failures[t] = st.error().Text();
          return;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& failure : failures) ASSERT_EQ(failure, "");

  auto f = LoadOrderedFile(kHere, ".ordered");
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_TRUE(f->Orders);
  // A multiset, so that a name listed twice is noticed.
  std::multiset<std::string> names;
  std::set<int64_t> ranks;
  for (const auto& e : *f->Orders) {
    names.insert(e.FileName);
    ranks.insert(e.Order);
  }
  std::multiset<std::string> want;
  for (const auto& s : survivors) want.insert(s.begin(), s.end());
  EXPECT_EQ(names, want);
  // Equal sizes mean no rank occurs twice. Distinct whole numbers, n of them, with smallest 1 and
  // largest n, can only be 1 to n, so the next two checks complete the proof.
  ASSERT_EQ(ranks.size(), f->Orders->size());
  EXPECT_EQ(*ranks.begin(), 1);
  EXPECT_EQ(*ranks.rbegin(), static_cast<int64_t>(f->Orders->size()));
}

}  // namespace
}  // namespace marrow::model
