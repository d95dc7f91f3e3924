/*
 * Runs the history against real files: a library under static/ and a repository under var/, both
 * relative to a working directory made for the test. A typical test writes documents, opens the
 * history, records changes, then compares what the history answers with what libgit2 reads
 * straight from the repository. Opening again in the same process plays the part of a restart.
 * Further tests damage the repository, leave litter in it or make its writes fail, and check what
 * is kept and what is told. The open history and its packing policy are shared by the whole
 * process, so a test opens its own history and puts back what it set.
 */
#include "service/history/history.h"

#include <git2.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/base/codes.h"
#include "serverkit/testing/temp_work_dir.h"

namespace marrow::service {
namespace {

namespace fs = std::filesystem;

// Writes the text as the whole content of the file, making its folders first. The stream is a
// temporary that closes at the end of the statement, so the text is in the file when put returns
// and a record made next can read it. Binary mode keeps "\r\n" and NUL bytes as given.
void put(const std::string& path, std::string_view text) {
  const fs::path p = fs::path("static") / path;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(text.data(), std::ssize(text));
}

std::string numbered(std::string_view prefix, int n) {
  return std::string(prefix).append(std::to_string(n));
}

// What the repository itself says, read with libgit2 as any git tool would.
struct Repo {
  // An EXPECT in a constructor reports the failure but does not stop the test; repo then stays
  // null, which git_repository_free accepts.
  Repo() { EXPECT_EQ(git_repository_open_bare(&repo, kHistoryPath), 0); }
  ~Repo() { git_repository_free(repo); }
  // The destructor frees the pointer, so a copy would free the same repository twice.
  Repo(const Repo&) = delete;
  Repo& operator=(const Repo&) = delete;

  // The caller owns the commit and must free it. Null means that HEAD leads to no commit; HEAD is
  // resolved anew on each call, so a Repo kept open sees commits made after it was opened.
  git_commit* head() const {
    git_oid id;
    git_commit* c = nullptr;
    if (git_reference_name_to_id(&id, repo, "HEAD") != 0) return nullptr;
    EXPECT_EQ(git_commit_lookup(&c, repo, &id), 0);
    return c;
  }
  // Every path HEAD's tree holds, sorted.
  std::vector<std::string> paths() const {
    const std::unique_ptr<git_commit, void (*)(git_commit*)> c(head(), &git_commit_free);
    git_tree* t = nullptr;
    if (!c || git_commit_tree(&t, c.get()) != 0) return {};
    std::vector<std::string> out;
    // The walk hands each entry the folder it is in, with a closing slash: "Attacks/Web/" and
    // "x.md" give "Attacks/Web/x.md". The callback is a C function pointer, so the lambda can
    // capture nothing and gets the vector through payload. Returning 0 carries the walk on into
    // the folders.
    git_tree_walk(
        t, GIT_TREEWALK_PRE,
        [](const char* root, const git_tree_entry* e, void* payload) {
          if (git_tree_entry_type(e) == GIT_OBJECT_BLOB) {
            static_cast<std::vector<std::string>*>(payload)->push_back(std::string(root) +
                                                                       git_tree_entry_name(e));
          }
          return 0;
        },
        &out);
    git_tree_free(t);
    // Git orders a folder as if its name ended in a slash, which is not the order of plain strings
    // that the expected lists are in.
    std::sort(out.begin(), out.end());
    return out;
  }
  size_t commits() const {
    size_t n = 0;
    // Follows first parents from HEAD. At the first commit parent stays null, which ends the loop;
    // each commit is freed only after its parent has been looked up through it.
    for (git_commit* c = head(); c != nullptr; ++n) {
      git_commit* parent = nullptr;
      if (git_commit_parentcount(c) > 0) {
        EXPECT_EQ(git_commit_parent(&parent, c, 0), 0);
      }
      git_commit_free(c);
      c = parent;
    }
    return n;
  }
  std::string summary() const {
    const std::unique_ptr<git_commit, void (*)(git_commit*)> c(head(), &git_commit_free);
    return c ? git_commit_summary(c.get()) : "";
  }
  // The summaries of every commit, newest first.
  std::vector<std::string> summaries() const {
    std::vector<std::string> out;
    for (git_commit* c = head(); c != nullptr;) {
      // The summary belongs to the commit, so it is copied into a string before the commit is
      // freed.
      out.emplace_back(git_commit_summary(c));
      git_commit* parent = nullptr;
      if (git_commit_parentcount(c) > 0) {
        EXPECT_EQ(git_commit_parent(&parent, c, 0), 0);
      }
      git_commit_free(c);
      c = parent;
    }
    return out;
  }
  // Every file HEAD's tree holds, with its text.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const std::string& path : paths()) {
      const std::unique_ptr<git_commit, void (*)(git_commit*)> c(head(), &git_commit_free);
      git_tree* t = nullptr;
      git_tree_entry* e = nullptr;
      git_blob* b = nullptr;
      EXPECT_EQ(git_commit_tree(&t, c.get()), 0);
      // Looking an entry up by path gives a copy that the caller must free, unlike the entries
      // seen in a tree walk, which belong to their tree.
      EXPECT_EQ(git_tree_entry_bypath(&e, t, path.c_str()), 0);
      EXPECT_EQ(git_blob_lookup(&b, repo, git_tree_entry_id(e)), 0) << path;
      if (b != nullptr) {
        // Built from pointer and size, so a document with NUL bytes in it comes out whole.
        out[path] = std::string(static_cast<const char*>(git_blob_rawcontent(b)),
                                static_cast<size_t>(git_blob_rawsize(b)));
      }
      git_blob_free(b);
      git_tree_entry_free(e);
      git_tree_free(t);
    }
    return out;
  }

