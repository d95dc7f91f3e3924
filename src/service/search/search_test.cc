#include "service/search/search.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "serverkit/testing/temp_work_dir.h"
#include "utils/flags/settings.h"

namespace marrow::service {
namespace {

std::vector<std::string> found(std::string_view q) {
  auto r = Search(q, 50, 0);
  EXPECT_TRUE(r) << q << ": " << (r ? "" : r.error().Text());
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& h : r->hits) out.push_back(h.file_name + "#" + h.anchor);
  return out;
}

class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(IndexDocument("Attacks/Web", "SQL Injection.md",
                              "# SQL Injection\n\nAttackers inject queries.\n\n"
                              "## Prevention\n\nUse prepared statements when x < y && z.\n"));
    ASSERT_TRUE(
        IndexDocument("Defenses", "纵深防御.md",
                      "# 一、威胁模型\n\n攻击者可以注入查询。\n\n## 二、纵深防御\n\n多层防护。\n"));
    ASSERT_TRUE(
        IndexDocument("Defenses", "cafe.md",
                      "# Café culture\n\nNaïve coffee notes on the prevention of spills.\n"));
  }
  serverkit::testing::TempWorkDir dir_;
};

TEST_F(SearchTest, StemsPrefixesFoldsAndReadsChinese) {
  EXPECT_EQ(found("injections"), std::vector<std::string>{"SQL Injection.md#sql-injection"});
  EXPECT_EQ(found("prepared stat"), std::vector<std::string>{"SQL Injection.md#prevention"});
  const auto cjk = found("纵深");
  EXPECT_NE(std::find(cjk.begin(), cjk.end(), "纵深防御.md#二-纵深防御"), cjk.end());
  EXPECT_EQ(found("注入"), std::vector<std::string>{"纵深防御.md#一-威胁模型"});
  EXPECT_EQ(found("CAFE naive"), std::vector<std::string>{"cafe.md#café-culture"});
  // A heading outweighs the same word in text.
  const auto q = found("prevention");
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], "SQL Injection.md#prevention");
}

TEST_F(SearchTest, SnippetsMarkTermsAndEscapeTheRest) {
  auto r = Search("prepared", 10, 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->hits.size(), 1u);
  const auto& h = r->hits[0];
  EXPECT_EQ(h.full_path, "Attacks/Web");
  EXPECT_EQ(h.heading, "Prevention");
  EXPECT_NE(h.snippet.find("<mark>prepared</mark>"), std::string::npos) << h.snippet;
  EXPECT_NE(h.snippet.find("x &lt; y &amp;&amp; z"), std::string::npos) << h.snippet;
}

// Words are matched folded but shown as written, marked whole, the rest escaped.
TEST_F(SearchTest, SnippetsMarkWordsAsWritten) {
  ASSERT_TRUE(IndexDocument("Attacks", "marks.md",
                            "# Marks\n\nLe CAFÉ x < y & Cafe\u0301 cafés, Straße. "
                            "纵深防御是一种安全策略\n"));
  struct Case {
    std::string query, marked;
  };
  for (const auto& c : std::vector<Case>{
           {"cafe", "Le <mark>CAFÉ</mark> x &lt; y &amp; <mark>Cafe\u0301</mark>"},
           {"cafes", "<mark>cafés</mark>,"},
           {"strasse", "<mark>Straße</mark>."},
           {"安全", "<mark>安全</mark>"},
       }) {
    auto r = Search(c.query, 10, 0);
    ASSERT_TRUE(r);
    const auto h = std::find_if(r->hits.begin(), r->hits.end(),
                                [](const SearchHit& hit) { return hit.file_name == "marks.md"; });
    ASSERT_NE(h, r->hits.end()) << c.query;
    EXPECT_NE(h->snippet.find(c.marked), std::string::npos) << c.query << ": " << h->snippet;
  }
}

TEST_F(SearchTest, QueriesAreTextNeverSyntax) {
  for (const char* q : {"\"prepared", "AND OR NOT", "(((", "prepared\" )", "*", "-", "", "   ",
                        "the a of", "!!!", "prep\0ared"}) {
    EXPECT_TRUE(Search(q, 10, 0)) << q;
  }
  EXPECT_TRUE(Search("x", 10, 1u << 30));
  struct Refused {
    std::string q;
    size_t limit;
  };
  for (const auto& c :
       std::vector<Refused>{{std::string(257, 'a'), 10}, {"\xff\xfe", 10}, {"a", 51}}) {
    auto r = Search(c.q, c.limit, 0);
    ASSERT_FALSE(r) << c.q.size();
    EXPECT_EQ(r.error().Code()->Code, 10001);
  }
}

