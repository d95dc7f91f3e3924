// Commits: failed records kept for the next, concurrent records, and the figures of a
// large library.
#include "service/history/history.h"

#include <git2.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/history/history_testing.h"

namespace marrow::service {
namespace {

using namespace history_testing;

// A record that fails for a passing reason (here: files may not grow past 64 KiB, as on
// a full disk) keeps the repository and is recorded, as its own commit, before the
// next change that succeeds.
TEST_F(HistoryTest, ARecordThatFailsForAPassingReasonGoesInWithTheNext) {
  put("Attacks/a.md", "a1");
  ASSERT_TRUE(OpenHistory());
  // Noise from a xorshift generator, so that compression cannot bring the 256 KiB below the 64 KiB
  // limit; a repetitive text would shrink and the record would succeed. The seed must not be zero,
  // as xorshift never leaves zero.
  std::string big(256 << 10, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (char& c : big) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  put("Attacks/a.md", big);
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with
  // EFBIG, which reaches the history as an ordinary error.
  ASSERT_NE(::signal(SIGXFSZ, SIG_IGN), SIG_ERR);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit small = was;
  // Only the soft limit goes down: the hard one stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto failed = RecordChange("save", {"Attacks/a.md"});
  // Restored before the result is asserted, since a failing ASSERT leaves the test at once and the
  // limit would stay on the process.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("kept"), std::string::npos) << failed.error().Text();
  // The repository is still open, so this text comes from the branch of GetHistoryState that
  // counts the changes waiting in unrecorded.
  EXPECT_NE(GetHistoryState().error, "");
  EXPECT_EQ(GetHistoryState().set_aside, "");
  EXPECT_TRUE(setAside().empty());

  put("Attacks/b.md", "b");
  // Runs recordKept before its own change: a.md is read again from disk, now without the limit,
  // and committed under its own action. Newest first, the save therefore stands between the upload
  // and the import.
  const auto recorded = RecordChange("upload", {"Attacks/b.md"});
  ASSERT_TRUE(recorded) << recorded.error().Text();
  EXPECT_EQ(*recorded, "");
  const Repo repo;
  EXPECT_EQ(repo.summaries(), (std::vector<std::string>{"upload: Attacks/b.md",
                                                        "save: Attacks/a.md", "import: 1 files"}));
  auto a = DocumentVersions("Attacks", "a.md");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ(DocumentAt((*a)[0].id, "Attacks", "a.md").value(), big);
  // The error is cleared only by a record that succeeds with nothing left in unrecorded.
  EXPECT_EQ(GetHistoryState().error, "");
}

// recordChange looks at every path before it touches the index, so one path outside the library
// refuses the whole call, and the change is not kept for later either.
TEST_F(HistoryTest, AFailedRecordLeavesNothingForTheNextCommit) {
  put("Attacks/x.md", "x1");
  put("Attacks/y.md", "y1");
  ASSERT_TRUE(OpenHistory());
  put("Attacks/x.md", "x2");
  // The second path fails after the first was taken in: nothing is committed.
  const auto failed = RecordChange("save", {"Attacks/x.md", "../outside.md"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("outside"), std::string::npos) << failed.error().Text();
  put("Attacks/y.md", "y2");
  ASSERT_TRUE(RecordChange("save", {"Attacks/y.md"}));
  // x2 is on disk by now, but a record takes in only the paths it is given, so x.md still has just
  // its imported version.
  auto x = DocumentVersions("Attacks", "x.md");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->size(), 1u) << "x.md's change came in with y.md's commit";
  const Repo repo;
  EXPECT_EQ(repo.commits(), 2u);
}

// The history's mutex puts the records in some order, one commit each. Every thread writes a
// folder of its own, so no record can pick up another thread's file.
TEST_F(HistoryTest, ConcurrentRecordsEachCommitOnce) {
  ASSERT_TRUE(OpenHistory());
  constexpr int kThreads = 4;
  constexpr int kChanges = 10;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string path = numbered("T", t) + "/doc.md";
      for (int i = 0; i < kChanges; ++i) {
        // The text differs in each round, because commitIndex makes no commit when the tree equals
        // the last one.
        put(path, std::to_string(i));
        EXPECT_TRUE(RecordChange("save", {path}));
        EXPECT_TRUE(DocumentVersions(numbered("T", t), "doc.md"));
      }
    });
  }
  for (auto& th : threads) th.join();
  const Repo repo;
  // The import of the empty library is a commit too: 1 + 4 * 10 = 41.
  EXPECT_EQ(repo.commits(), 1u + kThreads * kChanges);
  for (int t = 0; t < kThreads; ++t) {
    auto v = DocumentVersions(numbered("T", t), "doc.md");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), static_cast<size_t>(kChanges));
  }
}