  git_repository* repo = nullptr;
};

// Every file of the library the history keeps, with its text: what HEAD should hold.
std::map<std::string, std::string> libraryFiles() {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator("static");
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') && name != ".ordered") {
      // Without this the walk would still go down into a hidden folder and pick up files there
      // whose own names are not hidden.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows a link to its target, so links have to be excluded by a test of
    // their own.
    if (!it->is_regular_file() || it->is_symlink() || name.ends_with(".html")) continue;
    std::ifstream in(it->path(), std::ios::binary);
    out[it->path().lexically_relative("static").string()] =
        std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The repositories set aside next to the history.
std::vector<std::string> setAside() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("var")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("history.broken-")) out.push_back("var/" + name);
  }
  return out;
}

// HEAD names the branch and the branch's file names the commit, so damaging one or the other
// breaks a different step on the way to the last commit.
constexpr const char* kHead = "var/history/HEAD";
constexpr const char* kBranch = "var/history/refs/heads/master";

// Unlike put, this takes a path from the working directory and makes no folders, so it can write
// inside the repository.
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), std::ssize(text));
}

// The files of the repository to damage: the loose objects of HEAD's tree and of one
// document as HEAD has it, and the pack (with its index) the first record made.
struct Damage {
  fs::path tree, blob, pack, idx;

  // A loose object lies in a folder named by the first two of its 40 hex digits, in a file named
  // by the other 38: ab12... is objects/ab/12.... The path is worked out from the id alone,
  // whether or not the file is there; a packed object has none.
  static fs::path loose(const git_oid& id) {
    char hex[GIT_OID_HEXSZ + 1];
    git_oid_tostr(hex, sizeof hex, &id);
    return fs::path("var/history/objects") / std::string(hex, 2) / (hex + 2);
  }
  // Must run before the damage, since it reads the ids through a HEAD and a tree that are still
  // whole. For tree and blob to name existing files, the document must have been recorded after
  // the pack was made.
  static Damage Find(const std::string& document) {
    Damage d;
    const Repo repo;
    const std::unique_ptr<git_commit, void (*)(git_commit*)> c(repo.head(), &git_commit_free);
    d.tree = loose(*git_commit_tree_id(c.get()));
    git_tree* t = nullptr;
    git_tree_entry* e = nullptr;
    EXPECT_EQ(git_commit_tree(&t, c.get()), 0);
    EXPECT_EQ(git_tree_entry_bypath(&e, t, document.c_str()), 0);
    d.blob = loose(*git_tree_entry_id(e));
    git_tree_entry_free(e);
    git_tree_free(t);
    // The tests that use this have a single pack at that point, so the last one found is the one
    // the first record made.
    for (const auto& f : fs::directory_iterator("var/history/objects/pack")) {
      if (f.path().extension() == ".pack") d.pack = f.path();
    }
    d.idx = fs::path(d.pack).replace_extension(".idx");
    return d;
  }
};

struct Objects {
  size_t packs = 0;
  size_t loose = 0;
};

Objects countObjects() {
  Objects n;
  for (const auto& e : fs::recursive_directory_iterator("var/history/objects")) {
    if (e.path().extension() == ".pack") ++n.packs;
    // Folders of loose objects have two-character names; pack and info have four, so packs and
    // indexes do not count as loose.
    if (e.is_regular_file() && e.path().parent_path().filename().string().size() == 2) ++n.loose;
  }
  return n;
}

class HistoryTest : public ::testing::Test {
 protected:
  // Every path in these tests is relative. gtest makes a new fixture object for each test, so each
  // test gets a member of its own here.
  serverkit::testing::TempWorkDir work_;
};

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
  // Three links, none of which may be followed: one to a document, one to a folder, and one that
  // leads from Attacks/Web back up to static itself, where a walk that followed it would go round
  // for ever.
  fs::create_symlink("Web/x.md", "static/Attacks/link.md");
  fs::create_directory_symlink("Attacks", "static/Linked");
  fs::create_directory_symlink("../..", "static/Attacks/Web/up");

  ASSERT_TRUE(OpenHistory());
  ASSERT_TRUE(fs::is_directory("var/history/objects")) << "a bare repository at var/history";
  const Repo repo;
  EXPECT_EQ(repo.paths(), (std::vector<std::string>{".ordered", "Attacks/Web/.ordered",
                                                    "Attacks/Web/x.md", "notes.txt"}));
  EXPECT_EQ(repo.commits(), 1u);
  EXPECT_TRUE(repo.summary().starts_with("import")) << repo.summary();
  auto v = DocumentVersions("Attacks/Web", "x.md");
  ASSERT_TRUE(v) << v.error().Text();
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].action, "import");
  // "# x\n" is four bytes; the size is that of the source, not of the rendered page beside it.
  EXPECT_EQ((*v)[0].size, 4u);
  EXPECT_FALSE((*v)[0].deleted);
}