// An index removed or replaced under the server is made again (and refilled by the next pass).
TEST_F(SearchTest, AMissingIndexIsMadeAgain) {
  std::filesystem::remove_all(kSearchIndexPath);
  EXPECT_TRUE(found("prepared").empty());
  ASSERT_TRUE(IndexDocument("Attacks", "again.md", "# Again\n\nprepared\n"));
  EXPECT_EQ(found("prepared"), std::vector<std::string>{"again.md#again"});
  // A file where the index should be is set aside too.
  std::filesystem::remove_all(kSearchIndexPath);
  std::ofstream(kSearchIndexPath) << "not an index";
  ASSERT_TRUE(IndexDocument("Attacks", "third.md", "# Third\n\nprepared\n"));
  EXPECT_EQ(found("prepared"), std::vector<std::string>{"third.md#third"});
}

// A pass over the library on disk: new and changed documents indexed, removed ones
// forgotten, the rest left alone.
TEST_F(SearchTest, SyncFollowsTheLibraryOnDisk) {
  std::filesystem::create_directories("static/Attacks/deep");
  std::ofstream("static/Attacks/deep/disk.md") << "# On disk\n\nzebra crossing\n";
  std::ofstream("static/Attacks/deep/disk.md.html") << "<h1>zebra html</h1>";
  std::ofstream("static/Attacks/.hidden.md") << "zebra hidden";
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_EQ(found("zebra"), std::vector<std::string>{"disk.md#on-disk"});
  // Documents indexed without a file on disk (as in the fixture) are gone after a pass.
  EXPECT_TRUE(found("prepared").empty());
  std::ofstream("static/Attacks/deep/disk.md") << "# On disk\n\nyak shaving today\n";
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_TRUE(found("zebra").empty());
  EXPECT_EQ(found("yak"), std::vector<std::string>{"disk.md#on-disk"});
  EXPECT_FALSE(SearchIndexing().indexing);
  // What the API writes is indexed as the version on disk: the next pass reads
  // nothing again. A document without text is found by its name.
  std::ofstream("static/Attacks/deep/disk.md") << "# On disk\n\nyak and gnu\n";
  ASSERT_TRUE(IndexDocument("Attacks/deep", "disk.md", "# On disk\n\nyak and gnu\n"));
  std::ofstream("static/Attacks/deep/blank.md") << "";
  ASSERT_TRUE(IndexDocument("Attacks/deep", "blank.md", ""));
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_EQ(SearchIndexing().total, 0u);
  EXPECT_EQ(found("gnu"), std::vector<std::string>{"disk.md#on-disk"});
  EXPECT_EQ(found("blank"), std::vector<std::string>{"blank.md#"});
  std::filesystem::remove_all("static/Attacks/deep");
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_TRUE(found("yak").empty());
}

// A read-only instance reads the index the primary writes, as it is at each query.
TEST_F(SearchTest, ReadOnlyInstancesReadThePrimarysIndex) {
  utils::flags::ReadOnly = true;
  EXPECT_EQ(found("prepared"), std::vector<std::string>{"SQL Injection.md#prevention"});
  ASSERT_TRUE(IndexDocument("Attacks", "later.md", "# Later\n\nprepared again\n"));
  EXPECT_EQ(found("prepared").size(), 2u);
  utils::flags::ReadOnly = false;
}

TEST_F(SearchTest, ForgetsDocumentsAndFoldersAndSuggestsSpellings) {
  auto r = Search("injecton", 10, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->suggestion, "injection");
  // A word spelt right is not corrected into a more common one that finds no more.
  ASSERT_TRUE(IndexDocument("Attacks", "rare.md", "# Rare\n\ninjector\n"));
  r = Search("injector", 10, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->suggestion, "");
  ASSERT_TRUE(IndexDocument("Attacks/Web", "SQL Injection.md", "# Other\n\nnothing here\n"));
  EXPECT_TRUE(found("prepared").empty());
  EXPECT_EQ(found("nothing"), std::vector<std::string>{"SQL Injection.md#other"});
  ASSERT_TRUE(ForgetDocument("Attacks", "Web"));
  EXPECT_TRUE(found("nothing").empty());
  ASSERT_TRUE(ForgetDocument("Defenses", "cafe.md"));
  EXPECT_TRUE(found("coffee").empty());
  EXPECT_FALSE(found("纵深").empty());
}

