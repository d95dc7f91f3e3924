// Reading the history: a document's versions, its text at each, the deleted documents.
#include "service/history/history.h"

#include <git2.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/base/codes.h"

#include "service/history/history_testing.h"

namespace marrow::service {
namespace {

using namespace history_testing;

// Five commits, of which four change x.md: the import made on opening, a save, a delete and a
// restore.
TEST_F(HistoryTest, VersionsAndTheirText) {
  constexpr char kBinary[] = "line\0with NUL and \xff\xfe bytes\r\n";
  // The length is given because the literal holds a NUL after "line", where a plain C string would
  // end; the minus one drops the closing NUL.
  const std::string binary(kBinary, sizeof kBinary - 1);
  put("Attacks/x.md", "first");
  put("Attacks/other.md", "o");
  ASSERT_TRUE(OpenHistory());
  put("Attacks/x.md", binary);
  ASSERT_TRUE(RecordChange("save", {"Attacks/x.md"}));
  put("Attacks/other.md", "o2");  // not a version of x.md
  ASSERT_TRUE(RecordChange("save", {"Attacks/other.md"}));
  fs::remove("static/Attacks/x.md");
  ASSERT_TRUE(RecordChange("delete", {"Attacks/x.md"}));
  // An empty file is a version of size 0 that is not deleted, which tells it apart from the
  // deletion, also of size 0.
  put("Attacks/x.md", "");
  ASSERT_TRUE(RecordChange("restore", {"Attacks/x.md"}));

  auto v = DocumentVersions("Attacks", "x.md");
  ASSERT_TRUE(v) << v.error().Text();
  struct Want {
    std::string action;
    uint64_t size;
    bool deleted;
    std::string text;
  };
  // Newest first. The save of other.md has no row: x.md has the same blob id in that commit and in
  // its parent.
  const std::vector<Want> want = {
      {"restore", 0, false, ""},
      {"delete", 0, true, ""},
      {"save", binary.size(), false, binary},
      {"import", 5, false, "first"},
  };
  ASSERT_EQ(v->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const DocumentVersion& got = (*v)[i];
    EXPECT_EQ(got.action, want[i].action);
    EXPECT_EQ(got.size, want[i].size);
    EXPECT_EQ(got.deleted, want[i].deleted);
    EXPECT_EQ(got.id.size(), 40u);
    if (i > 0) {
      // Commit times are whole seconds, so neighbouring versions may share one.
      EXPECT_LE(got.time, (*v)[i - 1].time);
    }
    auto text = DocumentAt(got.id, "Attacks", "x.md");
    // The deleting commit exists but its tree no longer has the file, so the lookup by path fails.
    if (want[i].deleted) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Code(), &model::base::UnknownError);
    } else {
      ASSERT_TRUE(text) << text.error().Text();
      EXPECT_EQ(*text, want[i].text);
    }
  }
  // A limit cuts off the oldest versions, so the second entry is still the delete.
  auto two = DocumentVersions("Attacks", "x.md", 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].id, (*v)[1].id);
  // The path is missing on both sides of each comparison, which counts as unchanged, and the first
  // commit has no file to report.
  auto none = DocumentVersions("Attacks", "never.md");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The path ends in a tree, so pathIds never marks it as a file, though the folder's id changes
  // from commit to commit.
  auto folder = DocumentVersions("", "Attacks");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->empty()) << "a folder is not a document";
}