TEST_F(HistoryTest, AMissingContentRootIsAnEmptyLibraryOnlyAtFirst) {
  // Neither static nor var/deeper exists yet: opening has to make the folders above the repository
  // and to take the missing library for an empty one.
  ASSERT_TRUE(OpenHistory("var/deeper/history"));
  EXPECT_TRUE(fs::is_directory("var/deeper/history/refs"));
  ASSERT_TRUE(RecordChange("save", {"a.md"})) << "nothing there, nothing to commit";
  put("a.md", "a");
  ASSERT_TRUE(RecordChange("upload", {"a.md"}));
  auto v = DocumentVersions("", "a.md");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ((*v)[0].action, "upload");
  // A content root that went away is not taken for a library emptied.
  fs::rename("static", "static.away");
  // The empty path stands for the whole library. With the content root gone, both this and a
  // single document look deleted on disk, and a record made now would write that into the history.
  EXPECT_FALSE(RecordChange("outside", {""}));
  EXPECT_FALSE(RecordChange("outside", {"a.md"}));
  fs::rename("static.away", "static");
  ASSERT_TRUE(RecordChange("outside", {""}));
  // Still one version: with the folder back the file is as it was recorded, so neither the failed
  // records nor the last one added anything.
  EXPECT_EQ(DocumentVersions("", "a.md")->size(), 1u);
}

// One library taken through a series of changes; each step says what HEAD holds after
// it, and the summary of the commit it made (empty: it made none).
TEST_F(HistoryTest, RecordChangeFollowsTheDisk) {
  put("Attacks/Web/x.md", "x1");
  put("Attacks/Web/y.md", "y1");
  put("Attacks/.ordered", "[]");
  put("Defenses/d.md", "d1");
  ASSERT_TRUE(OpenHistory());
  // The steps build on each other: each starts from the disk and the HEAD that the one before it
  // left, so none can be moved or dropped without changing the lists that follow.
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string action;
    std::vector<std::string> paths;
    std::string what;
    std::string summary;  // of the commit made; "" for none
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
         // The paths are named to RecordChange outright, so the rules for names must hold there
         // too and not just when a folder is walked. .pv is not on disk at all.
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
         // Both paths go into one commit, but its summary names the document alone and does not
         // count the ordering file as one more.
         fs::remove("static/Attacks/Web/y.md");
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
         // Of the six entries made below Tools three are kept. The page, the link and the file in
         // the hidden folder must stay out although only the folder is named.
         put("Tools/a.md", "a");
         put("Tools/.ordered", "[]");
         put("Tools/Sub/b.md", "b");
         put("Tools/a.md.html", "<p>a</p>");
         put("Tools/.hidden/c.md", "c");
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
         // Only the folder is named, so the removed file can be found just by comparing what HEAD
         // holds below it with the disk.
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
         // The link leads to a document that exists, yet a link is not a source, so the path
         // leaves HEAD as if the file had been deleted.
         fs::remove("static/Attacks/d.md");
         fs::create_symlink("../Tools/Sub/b.md", "static/Attacks/d.md");
       },
       "outside",
       {"Attacks/d.md"},
       "",
       "outside: Attacks/d.md",
       {"Attacks/.ordered", "Tools/.ordered", "Tools/Sub/b.md", "Tools/Sub/c.md"}},
      {"a file where a folder was, and a folder where a file was",
       [] {
         // Tools/Sub changes from a folder to a file, so b.md and c.md below it have to go from
         // HEAD while the name itself stays. With .ordered it is the reverse: as a folder the name
         // is hidden, nothing below it is kept, and Attacks, now empty, disappears from the tree.
         fs::remove_all("static/Tools/Sub");
         put("Tools/Sub", "now a file");
         fs::remove("static/Attacks/.ordered");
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
  size_t commits = repo.commits();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    const auto recorded = RecordChange(s.action, s.paths, s.what);
    ASSERT_TRUE(recorded) << recorded.error().Text();
    // Steps with an empty summary must leave the count unchanged, which also catches an empty
    // commit made when nothing differs.
    if (!s.summary.empty()) ++commits;
    EXPECT_EQ(repo.commits(), commits);
    if (!s.summary.empty()) {
      EXPECT_EQ(repo.summary(), s.summary);
    }
    EXPECT_EQ(repo.paths(), s.head);
  }
}