// Figures for a library of 5,000 documents: run with --gtest_also_run_disabled_tests.
TEST_F(HistoryTest, DISABLED_Timings) {
  using Clock = std::chrono::steady_clock;
  const std::string small(2000, 's');
  std::string doc(20000, 'd');
  for (int f = 0; f < 100; ++f) {
    for (int i = 0; i < 50; ++i) {
      put(numbered("Folder", f) + numbered("/doc", i) + ".md", small);
    }
    put(numbered("Folder", f) + "/.ordered", "[]");
  }
  auto t0 = Clock::now();
  ASSERT_TRUE(OpenHistory());
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("import of 5,100 files: %.1f ms\n", ms(Clock::now() - t0));
  auto median = [&](int rounds, const std::function<void(int)>& run) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      run(i);
      times.push_back(ms(Clock::now() - start));
    }
    std::sort(times.begin(), times.end());
    // The upper middle for an even count: of 50 sorted times, the one at index 25.
    return times[times.size() / 2];
  };
  int n = 0;
  auto save = [&](int) {
    // An upper-case letter over a 'd' at a position not used before gives a new text each time
    // while n stays below 20,000. n runs on through all the loops below, so it also counts the
    // saves.
    doc[static_cast<size_t>(n % 20000)] = static_cast<char>('A' + n % 26);
    ++n;
    put("Folder7/doc3.md", doc);
    ASSERT_TRUE(RecordChange("save", {"Folder7/doc3.md"}));
  };
  std::printf("RecordChange of 20 KB, fsync on: median %.2f ms\n", median(50, save));
  // The references take the setting when the repository is opened.
  git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 0);
  ASSERT_TRUE(OpenHistory());
  std::printf("RecordChange of 20 KB, fsync off: median %.2f ms\n", median(50, save));
  // 1,000 versions of one document among some 3,000 commits.
  for (int i = 0; n < 1000; ++i) {
    // Advances n, which ends the loop: 100 saves are done already, so 900 rounds of three commits
    // follow.
    save(0);
    for (int k = 0; k < 2; ++k) {
      const std::string other = numbered("Folder", (i + k) % 100) + "/doc9.md";
      put(other, std::to_string(i));
      ASSERT_TRUE(RecordChange("save", {other}));
    }
  }
  // The option holds for the whole process, so it is turned on again here, and the history
  // reopened to take it up.
  git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
  ASSERT_TRUE(OpenHistory());
  std::printf("reopening: %.2f ms\n", median(3, [](int) { ASSERT_TRUE(OpenHistory()); }));
  {
    // Timed on its own, as a median over several calls would hide what the first one costs.
    const auto start = Clock::now();
    ASSERT_TRUE(DocumentVersions("Folder7", "doc3.md"));
    std::printf("DocumentVersions, 1,000 versions, first call after opening: %.2f ms\n",
                ms(Clock::now() - start));
  }
  const Repo repo;
  std::printf("commits: %zu\n", repo.commits());
  size_t listed = 0;
  std::printf("DocumentVersions, 1,000 versions: median %.2f ms\n", median(11, [&](int) {
                auto v = DocumentVersions("Folder7", "doc3.md");
                ASSERT_TRUE(v);
                listed = v->size();
              }));
  // The import and 1,000 saves make 1,001 versions; the default limit of DocumentVersions cuts the
  // list to 1,000.
  EXPECT_EQ(listed, 1000u);
  // The loops above write only doc3.md and doc9.md, so this document has its imported version
  // alone.
  std::printf("DocumentVersions, 1 version: median %.2f ms\n",
              median(11, [&](int) { ASSERT_TRUE(DocumentVersions("Folder50", "doc1.md")); }));
  std::printf("DeletedDocuments over the last 5,000 commits: median %.2f ms\n",
              median(5, [&](int) { ASSERT_TRUE(DeletedDocuments()); }));
}

}  // namespace
}  // namespace marrow::service
