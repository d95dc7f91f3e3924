// Opening the history: the first import, catching up with the library, the leftovers of
// a killed write, and repositories found damaged, at opening or while in use, set aside.
#include "service/history/history.h"

#include <git2.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/history/history_testing.h"

namespace marrow::service {
namespace {

using namespace history_testing;

// Sixteen-odd entries would be wrong to expect here: of the names put below, four survive. A
// .ordered file is kept although its name starts with a dot, but not when a folder above it is
// hidden; the .html beside its source, .pv, dot files and the symbolic links stay out.
TEST_F(HistoryTest, ImportKeepsSourcesAndOrderingFilesOnly) {
  put("Attacks/Web/x.md", "# x\n");
  put("Attacks/Web/x.md.html", "<h1>x</h1>");
  put("Attacks/Web/.ordered", R"({"orders":[]})");
  put(".ordered", R"({"orders":[]})");
  put(".pv", std::string(8, '\0'));
  put("notes.txt", "not markdown, still a source");
  put("Attacks/.draft.md", "hidden");
  put(".trash/old.md", "hidden folder");
  put("Attacks/.cache/.ordered", "below a hidden folder");
  // A link's target is resolved from the folder that holds the link, so this one reaches
  // static/Attacks/Web/x.md. If it were followed, the same document would be imported under two
  // paths.
  fs::create_symlink("Web/x.md", "static/Attacks/link.md");
  fs::create_directory_symlink("Attacks", "static/Linked");
  // From static/Attacks/Web, "../.." is static itself, so a walk that followed this link would
  // come round to its own start.
  fs::create_directory_symlink("../..", "static/Attacks/Web/up");

  ASSERT_TRUE(OpenHistory());
  ASSERT_TRUE(fs::is_directory("var/history/objects")) << "a bare repository at var/history";
  const Repo repo;
  // The expected paths are in byte order: "." sorts before the capitals, and the capitals before
  // "notes.txt".
  EXPECT_EQ(repo.paths(), (std::vector<std::string>{".ordered", "Attacks/Web/.ordered",
                                                    "Attacks/Web/x.md", "notes.txt"}));
  EXPECT_EQ(repo.commits(), 1u);
  EXPECT_TRUE(repo.summary().starts_with("import")) << repo.summary();
  auto v = DocumentVersions("Attacks/Web", "x.md");
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].action, "import");
  // Four bytes: "#", a space, "x" and the newline.
  EXPECT_EQ((*v)[0].size, 4u);
  EXPECT_FALSE((*v)[0].deleted);
}

TEST_F(HistoryTest, AMissingContentRootIsAnEmptyLibraryOnlyAtFirst) {
  // The parent folder var/deeper does not exist yet either, so opening has to make the whole path.
  ASSERT_TRUE(OpenHistory("var/deeper/history"));
  EXPECT_TRUE(fs::is_directory("var/deeper/history/refs"));
  ASSERT_TRUE(RecordChange("save", {"a.md"})) << "nothing there, nothing to commit";
  put("a.md", "a");
  ASSERT_TRUE(RecordChange("upload", {"a.md"}));
  auto v = DocumentVersions("", "a.md");
  ASSERT_TRUE(v);
  // A single version, and its action is "upload": the "save" recorded while a.md did not exist
  // left no version of it behind.
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].action, "upload");
  // A content root that went away is not taken for a library emptied.
  fs::rename("static", "static.away");
  // With static renamed away, a.md looks deleted. Both calls must fail, or the history would take
  // in a deletion that nobody made.
  EXPECT_FALSE(RecordChange("outside", {""}));
  EXPECT_FALSE(RecordChange("outside", {"a.md"}));
  fs::rename("static.away", "static");
  ASSERT_TRUE(RecordChange("outside", {""}));
  // The file came back with the content already recorded, so the successful call above adds no
  // version.
  EXPECT_EQ(DocumentVersions("", "a.md")->size(), 1u);
}