TEST_F(HistoryTest, VersionsAndTheirText) {
  constexpr char kBinary[] = "line\0with NUL and \xff\xfe bytes\r\n";
  // The length is given because a string made from the pointer alone would end at the NUL after
  // "line"; the 1 taken off is the literal's own closing NUL.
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
  // An empty document is not a deleted one: both have size 0, so the deleted flag and the answer
  // of DocumentAt have to tell them apart.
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
  // Five commits were made but four versions are expected, newest first: the save of other.md does
  // not touch x.md and is left out.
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
      // Git keeps commit times in whole seconds, so commits made one after another here may share
      // one; the times must only not grow towards older versions.
      EXPECT_LE(got.time, (*v)[i - 1].time);
    }
    auto text = DocumentAt(got.id, "Attacks", "x.md");
    // The commit that deleted the document is a version with an id like the others, but it holds
    // no text, so asking for it is an error and not an empty string.
    if (want[i].deleted) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().Code(), &model::base::UnknownError);
    } else {
      ASSERT_TRUE(text) << text.error().Text();
      EXPECT_EQ(*text, want[i].text);
    }
  }
  auto two = DocumentVersions("Attacks", "x.md", 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  // The limit keeps the newest versions: the second of two is the same commit as the second of the
  // full list.
  EXPECT_EQ((*two)[1].id, (*v)[1].id);
  auto none = DocumentVersions("Attacks", "never.md");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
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
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  struct Case {
    std::string id, full_path, file_name;
    const serverkit::RetCode* code;  // nullptr: the text comes back
  };
  // An id that is not 40 hex digits is refused as bad input: 39 are left when the first is cut
  // off, 41 when one is added, and "g" is no hex digit. A well-formed id fails with another code
  // when it names no commit, or when the path in that commit is missing, is a folder, or runs on
  // below a file. Upper-case digits are accepted.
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
    EXPECT_EQ(got.error().Code(), c.code) << got.error().Text();
  }
  EXPECT_EQ(DocumentAt("xyz", "Attacks", "x.md").error().Text(),
            "history id \"xyz\" is not a commit id");
  // The id of an object that is not a commit: the tree.
  const Repo repo;
  const std::unique_ptr<git_commit, void (*)(git_commit*)> c(repo.head(), &git_commit_free);
  // 40 hex digits and the closing NUL.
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
  put("Attacks/Old/.ordered", "[]");
  put("Attacks/m.md", "moved");
  ASSERT_TRUE(OpenHistory());
  put("Attacks/a.md", "a-last");
  ASSERT_TRUE(RecordChange("save", {"Attacks/a.md"}));
  fs::remove("static/Attacks/a.md");
  ASSERT_TRUE(RecordChange("delete", {"Attacks/a.md"}));
  fs::remove("static/Attacks/b.md");
  ASSERT_TRUE(RecordChange("delete", {"Attacks/b.md"}));
  // b.md exists again, so its earlier deletion must not be listed.
  put("Attacks/b.md", "b again");
  ASSERT_TRUE(RecordChange("upload", {"Attacks/b.md"}));
  // Removing the folder deletes c.md and an ordering file in one commit; only the document is
  // expected in the list.
  fs::remove_all("static/Attacks/Old");
  ASSERT_TRUE(RecordChange("delete", {"Attacks/Old"}));
  // rename does not make the target's folder, so it has to be there first.
  fs::create_directories("static/Defenses");
  fs::rename("static/Attacks/m.md", "static/Defenses/m.md");
  ASSERT_TRUE(RecordChange("move", {"Attacks/m.md", "Defenses/m.md"}));

  auto d = DeletedDocuments();
  ASSERT_TRUE(d) << d.error().Text();
  struct Want {
    std::string full_path, file_name, text;
  };
  // Newest deletion first: the move, which leaves its old path deleted, then the folder, then a.md
  // with the text of its last save and not of the import.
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
    // The id given is of a commit that still holds the document, so its text can be read with it
    // directly; an id of the deleting commit would fail here.
    auto text = DocumentAt(got.id, got.full_path, got.file_name);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_EQ(*text, want[i].text);
    // The deletion is that commit's child: the document's newest version.
    auto v = DocumentVersions(got.full_path, got.file_name, 1);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 1u);
    EXPECT_TRUE((*v)[0].deleted);
    // The time, unlike the id, is that of the deletion.
    EXPECT_EQ((*v)[0].time, got.time);
  }
  auto one = DeletedDocuments(1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].file_name, "m.md");
}

// Loose objects go into a pack every few hundred commits; every version still reads
// back, and the files each commit adds do not pile up.
TEST_F(HistoryTest, ObjectsArePackedAndStillRead) {
  put("Attacks/x.md", "v0");
  ASSERT_TRUE(OpenHistory());
  for (int i = 1; i <= 450; ++i) {
    // Each text is new, so each round stores four objects: the document, the tree of Attacks, the
    // root tree and the commit. 450 rounds make 1,800.
    put("Attacks/x.md", fmt::format("v{}", i));
    ASSERT_TRUE(RecordChange("save", {"Attacks/x.md"})) << i;
  }
  // Packing runs beside the records, so the objects are counted only once it has come to rest.
  ASSERT_TRUE(WaitForPacking(std::chrono::seconds(30)));
  const Objects objects = countObjects();
  EXPECT_GE(objects.packs, 1u);
  // Some 1,800 objects were made; those of the commits since the pack are loose.
  EXPECT_LT(objects.loose, 450u);
  auto v = DocumentVersions("Attacks", "x.md", 1000);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 451u);
  EXPECT_EQ(DocumentAt(v->back().id, "Attacks", "x.md").value(), "v0");
  // Index 0 is v450, so index 200 is v250, a version from the middle of the history.
  EXPECT_EQ(DocumentAt((*v)[200].id, "Attacks", "x.md").value(), "v250");
  EXPECT_EQ(DocumentAt(v->front().id, "Attacks", "x.md").value(), "v450");
}

