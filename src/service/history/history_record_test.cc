// The history as the library's derived state: told of each change through
// ChangeInFlight, it records what was on disk before, then the change, taking the
// documents the change wrote from the text it holds.
#include "service/history/history_record.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/history/history.h"
#include "service/history/history_testing.h"
#include "service/library/changes.h"

namespace marrow::service {
namespace {

using namespace history_testing;

class HistoryRecordTest : public HistoryTest {
 protected:
  void SetUp() override {
    put("Attacks/x.md", "x1");
    put("Attacks/.ordered", "[]");
    put("Tools/a.md", "a1");
    ASSERT_TRUE(OpenHistory());
    UseHistory(true);
  }
  void TearDown() override { UseHistory(false); }
};

// The file on disk is not what the change says it wrote: what the history holds is the
// change's text, so the document was not read back. What the change does not hold (an
// ordering file, a document below a folder it names but did not write) is read.
TEST_F(HistoryRecordTest, AfterTakesTheStoredTextAndReadsOnlyTheRest) {
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    bool bulk;
  };
  for (const Case& c : std::vector<Case>{
           {"the documents named", {"Attacks/x.md", "Tools/b.md", "Attacks/.ordered"}, false},
           {"the documents below folders named", {"Attacks", "Tools"}, true},
       }) {
    SCOPED_TRACE(c.name);
    const std::string x = "x as stored by " + c.name;
    const std::string b = "b as stored by " + c.name;
    const std::string ordered = "[\"" + c.name + "\"]";
    std::string note;
    {
      ChangeInFlight change(c.paths);
      put("Attacks/x.md", "x on disk");
      put("Tools/b.md", "b on disk");
      put("Attacks/.ordered", ordered);
      note = change.Made(Change{.action = "upload",
                                .what = c.name,
                                .paths = c.paths,
                                .stored = {{.folder = "Attacks", .name = "x.md", .source = x},
                                           {.folder = "Tools", .name = "b.md", .source = b}},
                                .bulk = c.bulk});
    }
    EXPECT_EQ(note, "");
    const Repo repo;
    EXPECT_EQ(repo.summary(), "upload: " + c.name);
    EXPECT_EQ(repo.files(), (std::map<std::string, std::string>{{"Attacks/.ordered", ordered},
                                                                {"Attacks/x.md", x},
                                                                {"Tools/a.md", "a1"},
                                                                {"Tools/b.md", b}}));
  }
}

// An edit made on disk before a change is kept as its own version first, then the
// change, once, with the text it holds; a change that ends without writing leaves only
// what it found.
TEST_F(HistoryRecordTest, BeforeKeepsAnEditOnDiskThenTheChangeOnce) {
  const std::vector<std::string> paths = {"Attacks/x.md"};
  put("Attacks/x.md", "edited on disk");
  {
    ChangeInFlight change(paths);
    put("Attacks/x.md", "x2 on disk");
    EXPECT_EQ(
        change.Made(Change{.action = "save",
                           .paths = paths,
                           .stored = {{.folder = "Attacks", .name = "x.md", .source = "x2"}}}),
        "");
  }
  put("Attacks/x.md", "x3");
  { const ChangeInFlight change(paths); }
  EXPECT_EQ(Repo().summaries(),
            (std::vector<std::string>{"outside: Attacks/x.md", "save: Attacks/x.md",
                                      "outside: Attacks/x.md", "import: 3 files"}));
  auto versions = DocumentVersions("Attacks", "x.md");
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 4u);
  EXPECT_EQ(DocumentAt((*versions)[0].id, "Attacks", "x.md").value(), "x3");
  EXPECT_EQ(DocumentAt((*versions)[1].id, "Attacks", "x.md").value(), "x2");
  EXPECT_EQ(DocumentAt((*versions)[2].id, "Attacks", "x.md").value(), "edited on disk");
}

TEST_F(HistoryRecordTest, OutOfUseItRecordsNothingAndSaysSo) {
  UseHistory(false);
  const std::vector<std::string> paths = {"Attacks/x.md"};
  ChangeInFlight change(paths);
  put("Attacks/x.md", "x2");
  EXPECT_EQ(change.Made(Change{.action = "save", .paths = paths}),
            "the history is not in use; changes are not kept");
  EXPECT_EQ(Repo().commits(), 1u);
  EXPECT_EQ(Readiness().error, "the history is not in use");
}

}  // namespace
}  // namespace marrow::service