// A change written to disk but never committed (a process killed between the rename
// and the commit), a move that the start-up finished from its journal, a file removed
// while the server was down: the next opening records them, the recovered paths first.
TEST_F(HistoryTest, OpeningRecordsWhatTheHistoryLacks) {
  // The four documents each meet a different fate: x is saved and recorded, y is rewritten without
  // a record, m is moved, and z is removed.
  put("Attacks/x.md", "x1");
  put("Attacks/y.md", "y1");
  put("Attacks/m.md", "moved");
  put("Attacks/z.md", "removed");
  ASSERT_TRUE(OpenHistory());
  put("Attacks/x.md", "x2");
  ASSERT_TRUE(RecordChange("save", {"Attacks/x.md"}));
  put("Attacks/y.md", "y2");
  fs::create_directories("static/Defenses");
  fs::rename("static/Attacks/m.md", "static/Defenses/m.md");
  fs::remove("static/Attacks/z.md");
  // The move is passed as two paths, the old and the new, so one "recovered" commit holds both the
  // deletion and the addition. What else differs, y.md and z.md, is left for the "outside" commit.
  ASSERT_TRUE(OpenHistory(kHistoryPath, {"Attacks/m.md", "Defenses/m.md"}));
  {
    // The block ends this Repo's life before the history is opened again further down.
    const Repo repo;
    // Newest first. The summary of a commit with several paths names the first and counts the
    // rest, so two recovered paths read "Attacks/m.md and 1 more".
    EXPECT_EQ(repo.summaries(), (std::vector<std::string>{
                                    "outside: found at start", "recovered: Attacks/m.md and 1 more",
                                    "save: Attacks/x.md", "import: 4 files"}));
    EXPECT_EQ(repo.files(), libraryFiles());
  }
  const auto actions = [](std::string_view folder, std::string_view name) {
    std::vector<std::string> out;
    const auto versions = DocumentVersions(folder, name);
    // An ASSERT macro returns without a value, which a lambda returning a vector cannot do, so
    // this is an EXPECT.
    EXPECT_TRUE(versions);
    for (const DocumentVersion& v : versions.value()) {
      out.push_back(v.action + (v.deleted ? " (deleted)" : ""));
    }
    return out;
  };
  // Versions belong to a path and do not follow a move: the new path starts with "recovered",
  // while the import stays with the old path, which ends in a deletion.
  EXPECT_EQ(actions("Defenses", "m.md"), (std::vector<std::string>{"recovered"}));
  EXPECT_EQ(actions("Attacks", "m.md"),
            (std::vector<std::string>{"recovered (deleted)", "import"}));
  EXPECT_EQ(actions("Attacks", "y.md"), (std::vector<std::string>{"outside", "import"}));
  EXPECT_EQ(actions("Attacks", "z.md"), (std::vector<std::string>{"outside (deleted)", "import"}));
  EXPECT_EQ(actions("Attacks", "x.md"), (std::vector<std::string>{"save", "import"}));
  // The library as the history has it: nothing to commit.
  ASSERT_TRUE(OpenHistory(kHistoryPath, {"Defenses/m.md"}));
  // Still the import, the save, the recovered and the outside commit. Naming a recovered path that
  // already matches the history makes no empty commit.
  EXPECT_EQ(Repo().commits(), 4u);
}