// The damage an index meets while in use: every search still answers, with nothing
// and "indexing" until the pass has made the index again from the library; what a
// request stores meanwhile goes into the new index at once.
TEST_F(SearchTest, ADamagedIndexIsMadeAgainFromTheLibrary) {
  namespace fs = std::filesystem;
  const auto glass = [](const std::function<void(const fs::path&)>& damage) {
    return [damage] {
      for (const auto& f : fs::directory_iterator(kSearchIndexPath)) {
        if (f.path().extension() == ".glass") damage(f.path());
      }
    };
  };
  struct Case {
    const char* what;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"truncated", glass([](const fs::path& f) { fs::resize_file(f, 0); })},
      {"replaced", glass([](const fs::path& f) {
         fs::remove(f);
         std::ofstream(f) << "not a table";
       })},
      {"removed", [] { fs::remove_all(kSearchIndexPath); }},
  };
  fs::create_directories("static/Attacks");
  std::ofstream("static/Attacks/kept.md") << "# Kept\n\nmarmalade on toast\n";
  for (const auto& c : cases) {
    ASSERT_TRUE(SyncSearchIndex()) << c.what;
    ASSERT_EQ(found("marmalade"), std::vector<std::string>{"kept.md#kept"}) << c.what;
    c.damage();
    EXPECT_TRUE(found("marmalade").empty()) << c.what;
    EXPECT_TRUE(SearchIndexing().indexing) << c.what;
    std::ofstream("static/Attacks/new.md") << "# New\n\nmarmalade again\n";
    ASSERT_TRUE(IndexDocument("Attacks", "new.md", "# New\n\nmarmalade again\n")) << c.what;
    EXPECT_EQ(found("marmalade"), std::vector<std::string>{"new.md#new"}) << c.what;
    ASSERT_TRUE(SyncSearchIndex()) << c.what;
    EXPECT_EQ(found("marmalade").size(), 2u) << c.what;
    EXPECT_FALSE(SearchIndexing().indexing) << c.what;
    fs::remove("static/Attacks/new.md");
  }
}

// Damage Xapian meets only when it reads a block, in an index too large to be held in
// memory: searches and stores alike set it aside.
TEST_F(SearchTest, DamageMetWhileReadingSetsTheIndexAside) {
  namespace fs = std::filesystem;
  fs::create_directories("static/Attacks/many");
  for (int i = 0; i < 3000; ++i) {
    std::ofstream("static/Attacks/many/d" + std::to_string(i) + ".md")
        << "# Doc\n\nword" << i << " and the common text of every document here\n";
  }
  ASSERT_TRUE(SyncSearchIndex());
  ASSERT_EQ(found("word1234").size(), 1u);
  for (const auto& f : fs::directory_iterator(kSearchIndexPath)) {
    if (f.path().extension() != ".glass") continue;
    const auto size = fs::file_size(f.path());
    std::fstream(f.path(), std::ios::in | std::ios::out | std::ios::binary)
        << std::string(size, '\0');
  }
  EXPECT_TRUE(found("word2345").empty());
  EXPECT_TRUE(SearchIndexing().indexing);
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_EQ(found("word2345").size(), 1u);
  EXPECT_FALSE(SearchIndexing().indexing);
}