// Packs are made beside the commits, and once they are many they become one; the
// history reads the same throughout, and after it is opened again.
TEST_F(HistoryTest, PacksStayFewAndEveryVersionReads) {
  // Small figures, so that 65 commits go through several rounds of packing and joining. It is set
  // before the opening, which has a threshold of its own.
  SetPackingPolicy({.every_commits = 10, .loose_at_open = 5, .after_open = {}, .max_packs = 3});
  put("Attacks/x.md", "v0");
  put("Defenses/y.md", "y");
  ASSERT_TRUE(OpenHistory());
  size_t most_packs = 0;
  for (int i = 1; i <= 65; ++i) {
    put("Attacks/x.md", fmt::format("v{}", i));
    ASSERT_TRUE(RecordChange("save", {"Attacks/x.md"})) << i;
    if (i % 10 == 0) {
      // Waiting at each tenth commit keeps a round from running on into the commits after it, so
      // the number of packs at each point is the same in every run.
      ASSERT_TRUE(WaitForPacking(std::chrono::seconds(30)));
      most_packs = std::max(most_packs, countObjects().packs);
    }
  }
  // The library's first record is a pack of its own; 10 and 20 commits made one each,
  // and at 30 they became one; 40 and 50 made one each, and at 60 they became one.
  EXPECT_EQ(most_packs, 3u);
  EXPECT_EQ(countObjects().packs, 1u);
  EXPECT_GT(countObjects().loose, 0u);  // the last five commits'
  auto check = [] {
    auto v = DocumentVersions("Attacks", "x.md", 1000);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 66u);
    for (size_t i = 0; i < v->size(); ++i) {
      // The newest version, at index 0, is v65 and the oldest, at index 65, is v0: the import and
      // 65 saves make 66.
      EXPECT_EQ(DocumentAt((*v)[i].id, "Attacks", "x.md").value(), fmt::format("v{}", 65 - i));
    }
    EXPECT_EQ(DocumentVersions("Defenses", "y.md").value().size(), 1u);
  };
  check();
  // Opened again with loose objects about, it packs them.
  ASSERT_TRUE(OpenHistory());
  ASSERT_TRUE(WaitForPacking(std::chrono::seconds(30)));
  // The last five commits left about 5 * 4 = 20 loose objects, more than the 5 set for an opening,
  // so opening packs them without any new commit.
  EXPECT_EQ(countObjects().loose, 0u);
  check();
  // The policy outlives the fixture, so it is put back to the defaults for the tests that run
  // after this one.
  SetPackingPolicy({});
}

// A change written to disk but never committed (a process killed between the rename
// and the commit), a move that the start-up finished from its journal, a file removed
// while the server was down: the next opening records them, the recovered paths first.
TEST_F(HistoryTest, OpeningRecordsWhatTheHistoryLacks) {
  put("Attacks/x.md", "x1");
  put("Attacks/y.md", "y1");
  put("Attacks/m.md", "moved");
  put("Attacks/z.md", "removed");
  ASSERT_TRUE(OpenHistory());
  put("Attacks/x.md", "x2");
  ASSERT_TRUE(RecordChange("save", {"Attacks/x.md"}));
  // From here to the opening nothing is recorded, so HEAD falls behind the disk in three ways: a
  // changed text, a moved document and a removed one.
  put("Attacks/y.md", "y2");
  fs::create_directories("static/Defenses");
  fs::rename("static/Attacks/m.md", "static/Defenses/m.md");
  fs::remove("static/Attacks/z.md");
  ASSERT_TRUE(OpenHistory(kHistoryPath, {"Attacks/m.md", "Defenses/m.md"}));
  {
    const Repo repo;
    // Two commits close the gap. The paths handed to the opening go first, both ends of the move
    // in one commit, then one commit takes in what else differs, y.md and z.md.
    EXPECT_EQ(repo.summaries(), (std::vector<std::string>{
                                    "outside: found at start", "recovered: Attacks/m.md and 1 more",
                                    "save: Attacks/x.md", "import: 4 files"}));
    EXPECT_EQ(repo.files(), libraryFiles());
  }
  const auto actions = [](std::string_view folder, std::string_view name) {
    std::vector<std::string> out;
    const auto versions = DocumentVersions(folder, name);
    EXPECT_TRUE(versions);
    for (const DocumentVersion& v : versions.value()) {
      out.push_back(v.action + (v.deleted ? " (deleted)" : ""));
    }
    return out;
  };
  EXPECT_EQ(actions("Defenses", "m.md"), (std::vector<std::string>{"recovered"}));
  // The old path of the move ends in a deletion with the same action as the new path's first
  // version, since both are in the one commit.
  EXPECT_EQ(actions("Attacks", "m.md"),
            (std::vector<std::string>{"recovered (deleted)", "import"}));
  EXPECT_EQ(actions("Attacks", "y.md"), (std::vector<std::string>{"outside", "import"}));
  EXPECT_EQ(actions("Attacks", "z.md"), (std::vector<std::string>{"outside (deleted)", "import"}));
  EXPECT_EQ(actions("Attacks", "x.md"), (std::vector<std::string>{"save", "import"}));
  // The library as the history has it: nothing to commit.
  ASSERT_TRUE(OpenHistory(kHistoryPath, {"Defenses/m.md"}));
  // A recovered path that the history already holds as it is on disk adds no commit, nor does the
  // search for other differences.
  EXPECT_EQ(Repo().commits(), 4u);
}

