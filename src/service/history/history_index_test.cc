// The index brought in line with the disk: what each kind of change leaves in HEAD.
#include "service/history/history.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/history/history_testing.h"

namespace marrow::service {
namespace {

using namespace history_testing;

// One library taken through a series of changes; each step says what HEAD holds after
// it, and the summary of the commit it made (empty: it made none).
TEST_F(HistoryTest, RecordChangeFollowsTheDisk) {
  // These four files are on disk before the history opens, so with no commit yet OpenHistory
  // imports them, and the first step's commit differs from that import by x.md alone.
  put("Attacks/Web/x.md", "x1");
  put("Attacks/Web/y.md", "y1");
  put("Attacks/.ordered", "[]");
  put("Defenses/d.md", "d1");
  ASSERT_TRUE(OpenHistory());
  // Steps share one library and one history: each starts from the disk and HEAD the one before
  // left, so moving or dropping a step changes what later ones must expect.
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string action;
    std::vector<std::string> paths;
    // When empty, the summary names the first of paths instead, even where a step passes two.
    std::string what;
    std::string summary;  // of the commit made; "" for none
    // Compared in order, by byte: "Attacks/.ordered" comes before "Attacks/Web/x.md", and that
    // before "Attacks/d.md".
    std::vector<std::string> head;
  };
  const std::vector<Step> steps = {
      {"a changed source",
       [] { put("Attacks/Web/x.md", "x2"); },
       "save",
       {"Attacks/Web/x.md"},
       "",
       "save: Attacks/Web/x.md",
       {"Attacks/.ordered", "Attacks/Web/x.md", "Attacks/Web/y.md", "Defenses/d.md"}},
      {"the same again",
       [] {},
       "save",
       {"Attacks/Web/x.md"},
       "",
       "",
       {"Attacks/.ordered", "Attacks/Web/x.md", "Attacks/Web/y.md", "Defenses/d.md"}},
      {"rendered HTML and hidden names are no change",
       [] {
         // applyPath finds a file whose name is not kept and removes an entry the index never had,
         // so the tree stays HEAD's and no commit follows.
         put("Attacks/Web/x.md.html", "<p>x</p>");
         put("Attacks/Web/.x.md.tmp-0123456789abcdef", "half");
       },
       "save",
       {"Attacks/Web/x.md.html", "Attacks/Web/.x.md.tmp-0123456789abcdef", ".pv"},
       "",
       "",
       {"Attacks/.ordered", "Attacks/Web/x.md", "Attacks/Web/y.md", "Defenses/d.md"}},
      {"a deleted source and its ordering file",
       [] {
         fs::remove("static/Attacks/Web/y.md");
         // Only the content changes here, which the list of paths cannot show; the commit count
         // shows that both paths went into one commit.
         put("Attacks/.ordered", R"(["x"])");
       },
       "delete",
       {"Attacks/Web/y.md", "Attacks/.ordered"},
       "",
       "delete: Attacks/Web/y.md",
       {"Attacks/.ordered", "Attacks/Web/x.md", "Defenses/d.md"}},
      {"a move, told in its own words",
       [] { fs::rename("static/Defenses/d.md", "static/Attacks/d.md"); },
       "move",
       {"Defenses/d.md", "Attacks/d.md"},
       "Defenses/d.md -> Attacks/d.md",
       "move: Defenses/d.md -> Attacks/d.md",
       {"Attacks/.ordered", "Attacks/Web/x.md", "Attacks/d.md"}},
      {"a folder added, with what it holds",
       [] {
         put("Tools/a.md", "a");
         put("Tools/.ordered", "[]");
         put("Tools/Sub/b.md", "b");
         put("Tools/a.md.html", "<p>a</p>");
         put("Tools/.hidden/c.md", "c");
         // The target is relative to static/Tools and exists, so the link is left out for being a
         // link, not for dangling.
         fs::create_symlink("../Attacks/d.md", "static/Tools/link.md");
       },
       "upload",
       {"Tools"},
       "",
       "upload: Tools",
       {"Attacks/.ordered", "Attacks/Web/x.md", "Attacks/d.md", "Tools/.ordered", "Tools/Sub/b.md",
        "Tools/a.md"}},
      {"a folder brought in line: one file gone, one changed, one new",
       [] {
         // The walk no longer meets a.md, so syncFolder finds its entry below "Tools/" missing
         // from seen and removes it.
         fs::remove("static/Tools/a.md");
         put("Tools/Sub/b.md", "b2");
         put("Tools/Sub/c.md", "c");
       },
       "outside",
       {"Tools"},
       "",
       "outside: Tools",
       {"Attacks/.ordered", "Attacks/Web/x.md", "Attacks/d.md", "Tools/.ordered", "Tools/Sub/b.md",
        "Tools/Sub/c.md"}},
      {"a folder removed",
       [] { fs::remove_all("static/Attacks/Web"); },
       "delete",
       {"Attacks/Web"},
       "",
       "delete: Attacks/Web",
       {"Attacks/.ordered", "Attacks/d.md", "Tools/.ordered", "Tools/Sub/b.md", "Tools/Sub/c.md"}},
      {"a source replaced by a link",
       [] {
         fs::remove("static/Attacks/d.md");
         // Following the link would record "b2" under d.md; the lookup does not follow it, finds
         // nothing to keep and removes the entry.
         fs::create_symlink("../Tools/Sub/b.md", "static/Attacks/d.md");
       },
       "outside",
       {"Attacks/d.md"},
       "",
       "outside: Attacks/d.md",
       {"Attacks/.ordered", "Tools/.ordered", "Tools/Sub/b.md", "Tools/Sub/c.md"}},
      {"a file where a folder was, and a folder where a file was",
       [] {
         // The entries below Tools/Sub must leave the index before Tools/Sub goes in as a file.
         fs::remove_all("static/Tools/Sub");
         put("Tools/Sub", "now a file");
         fs::remove("static/Attacks/.ordered");
         // A folder of this name is not kept, so the old file entry goes and x.md is not read;
         // Attacks, left with no entries, drops out of HEAD.
         put("Attacks/.ordered/x.md", "a hidden folder now");
       },
       "outside",
       {"Tools/Sub", "Attacks/.ordered"},
       "",
       "outside: Tools/Sub",
       {"Tools/.ordered", "Tools/Sub"}},
      {"the whole library",
       [] { put("Attacks/e.md", "e"); },
       "outside",
       {""},
       "whole library",
       "outside: whole library",
       {"Attacks/e.md", "Tools/.ordered", "Tools/Sub"}},
  };
  const Repo repo;
  // Counted after the import, so only the steps' own commits matter below.
  size_t commits = repo.commits();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    const auto recorded = RecordChange(s.action, s.paths, s.what);
    // Stops the whole test, since later steps build on this one.
    ASSERT_TRUE(recorded) << recorded.error().Text();
    if (!s.summary.empty()) ++commits;
    EXPECT_EQ(repo.commits(), commits);
    // Without a new commit the last summary is still an earlier step's, so there is nothing to
    // compare.
    if (!s.summary.empty()) {
      EXPECT_EQ(repo.summary(), s.summary);
    }
    EXPECT_EQ(repo.paths(), s.head);
  }
}

}  // namespace
}  // namespace marrow::service