// A read-only instance never writes the primary's index: one that cannot be read
// answers nothing, and what the primary makes again is read once it is there.
TEST_F(SearchTest, ReadOnlyInstancesReadTheIndexMadeAgain) {
  std::filesystem::create_directories("static/Attacks");
  std::ofstream("static/Attacks/kept.md") << "# Kept\n\nmarmalade\n";
  ASSERT_TRUE(SyncSearchIndex());
  utils::flags::ReadOnly = true;
  EXPECT_EQ(found("marmalade"), std::vector<std::string>{"kept.md#kept"});
  std::vector<std::filesystem::path> files;
  for (const auto& f : std::filesystem::directory_iterator(kSearchIndexPath)) {
    if (f.path().extension() == ".glass") {
      std::filesystem::resize_file(f.path(), 0);
      files.push_back(f.path());
    }
  }
  EXPECT_TRUE(found("marmalade").empty());
  for (const auto& f : files) EXPECT_EQ(std::filesystem::file_size(f), 0u) << f;
  utils::flags::ReadOnly = false;
  EXPECT_TRUE(found("marmalade").empty());  // the primary sets it aside
  ASSERT_TRUE(SyncSearchIndex());
  utils::flags::ReadOnly = true;
  EXPECT_EQ(found("marmalade"), std::vector<std::string>{"kept.md#kept"});
  utils::flags::ReadOnly = false;
}

// What a pass compares: every version on disk it has not indexed is taken, whatever
// left the index holding another one under a signature that looked current.
TEST_F(SearchTest, APassTakesEveryVersionTheIndexLacks) {
  namespace fs = std::filesystem;
  fs::create_directories("static/Attacks");
  ASSERT_TRUE(SyncSearchIndex());
  struct Case {
    const char* what;
    std::function<void()> make;  // leaves "zebra" on disk where the index lacks it
  };
  const std::vector<Case> cases = {
      // A request indexes the text it wrote, after a later version took its place.
      {"indexed text older than the file",
       [] {
         std::ofstream("static/Attacks/a.md") << "# A\n\nzebra\n";
         ASSERT_TRUE(IndexDocument("Attacks", "a.md", "# A\n\nyak\n"));
       }},
      // Written in place, with its size and time kept (a copy that keeps times).
      {"same size and time",
       [] {
         std::ofstream("static/Attacks/b.md") << "# B\n\nzzzzz\n";
         ASSERT_TRUE(SyncSearchIndex());
         struct stat st {};
         ASSERT_EQ(::stat("static/Attacks/b.md", &st), 0);
         std::fstream("static/Attacks/b.md", std::ios::in | std::ios::out) << "# B\n\nzebra\n";
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, "static/Attacks/b.md", times, 0), 0);
       }},
      // A document gone where a folder of its name now holds documents.
      {"a folder where a document was",
       [] {
         ASSERT_TRUE(IndexDocument("Attacks", "c.md", "# C\n\nold\n"));
         fs::create_directories("static/Attacks/c.md");
         std::ofstream("static/Attacks/c.md/inside.md") << "# Inside\n\nzebra\n";
         ASSERT_TRUE(IndexDocument("Attacks/c.md", "inside.md", "# Inside\n\nzebra\n"));
       }},
  };
  for (const auto& c : cases) {
    c.make();
    ASSERT_TRUE(SyncSearchIndex()) << c.what;
    EXPECT_EQ(found("zebra").size(), 1u) << c.what;
    fs::remove_all("static/Attacks");
    fs::create_directories("static/Attacks");
    ASSERT_TRUE(SyncSearchIndex()) << c.what;
    EXPECT_TRUE(found("zebra").empty()) << c.what;
  }
}

// "indexing" says the index lacks a change answered before it: a hold, a change
// answered first, never a change a request stores itself.
TEST_F(SearchTest, IndexingTellsWhatTheIndexLacks) {
  std::filesystem::create_directories("static/Attacks");
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_FALSE(SearchIndexing().indexing);
  std::ofstream("static/Attacks/mine.md") << "# Mine\n\nzebra\n";
  ASSERT_TRUE(IndexDocument("Attacks", "mine.md", "# Mine\n\nzebra\n"));
  ASSERT_TRUE(ForgetDocument("Defenses", "cafe.md"));
  EXPECT_FALSE(SearchIndexing().indexing);
  {
    const SearchPassHold hold;
    std::ofstream("static/Attacks/held.md") << "# Held\n\nzebra\n";
    EXPECT_TRUE(SearchIndexing().indexing);
  }
  EXPECT_TRUE(SearchIndexing().indexing);  // until the pass after it ends
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_FALSE(SearchIndexing().indexing);
  EXPECT_EQ(found("zebra").size(), 2u);
  MarkSearchIndexBehind();
  EXPECT_TRUE(SearchIndexing().indexing);
  ASSERT_TRUE(SyncSearchIndex());
  EXPECT_FALSE(SearchIndexing().indexing);
}

}  // namespace
}  // namespace marrow::service