// What a process killed while it wrote leaves behind: its locks (which made every
// later record fail) and its temporary objects and packs.
TEST_F(HistoryTest, LeftoversOfAKilledWriteAreRemovedAtOpen) {
  put("Attacks/a.md", "a1");
  ASSERT_TRUE(OpenHistory());
  // Locks both at the top and below refs, and temporaries both directly in objects and in its pack
  // folder, so that the sweep has to reach each of these places.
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
  // The record has to take locks of the same names to move the branch, so it succeeds only if the
  // old ones are really gone.
  put("Attacks/a.md", "a2");
  const auto recorded = RecordChange("save", {"Attacks/a.md"});
  ASSERT_TRUE(recorded) << recorded.error().Text();
  EXPECT_EQ(Repo().summary(), "save: Attacks/a.md");
  EXPECT_TRUE(GetHistoryState().error.empty());
}

// Each way a repository can be found broken at start: it is set aside, kept as it was,
// and a new history starts from the library as it is.
TEST_F(HistoryTest, ADamagedRepositoryIsSetAsideAtOpen) {
  // The damage is a function of the paths that Damage::Find gives, since the names of objects and
  // packs come from their contents and are not known when the table is written.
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
         // The index has to go first: a folder cannot be made under a name that a file has.
         fs::remove(d.idx);
         fs::create_directory(d.idx);
       }},
      {"objects/ is removed", [](const Damage&) { fs::remove_all("var/history/objects"); }},
      {"the configuration is garbage",
       [](const Damage&) { write("var/history/config", "[core\n\tbare = = =\n"); }},
      {"the repository is a file",
       [](const Damage&) {
         fs::remove_all(kHistoryPath);
         write(kHistoryPath, "a file");
       }},
      {"a directory that is no repository",
       [](const Damage&) {
         // The folder exists and has a HEAD but none of the rest, so finding a folder at the path
         // must not be enough to take it for a repository.
         fs::remove_all(kHistoryPath);
         fs::create_directories("var/history/junk");
         write(kHead, "garbage");
       }},
  };
  if (::geteuid() != 0) {  // the superuser reads it all the same
    cases.push_back({"HEAD cannot be read", [](const Damage&) { fs::permissions(kHead, {}); }});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a working directory of its own inside the loop, so no case sees the
    // repositories that an earlier one set aside.
    const serverkit::testing::TempWorkDir work;
    put("Attacks/a.md", "a1");
    put("Attacks/b.md", "b1");
    put("Defenses/.ordered", "[]");
    ASSERT_TRUE(OpenHistory());
    // This save makes the tree and the text of a.md loose objects, which gives the cases that
    // remove or overwrite them a file to work on. b.md has its text in the pack alone.
    put("Attacks/a.md", "a2");
    ASSERT_TRUE(RecordChange("save", {"Attacks/a.md"}));
    // Not recorded before the damage, so the new history can hold it only by reading the library
    // as it now is.
    put("Attacks/c.md", "while the server was down");
    c.damage(Damage::Find("Attacks/a.md"));
    const auto opened = OpenHistory();
    ASSERT_TRUE(opened) << opened.error().Text();
    const std::vector<std::string> aside = setAside();
    ASSERT_EQ(aside.size(), 1u);
    // The opening counts as a success and leaves no error; that something was lost is told by the
    // two set_aside fields alone.
    const HistoryState state = GetHistoryState();
    EXPECT_TRUE(state.open);
    EXPECT_EQ(state.error, "");
    EXPECT_EQ(state.set_aside, aside[0]);
    EXPECT_FALSE(state.set_aside_error.empty());
    // Opened only now, so it reads the new repository and not the one renamed away.
    const Repo repo;
    // The import and the save made before the damage stay behind in the old repository; the new
    // history begins with a single import.
    EXPECT_EQ(repo.commits(), 1u);
    EXPECT_TRUE(repo.summary().starts_with("import")) << repo.summary();
    EXPECT_EQ(repo.files(), libraryFiles());
    put("Attacks/b.md", "b2");
    const auto recorded = RecordChange("save", {"Attacks/b.md"});
    ASSERT_TRUE(recorded) << recorded.error().Text();
    // The setting aside happened at the opening and is kept in the state, so a later record does
    // not tell of it again.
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
    // The history is still open here, so it has to notice that files changed beneath it, including
    // those it may have read already.
    c.damage(Damage::Find("Attacks/a.md"));
    put("Attacks/b.md", "b2");
    const auto recorded = RecordChange("save", {"Attacks/b.md"});
    ASSERT_TRUE(recorded) << recorded.error().Text();
    const std::vector<std::string> aside = setAside();
    ASSERT_EQ(aside.size(), 1u);
    // The change itself was recorded, so this is a success with a note: the answer says what
    // happened and gives the name under which the old repository can be found.
    EXPECT_NE(recorded->find("damaged"), std::string::npos) << *recorded;
    EXPECT_NE(recorded->find("set aside as " + aside[0]), std::string::npos) << *recorded;
    EXPECT_EQ(GetHistoryState().set_aside, aside[0]);
    const Repo repo;
    // One commit and not two: the new history is imported from a disk that already has b2, so
    // nothing is left to record for the change.
    EXPECT_EQ(repo.commits(), 1u);
    EXPECT_EQ(repo.files(), libraryFiles()) << "the new history holds the change";
    put("Attacks/a.md", "a3");
    const auto next = RecordChange("save", {"Attacks/a.md"});
    ASSERT_TRUE(next) << next.error().Text();
    // The note goes out once, with the record that found the damage; the next one is an ordinary
    // commit in the new history.
    EXPECT_EQ(*next, "");
    EXPECT_EQ(repo.summary(), "save: Attacks/a.md");
  }
}