// What a process killed while it wrote leaves behind: its locks (which made every
// later record fail) and its temporary objects and packs.
TEST_F(HistoryTest, LeftoversOfAKilledWriteAreRemovedAtOpen) {
  // The history is opened first so that the repository's folders exist, since writing a file
  // through ofstream creates no folders.
  put("Attacks/a.md", "a1");
  ASSERT_TRUE(OpenHistory());
  const std::vector<std::string> leftovers = {
      "var/history/refs/heads/master.lock",
      "var/history/HEAD.lock",
      "var/history/config.lock",
      "var/history/packed-refs.lock",
      "var/history/objects/tmp_object_git2_a1B2c3",
      "var/history/objects/tmp_object_git2_Zz09yX",
      "var/history/objects/pack/pack_git2_d4E5f6",
  };
  for (const std::string& f : leftovers) std::ofstream(f) << "left behind";
  ASSERT_TRUE(OpenHistory());
  for (const std::string& f : leftovers) EXPECT_FALSE(fs::exists(f)) << f;
  put("Attacks/a.md", "a2");
  // Opening without an error is not proof enough: a commit has to move the branch, which a
  // master.lock left in place would prevent.
  const auto recorded = RecordChange("save", {"Attacks/a.md"});
  ASSERT_TRUE(recorded) << recorded.error().Text();
  EXPECT_EQ(Repo().summary(), "save: Attacks/a.md");
  EXPECT_TRUE(GetHistoryState().error.empty());
}