TEST_F(HistoryTest, DocumentAtRefusesBadAndUnknownIds) {
  put("Attacks/x.md", "x");
  ASSERT_TRUE(OpenHistory());
  auto v = DocumentVersions("Attacks", "x.md");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 1u);
  const std::string head = (*v)[0].id;
  std::string upper = head;
  // isCommitId takes both cases and libgit2 parses both, so the upper-case id has to find the same
  // commit.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::string id, full_path, file_name;
    const serverkit::RetCode* code;  // nullptr: the text comes back
  };
  // The first five fail isCommitId: 3, 0, 39 and 41 characters, then 40 with a "g". Two are well
  // formed but name no commit. The next three name HEAD with a path that is absent, is a folder,
  // or runs through a file.
  for (const Case& c : std::vector<Case>{
           {"xyz", "Attacks", "x.md", &model::base::BindDataFailed},
           {"", "Attacks", "x.md", &model::base::BindDataFailed},
           {head.substr(1), "Attacks", "x.md", &model::base::BindDataFailed},
           {head + "0", "Attacks", "x.md", &model::base::BindDataFailed},
           {std::string(39, 'a') + "g", "Attacks", "x.md", &model::base::BindDataFailed},
           {std::string(40, '0'), "Attacks", "x.md", &model::base::UnknownError},
           {std::string(40, 'a'), "Attacks", "x.md", &model::base::UnknownError},
           {head, "Attacks", "y.md", &model::base::UnknownError},
           {head, "", "Attacks", &model::base::UnknownError},
           {head, "Attacks/x.md", "deeper", &model::base::UnknownError},
           {upper, "Attacks", "x.md", nullptr},
       }) {
    SCOPED_TRACE(c.id + " " + c.full_path + "/" + c.file_name);
    auto got = DocumentAt(c.id, c.full_path, c.file_name);
    if (c.code == nullptr) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, "x");
      continue;
    }
    ASSERT_FALSE(got);
    // Compares addresses: a code is identified by the object it points to.
    EXPECT_EQ(got.error().Code(), c.code) << got.error().Text();
  }
  EXPECT_EQ(DocumentAt("xyz", "Attacks", "x.md").error().Text(),
            "history id \"xyz\" is not a commit id");
  // The id of an object that is not a commit: the tree.
  const Repo repo;
  // The object exists but has another type. A lookup that asks for a commit reports it as not
  // found, so the code is UnknownError as for an unknown id.
  const std::unique_ptr<git_commit, void (*)(git_commit*)> c(repo.head(), &git_commit_free);
  char tree[41];
  git_oid_tostr(tree, sizeof tree, git_commit_tree_id(c.get()));
  auto got = DocumentAt(tree, "Attacks", "x.md");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code(), &model::base::UnknownError) << got.error().Text();
}

TEST_F(HistoryTest, DeletedDocumentsNewestFirstWithTheirLastVersion) {
  put("Attacks/a.md", "a-first");
  put("Attacks/b.md", "b");
  put("Attacks/Old/c.md", "c!");
  // Goes away with its folder below, yet is not expected in the list: deletedDocuments passes over
  // the order file.
  put("Attacks/Old/.ordered", "[]");
  put("Attacks/m.md", "moved");
  ASSERT_TRUE(OpenHistory());
  // A second text, so that the check below can tell the last version before the deletion from the
  // first.
  put("Attacks/a.md", "a-last");
  ASSERT_TRUE(RecordChange("save", {"Attacks/a.md"}));
  fs::remove("static/Attacks/a.md");
  ASSERT_TRUE(RecordChange("delete", {"Attacks/a.md"}));
  fs::remove("static/Attacks/b.md");
  ASSERT_TRUE(RecordChange("delete", {"Attacks/b.md"}));
  // Back in HEAD, so b.md must not be listed although an older commit deleted it.
  put("Attacks/b.md", "b again");
  ASSERT_TRUE(RecordChange("upload", {"Attacks/b.md"}));
  fs::remove_all("static/Attacks/Old");
  // Only the folder is named; the walk goes down into it and reports c.md by its full path.
  ASSERT_TRUE(RecordChange("delete", {"Attacks/Old"}));
  // rename needs the target folder to exist.
  fs::create_directories("static/Defenses");
  fs::rename("static/Attacks/m.md", "static/Defenses/m.md");
  ASSERT_TRUE(RecordChange("move", {"Attacks/m.md", "Defenses/m.md"}));

  auto d = DeletedDocuments();
  ASSERT_TRUE(d) << d.error().Text();
  struct Want {
    std::string full_path, file_name, text;
  };
  // Ordered by deletion, newest first. A move counts as a deletion of the old path, while the new
  // one is in HEAD.
  const std::vector<Want> want = {
      {"Attacks", "m.md", "moved"},
      {"Attacks/Old", "c.md", "c!"},
      {"Attacks", "a.md", "a-last"},
  };
  ASSERT_EQ(d->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].file_name);
    const DeletedDocument& got = (*d)[i];
    EXPECT_EQ(got.full_path, want[i].full_path);
    EXPECT_EQ(got.file_name, want[i].file_name);
    EXPECT_EQ(got.size, want[i].text.size());
    EXPECT_GT(got.time, 0);
    // got.id is the deleting commit's parent, the last to hold the document, so its text can still
    // be read there.
    auto text = DocumentAt(got.id, got.full_path, got.file_name);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, want[i].text);
    // The deletion is that commit's child: the document's newest version.
    auto v = DocumentVersions(got.full_path, got.file_name, 1);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 1u);
    EXPECT_TRUE((*v)[0].deleted);
    // The time, unlike the id, is that of the deleting commit.
    EXPECT_EQ((*v)[0].time, got.time);
  }
  auto one = DeletedDocuments(1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].file_name, "m.md");
}

}  // namespace
}  // namespace marrow::service