// libgit2 reads packs through memory mappings: a pack cut short under it makes the next
// read of it fault. The read fails instead, and the history starts afresh.
TEST_F(HistoryTest, APackCutShortWhileInUseFailsAReadWithoutEndingTheProcess) {
  for (int i = 0; i < 20; ++i) {
    put(numbered("Attacks/doc", i) + ".md", std::string(3000, static_cast<char>('a' + i)));
  }
  ASSERT_TRUE(OpenHistory());
  // Read, so the pack is mapped.
  const auto first = DocumentVersions("Attacks", "doc0.md");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  ASSERT_TRUE(DocumentAt((*first)[0].id, "Attacks", "doc0.md"));
  fs::resize_file(Damage::Find("Attacks/doc0.md").pack, 0);
  // Another document than the one read before, as libgit2 may keep objects it has unpacked in
  // memory and answer for doc0.md without touching the pack.
  const auto read = DocumentAt((*first)[0].id, "Attacks", "doc7.md");
  ASSERT_FALSE(read) << "read " << read->size() << " bytes of a pack that is gone";
  EXPECT_NE(read.error().Text().find("set aside"), std::string::npos) << read.error().Text();
  const std::vector<std::string> aside = setAside();
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(GetHistoryState().set_aside, aside[0]);
  // The failed read has itself set the old repository aside and imported the library anew, before
  // any record was made.
  EXPECT_EQ(Repo().files(), libraryFiles());
  put("Attacks/doc7.md", "changed");
  const auto recorded = RecordChange("save", {"Attacks/doc7.md"});
  ASSERT_TRUE(recorded) << recorded.error().Text();
  // Empty, since the damage was found and told by the read and not by this record.
  EXPECT_EQ(*recorded, "");
  EXPECT_EQ(DocumentAt(DocumentVersions("Attacks", "doc7.md").value()[0].id, "Attacks", "doc7.md")
                .value(),
            "changed");
}