// Each way a repository can be found broken at start: it is set aside, kept as it was,
// and a new history starts from the library as it is.
TEST_F(HistoryTest, ADamagedRepositoryIsSetAsideAtOpen) {
  // The name labels a failure through SCOPED_TRACE. The function gets the paths of the
  // repository's files, looked up beforehand, and breaks one thing.
  struct Case {
    std::string name;
    std::function<void(const Damage&)> damage;
  };
  std::vector<Case> cases = {
      {"HEAD is garbage", [](const Damage&) { write(kHead, "garbage\n"); }},
      {"the branch is garbage", [](const Damage&) { write(kBranch, "not a commit\n"); }},
      {"the branch names a missing commit",
       [](const Damage&) { write(kBranch, std::string(40, 'a') + "\n"); }},
      {"the last commit's tree is missing", [](const Damage& d) { fs::remove(d.tree); }},
      {"a document's object is missing", [](const Damage& d) { fs::remove(d.blob); }},
      {"a document's object is damaged", [](const Damage& d) { write(d.blob, "garbage"); }},
      {"the pack is cut short",
       [](const Damage& d) { fs::resize_file(d.pack, fs::file_size(d.pack) / 2); }},
      {"the pack is written over",
       [](const Damage& d) { write(d.pack, std::string(fs::file_size(d.pack), 'x')); }},
      {"the pack's index is cut short",
       [](const Damage& d) { fs::resize_file(d.idx, fs::file_size(d.idx) - 30); }},
      {"the pack's index is written over",
       [](const Damage& d) { write(d.idx, std::string(fs::file_size(d.idx), '\0')); }},
      {"the pack's index cannot be read (a folder in its place)",
       [](const Damage& d) {
         // The file has to go first, as a folder cannot be created over it. Reading a folder as a
         // file fails for the superuser too, unlike the permission case below.
         fs::remove(d.idx);
         fs::create_directory(d.idx);
       }},
      {"objects/ is removed", [](const Damage&) { fs::remove_all("var/history/objects"); }},
      {"the configuration is garbage",
       [](const Damage&) { write("var/history/config", "[core\n\tbare = = =\n"); }},
      {"the repository is a file",
       [](const Damage&) {
         // The path is a folder at this point, and a file can take its place only once the whole
         // tree is removed.
         fs::remove_all(kHistoryPath);
         write(kHistoryPath, "a file");
       }},
      {"a directory that is no repository",
       [](const Damage&) {
         fs::remove_all(kHistoryPath);
         // This creates var/history along with junk, so the folder is neither absent nor empty
         // when the history is opened.
         fs::create_directories("var/history/junk");
         write(kHead, "garbage");
       }},
  };
  if (::geteuid() != 0) {  // the superuser reads it all the same
    // Empty permissions leave no read bit for anyone, which stops an ordinary user but not the
    // superuser.
    cases.push_back({"HEAD cannot be read", [](const Damage&) { fs::permissions(kHead, {}); }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a working directory of its own; otherwise the repositories set aside by
    // earlier cases would be counted too, and the check for exactly one would fail.
    const serverkit::testing::TempWorkDir work;
    put("Attacks/a.md", "a1");
    put("Attacks/b.md", "b1");
    put("Defenses/.ordered", "[]");
    ASSERT_TRUE(OpenHistory());
    put("Attacks/a.md", "a2");
    ASSERT_TRUE(RecordChange("save", {"Attacks/a.md"}));
    // This is written but not recorded, so it can reach the new history only through the fresh
    // import from disk.
    put("Attacks/c.md", "while the server was down");
    // Find runs before the damage function is called, while the repository is still whole enough
    // to be searched.
    c.damage(Damage::Find("Attacks/a.md"));
    const auto opened = OpenHistory();
    ASSERT_TRUE(opened) << opened.error().Text();
    const std::vector<std::string> aside = setAside();
    ASSERT_EQ(aside.size(), 1u);
    const HistoryState state = GetHistoryState();
    EXPECT_TRUE(state.open);
    // The error is empty because the new history works; the reason the old one was given up is
    // kept apart, in set_aside_error.
    EXPECT_EQ(state.error, "");
    EXPECT_EQ(state.set_aside, aside[0]);
    EXPECT_FALSE(state.set_aside_error.empty());
    const Repo repo;
    // The old import and save are not carried over: the new history holds one import of the files
    // as they are now.
    EXPECT_EQ(repo.commits(), 1u);
    EXPECT_TRUE(repo.summary().starts_with("import")) << repo.summary();
    EXPECT_EQ(repo.files(), libraryFiles());
    put("Attacks/b.md", "b2");
    const auto recorded = RecordChange("save", {"Attacks/b.md"});
    ASSERT_TRUE(recorded) << recorded.error().Text();
    // An empty result means there is nothing to tell the user. The next test shows the text that
    // appears when a record had to set the repository aside.
    EXPECT_EQ(*recorded, "");
    EXPECT_EQ(repo.commits(), 2u);
  }
}

// Damage done while the server runs: the next record finds it, sets the repository
// aside and starts a new one that holds the change, and says so.
TEST_F(HistoryTest, ADamagedRepositoryIsSetAsideByTheNextRecord) {
  struct Case {
    std::string name;
    std::function<void(const Damage&)> damage;
  };
  const std::vector<Case> cases = {
      {"the pack is written over",
       [](const Damage& d) { write(d.pack, std::string(fs::file_size(d.pack), 'x')); }},
      {"the pack is cut short", [](const Damage& d) { fs::resize_file(d.pack, 100); }},
      {"the pack's index is removed", [](const Damage& d) { fs::remove(d.idx); }},
      {"objects/ is removed", [](const Damage&) { fs::remove_all("var/history/objects"); }},
      {"HEAD is garbage", [](const Damage&) { write(kHead, "garbage\n"); }},
      {"the branch names a missing commit",
       [](const Damage&) { write(kBranch, std::string(40, 'a') + "\n"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const serverkit::testing::TempWorkDir work;
    put("Attacks/a.md", "a1");
    put("Attacks/b.md", "b1");
    ASSERT_TRUE(OpenHistory());
    put("Attacks/a.md", "a2");
    ASSERT_TRUE(RecordChange("save", {"Attacks/a.md"}));
    // The history stays open across the damage, with no OpenHistory after it, so the record below
    // has to notice by itself.
    c.damage(Damage::Find("Attacks/a.md"));
    put("Attacks/b.md", "b2");
    const auto recorded = RecordChange("save", {"Attacks/b.md"});
    // The record succeeds in spite of the damage, and the news travels in its value, not as an
    // error.
    ASSERT_TRUE(recorded) << recorded.error().Text();
    const std::vector<std::string> aside = setAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(recorded->find("damaged"), std::string::npos) << *recorded;
    EXPECT_NE(recorded->find("set aside as " + aside[0]), std::string::npos) << *recorded;
    EXPECT_EQ(GetHistoryState().set_aside, aside[0]);
    const Repo repo;
    // One commit, not two: b2 was on disk when the new history imported the library, so no
    // separate save was needed.
    EXPECT_EQ(repo.commits(), 1u);
    EXPECT_EQ(repo.files(), libraryFiles()) << "the new history holds the change";
    put("Attacks/a.md", "a3");
    const auto next = RecordChange("save", {"Attacks/a.md"});
    ASSERT_TRUE(next) << next.error().Text();
    // The notice is given once. This record is an ordinary commit on top of the new import.
    EXPECT_EQ(*next, "");
    EXPECT_EQ(repo.summary(), "save: Attacks/a.md");
  }
}

// libgit2 reads packs through memory mappings: a pack cut short under it makes the next
// read of it fault. The read fails instead, and the history starts afresh.
TEST_F(HistoryTest, APackCutShortWhileInUseFailsAReadWithoutEndingTheProcess) {
  for (int i = 0; i < 20; ++i) {
    // Each document is 3000 copies of its own letter, from "a" for 0 to "t" for 19. Equal contents
    // would share one object in git, and then reading doc0 would also have read doc7.
    put(numbered("Attacks/doc", i) + ".md", std::string(3000, static_cast<char>('a' + i)));
  }
  ASSERT_TRUE(OpenHistory());
  // Read, so the pack is mapped.
  const auto first = DocumentVersions("Attacks", "doc0.md");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  ASSERT_TRUE(DocumentAt((*first)[0].id, "Attacks", "doc0.md"));
  // At length 0 the mapping has no file behind it, and touching such a page raises a bus error,
  // which by default ends the process.
  fs::resize_file(Damage::Find("Attacks/doc0.md").pack, 0);
  // A document not read before is asked for, since libgit2 may still hold doc0 in its object cache
  // and answer without touching the pack. The commit id is the same because the import holds all
  // twenty.
  const auto read = DocumentAt((*first)[0].id, "Attacks", "doc7.md");
  ASSERT_FALSE(read) << "read " << read->size() << " bytes of a pack that is gone";
  EXPECT_NE(read.error().Text().find("set aside"), std::string::npos) << read.error().Text();
  const std::vector<std::string> aside = setAside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(GetHistoryState().set_aside, aside[0]);
  // The documents on disk were not touched, so the new history can be made from them in full.
  EXPECT_EQ(Repo().files(), libraryFiles());
  put("Attacks/doc7.md", "changed");
  const auto recorded = RecordChange("save", {"Attacks/doc7.md"});
  ASSERT_TRUE(recorded) << recorded.error().Text();
  EXPECT_EQ(*recorded, "");
  // Versions come newest first, so [0] is the save just made. The temporary that holds its id
  // lives until the whole expression ends.
  EXPECT_EQ(DocumentAt(DocumentVersions("Attacks", "doc7.md").value()[0].id, "Attacks", "doc7.md")
                .value(),
            "changed");
}

// Where no repository can be made, there is none, and every call says why.
TEST_F(HistoryTest, AHistoryThatCannotBeMadeIsAnError) {
  // A file named var keeps var/history from being created beneath it.
  std::ofstream("var") << "a file where var/ would be";
  auto opened = OpenHistory();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().Text().find("history"), std::string::npos) << opened.error().Text();
  const auto recorded = RecordChange("save", {"x.md"});
  ASSERT_FALSE(recorded);
  // The prefix is fixed and the reason opening failed follows it, so a later call still tells the
  // cause.
  EXPECT_TRUE(recorded.error().Text().starts_with("the history is not open: "))
      << recorded.error().Text();
  // Reads fail as well, and do not return an empty list, which would pass for a library without
  // versions or deletions.
  EXPECT_FALSE(DocumentVersions("", "x.md"));
  EXPECT_FALSE(DeletedDocuments());
  EXPECT_FALSE(GetHistoryState().open);
  EXPECT_NE(GetHistoryState().error, "");
}

}  // namespace
}  // namespace marrow::service