// A record that fails for a passing reason (here: files may not grow past 64 KiB, as on
// a full disk) keeps the repository and is recorded, as its own commit, before the
// next change that succeeds.
TEST_F(HistoryTest, ARecordThatFailsForAPassingReasonGoesInWithTheNext) {
  put("Attacks/a.md", "a1");
  ASSERT_TRUE(OpenHistory());
  // 256 KiB of pseudo-random bytes: git compresses what it stores, and a text of zeros would
  // shrink far below the limit of 64 KiB. The seed is fixed, so every run has the same bytes, and
  // is not 0, from which this generator would not move.
  std::string big(256 << 10, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (char& c : big) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  put("Attacks/a.md", big);
  // Going past the limit raises SIGXFSZ, which ends the process by default; ignored, it lets the
  // write fail with an error instead.
  ASSERT_NE(::signal(SIGXFSZ, SIG_IGN), SIG_ERR);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit small = was;
  // Only the soft limit is lowered, as a process without privileges could not raise the hard one
  // again.
  small.rlim_cur = 64 << 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto failed = RecordChange("save", {"Attacks/a.md"});
  // Put back before the results are checked, since an ASSERT that fails leaves the test at once
  // and the limit would stay on the process.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Text().find("kept"), std::string::npos) << failed.error().Text();
  EXPECT_NE(GetHistoryState().error, "");
  // A write that failed says nothing against what is already stored, so the repository must not be
  // set aside for it.
  EXPECT_EQ(GetHistoryState().set_aside, "");
  EXPECT_TRUE(setAside().empty());

  put("Attacks/b.md", "b");
  const auto recorded = RecordChange("upload", {"Attacks/b.md"});
  ASSERT_TRUE(recorded) << recorded.error().Text();
  EXPECT_EQ(*recorded, "");
  const Repo repo;
  // One call made two commits: the save that had failed, under its own action and path, and after
  // it the upload.
  EXPECT_EQ(repo.summaries(), (std::vector<std::string>{"upload: Attacks/b.md",
                                                        "save: Attacks/a.md", "import: 1 files"}));
  auto a = DocumentVersions("Attacks", "a.md");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  EXPECT_EQ(DocumentAt((*a)[0].id, "Attacks", "a.md").value(), big);
  // The error goes away once the record that failed is in.
  EXPECT_EQ(GetHistoryState().error, "");
}

TEST_F(HistoryTest, AFailedRecordLeavesNothingForTheNextCommit) {
  put("Attacks/x.md", "x1");
  put("Attacks/y.md", "y1");
  ASSERT_TRUE(OpenHistory());
  put("Attacks/x.md", "x2");
  // The second path fails after the first was taken in: nothing is committed.
  const auto failed = RecordChange("save", {"Attacks/x.md", "../outside.md"});
  ASSERT_FALSE(failed);
  // The path would lead out of the library, and the error names it.
  EXPECT_NE(failed.error().Text().find("outside"), std::string::npos) << failed.error().Text();
  put("Attacks/y.md", "y2");
  ASSERT_TRUE(RecordChange("save", {"Attacks/y.md"}));
  auto x = DocumentVersions("Attacks", "x.md");
  ASSERT_TRUE(x);
  // x2 is still on disk, but the second call names only y.md. Unlike a record that fails for a
  // passing reason, one with a bad path is not kept for later.
  EXPECT_EQ(x->size(), 1u) << "x.md's change came in with y.md's commit";
  const Repo repo;
  EXPECT_EQ(repo.commits(), 2u);
}

// Where no repository can be made, there is none, and every call says why.
TEST_F(HistoryTest, AHistoryThatCannotBeMadeIsAnError) {
  // With a file in its way the folder var/ cannot be made by any user, whereas missing permissions
  // would not stop the superuser.
  std::ofstream("var") << "a file where var/ would be";
  auto opened = OpenHistory();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().Text().find("history"), std::string::npos) << opened.error().Text();
  const auto recorded = RecordChange("save", {"x.md"});
  ASSERT_FALSE(recorded);
  EXPECT_TRUE(recorded.error().Text().starts_with("the history is not open: "))
      << recorded.error().Text();
  // Reading needs the open history as well, so it fails rather than giving an empty list, which
  // would mean that there are no versions.
  EXPECT_FALSE(DocumentVersions("", "x.md"));
  EXPECT_FALSE(DeletedDocuments());
  EXPECT_FALSE(GetHistoryState().open);
  EXPECT_NE(GetHistoryState().error, "");
}

TEST_F(HistoryTest, ConcurrentRecordsEachCommitOnce) {
  ASSERT_TRUE(OpenHistory());
  constexpr int kThreads = 4;
  constexpr int kChanges = 10;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread has a document of its own, so the number of its versions does not depend on
      // how the threads interleave; what they share is the repository and its branch.
      const std::string path = numbered("T", t) + "/doc.md";
      for (int i = 0; i < kChanges; ++i) {
        // Each text differs from the one before, so none of the records is left without a commit.
        // Reading the versions in between mixes reads with the other threads' writes.
        put(path, std::to_string(i));
        EXPECT_TRUE(RecordChange("save", {path}));
        EXPECT_TRUE(DocumentVersions(numbered("T", t), "doc.md"));
      }
    });
  }
  for (auto& th : threads) th.join();
  const Repo repo;
  // 1 + 4 * 10 = 41: opening makes a commit for the empty library too, and no commit is lost when
  // two threads record at once.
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
  // 100 folders of 50 documents and one ordering file each: 5,100 files.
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
  // The middle time is less disturbed by a single slow round than the mean would be. Of 50 sorted
  // times it is the one at index 25.
  auto median = [&](int rounds, const std::function<void(int)>& run) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      run(i);
      times.push_back(ms(Clock::now() - start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  };
  int n = 0;
  auto save = [&](int) {
    // One capital letter goes over a "d" further on each time, so every save has a new text that
    // is close to the one before. n runs on over all calls and so counts the saves.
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
    save(0);
    for (int k = 0; k < 2; ++k) {
      const std::string other = numbered("Folder", (i + k) % 100) + "/doc9.md";
      put(other, std::to_string(i));
      ASSERT_TRUE(RecordChange("save", {other}));
    }
  }
  git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
  ASSERT_TRUE(OpenHistory());
  std::printf("reopening: %.2f ms\n", median(3, [](int) { ASSERT_TRUE(OpenHistory()); }));
  {
    // Timed once and not as a median, since only the first call after an opening finds nothing
    // prepared by an earlier one.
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
                // Kept to check after the timing that the calls measured really listed 1,000
                // versions.
                listed = v->size();
              }));
  EXPECT_EQ(listed, 1000u);
  std::printf("DocumentVersions, 1 version: median %.2f ms\n",
              median(11, [&](int) { ASSERT_TRUE(DocumentVersions("Folder50", "doc1.md")); }));
  std::printf("DeletedDocuments over the last 5,000 commits: median %.2f ms\n",
              median(5, [&](int) { ASSERT_TRUE(DeletedDocuments()); }));
}

}  // namespace
}  // namespace marrow::service
