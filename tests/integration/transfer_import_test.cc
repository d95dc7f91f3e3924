// Importing an archive through the real server: what each entry gets (written,
// skipped or refused, and why), the dry run, writing over, ordering files, and an
// archive larger than one batch of writes.
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "transfer_fixture.h"

namespace {

using namespace mkbtest;  // the transfer tests' fixture and helpers
namespace fs = std::filesystem;

// What each unsafe or unwanted entry gets, while the good ones beside it go in.
TEST_F(TransferTest, ImportRefusesWhatIsNotSafeAndSkipsWhatIsNotMarkdown) {
  // Put makes the missing parents too, so this also creates the target folder. The file is one of
  // the two ordering files counted below; the other is Sub's, which is not in the archive and so
  // comes from the import itself.
  Put("static/Attacks/In/.ordered", R"({"orders":null})");
  // The order matters: good.md comes before the hard link that names it and before the second
  // good.md, which is refused because the name is already taken. Two entries sit just past a
  // limit: 256 letters and ".md" make 259 bytes, over 255, and the nine folders a to i below
  // Attacks/In make eleven, over 10.
  const std::vector<Made> entries = {
      {.name = "good.md", .data = "# Good\n"},
      {.name = "Sub/also.md", .data = "# Also\n"},
      {.name = "../evil.md", .data = "x"},
      {.name = "Sub/../../evil2.md", .data = "x"},
      {.name = "/abs.md", .data = "x"},
      {.name = "back\\slash.md", .data = "x"},
      {.name = "link.md", .type = AE_IFLNK, .data = "/etc/hostname"},
      {.name = "hard.md", .data = "good.md", .hardlink = true},
      {.name = "fifo.md", .type = AE_IFIFO},
      {.name = std::string(256, 'n') + ".md", .data = "x"},
      {.name = "a/b/c/d/e/f/g/h/i/deep.md", .data = "x"},
      {.name = "good.md", .data = "# Second\n"},
      {.name = "bad\xff.md", .data = "x"},
      {.name = ".hidden.md", .data = "x"},
      {.name = ".git/config.md", .data = "x"},
      {.name = "page.md.html", .data = "<p>x</p>"},
      {.name = "notes.txt", .data = "x"},
      {.name = ".ordered", .data = "not json"},
  };
  auto o = import(MakeArchive(entries), "Attacks/In");
  ASSERT_EQ(o["code"].as_int64(), 0) << boost::json::serialize(o);
  const auto& plan = o["data"].as_object();
  EXPECT_EQ(Names(plan.at("added")),
            (std::vector<std::string>{"Attacks/In/good.md", "Attacks/In/Sub/also.md"}))
      << boost::json::serialize(plan);
  // The key is the list's name and the path, so an entry put in the wrong list shows up as missing
  // from the right one. A path listed twice in one list keeps the later reason.
  std::map<std::string, std::string> why;
  for (const char* list : {"refused", "skipped"}) {
    for (const auto& v : plan.at(list).as_array()) {
      why[std::string(list) + " " + std::string(v.at("path").as_string())] =
          v.at("why").as_string();
    }
  }
  // A name refused for its own form is reported as the archive gives it, while an entry judged by
  // its kind, depth, repetition or suffix is reported under the target folder. The two shapes of
  // path here are part of what is checked.
  const std::map<std::string, std::string> want = {
      {"refused ../evil.md", "the name leads out of the folder (\"..\")"},
      {"refused Sub/../../evil2.md", "the name leads out of the folder (\"..\")"},
      {"refused /abs.md", "the name is absolute"},
      {"refused back\\slash.md", "the name holds a backslash"},
      {"refused Attacks/In/link.md", "a symbolic link"},
      {"refused Attacks/In/hard.md", "a hard link"},
      {"refused Attacks/In/fifo.md", "not a file or a folder"},
      {"refused " + std::string(256, 'n') + ".md", "a part of the name is longer than 255 bytes"},
      {"refused Attacks/In/a/b/c/d/e/f/g/h/i/deep.md", "deeper than 10 folders"},
      {"refused Attacks/In/good.md", "a second entry of this name"},
      // The answer is UTF-8: the byte that is not shows as U+FFFD.
      {"refused bad\xEF\xBF\xBD.md", "the name is not valid UTF-8"},
      {"skipped Attacks/In/.hidden.md", "a hidden name"},
      {"skipped Attacks/In/.git/config.md", "a hidden name"},
      {"skipped Attacks/In/page.md.html", "a rendered page, made again from its source"},
      {"skipped Attacks/In/notes.txt", "not Markdown"},
  };
  // Looking the key up first turns a missing entry into a readable mismatch, where at() alone
  // would throw and hide the remaining ones. Entries beyond the wanted ones do not fail here.
  for (const auto& [key, text] : want) {
    EXPECT_EQ(why.contains(key) ? why.at(key) : "(not listed)", text) << key;
  }
  // Only the listing is checked for the ordering file that is not JSON; the wording of its reason
  // is left open.
  EXPECT_TRUE(why.contains("skipped Attacks/In/.ordered")) << boost::json::serialize(plan);
  EXPECT_EQ(LibraryFiles("static/Attacks/In").size(), 4u);  // two sources, two ordering files
  // The first entry's text must remain, not "# Second" from the repeated name.
  EXPECT_EQ(ReadFile("static/Attacks/In/good.md"), "# Good\n");
  // An encrypted entry is refused; the archive's others go in.
  auto locked = import(MakeArchive({{.name = "secret.md", .data = "# Secret\n"}}, "zip", "pass"),
                       "Attacks/In");
  const auto& locked_plan = locked["data"].as_object();
  // An ASSERT, because the next check indexes the first element.
  ASSERT_EQ(locked_plan.at("refused").as_array().size(), 1u) << boost::json::serialize(locked);
  EXPECT_EQ(locked_plan.at("refused").as_array()[0].at("why").as_string(), "encrypted");
  EXPECT_FALSE(fs::exists("static/Attacks/In/secret.md"));
  // Places a followed ".." or a stripped "/" could reach, relative to the working directory. From
  // static/Attacks/In, "../evil.md" is static/Attacks/evil.md, and "Sub/../../evil2.md" comes to
  // static/Attacks/evil2.md; the others cover names resolved from a higher folder.
  for (const char* outside : {"evil.md", "static/evil.md", "static/Attacks/evil.md",
                              "static/evil2.md", "static/Attacks/evil2.md", "abs.md"}) {
    EXPECT_FALSE(fs::exists(outside)) << outside;
  }
}

// Four imports of one archive, whose order carries the test: the two dry runs must leave the
// library alone for the plain import to find only had.md present, and that import must write the
// other two for the last one to report all three as replaced.
TEST_F(TransferTest, DryRunPlansAndReplaceWritesOver) {
  Put("static/Attacks/had.md", "# Had\n");
  // The target is empty in these imports, so each name starts with its category.
  const std::string archive = MakeArchive({{.name = "Attacks/had.md", .data = "# New\n"},
                                           {.name = "Attacks/new.md", .data = "# N\n"},
                                           {.name = "Defenses/Made/x.md", .data = "# X\n"}},
                                          "tar.xz");
  const auto before = LibraryFiles("static");
  auto dry = import(archive, "", "dry");
  ASSERT_EQ(dry["code"].as_int64(), 0) << boost::json::serialize(dry);
  const auto& plan = dry["data"].as_object();
  EXPECT_TRUE(plan.at("dry_run").as_bool());
  EXPECT_FALSE(plan.at("done").as_bool());
  EXPECT_EQ(Names(plan.at("added")),
            (std::vector<std::string>{"Attacks/new.md", "Defenses/Made/x.md"}));
  EXPECT_EQ(Names(plan.at("skipped")), std::vector<std::string>{"Attacks/had.md"});
  // Only the folder that would be new is listed, not the categories above it.
  EXPECT_EQ(Names(plan.at("folders")), std::vector<std::string>{"Defenses/Made"});
  EXPECT_EQ(LibraryFiles("static"), before);
  // The flags are searched for as substrings, so one string sets both form fields. With replace,
  // had.md moves from skipped to replaced, still without a write.
  EXPECT_EQ(Names(import(archive, "", "dry replace")["data"].at("replaced")),
            std::vector<std::string>{"Attacks/had.md"});

  auto done = import(archive, "");
  EXPECT_EQ(Names(done["data"].at("skipped")), std::vector<std::string>{"Attacks/had.md"});
  EXPECT_EQ(ReadFile("static/Attacks/had.md"), "# Had\n");
  EXPECT_EQ(ReadFile("static/Defenses/Made/x.md"), "# X\n");
  auto replaced = import(archive, "", "replace");
  EXPECT_EQ(Names(replaced["data"].at("replaced")),
            (std::vector<std::string>{"Attacks/had.md", "Attacks/new.md", "Defenses/Made/x.md"}));
  EXPECT_EQ(ReadFile("static/Attacks/had.md"), "# New\n");
}

// An archive of more documents than the import writes at once: every one lands whole,
// reported in the archive's order, and each folder ranks its documents as uploads
// one after another would (the last one first).
TEST_F(TransferTest, ImportsPastOneBatchLandAndRankEveryDocument) {
  std::vector<Made> entries;
  std::vector<std::string> want;
  for (int f = 0; f < 3; ++f) {
    for (int d = 0; d < 250; ++d) {
      const std::string name = "Attacks/F" + std::to_string(f) + "/d" + std::to_string(d) + ".md";
      entries.push_back({.name = name, .data = "# " + name + "\n"});
      want.push_back(name);
    }
  }
  auto o = import(MakeArchive(entries, "tar"), "");
  ASSERT_EQ(o["code"].as_int64(), 0) << boost::json::serialize(o).substr(0, 300);
  EXPECT_TRUE(o["data"].at("done").as_bool());
  // The comparison is in the order the entries were added, d2 before d10, so a list sorted by name
  // would fail.
  EXPECT_EQ(Names(o["data"].at("added")), want);
  for (int f = 0; f < 3; ++f) {
    const std::string folder = "static/Attacks/F" + std::to_string(f);
    // Each document's text holds its own path, so contents swapped between documents or folders
    // would show.
    EXPECT_EQ(ReadFile(folder + "/d7.md"), "# Attacks/F" + std::to_string(f) + "/d7.md\n");
    EXPECT_TRUE(fs::exists(folder + "/d249.md.html"));
    // Held by value, since the parsed document it comes from is a temporary gone after this
    // statement.
    const auto orders = boost::json::parse(ReadFile(folder + "/.ordered")).at("orders").as_array();
    ASSERT_EQ(orders.size(), 250u) << folder;
    for (const auto& e : orders) {
      const std::string name(e.at("file_name").as_string());
      // The number follows the "d", and stoi stops at the dot: d0.md gets 250, d7.md gets 243 and
      // d249.md, the last, gets 1.
      EXPECT_EQ(e.at("order").as_int64(), 250 - std::stoi(name.substr(1))) << folder << " " << name;
    }
  }
}

// A client that goes away while it sends an archive large enough to be spilled to
// disk: nothing is written, and the spilled part goes (checked at the end).
TEST_F(TransferTest, AnImportLeftHalfWayWritesNothing) {
  // 40 MiB in a plain tar, as a compressed one would shrink the repeated letter to a small body.
  const std::string archive =
      MakeArchive({{.name = "Attacks/big.md", .data = std::string(40u << 20, 'a')}}, "tar");
  const std::string body = importForm(archive, "", "");
  const auto before = LibraryFiles("static");
  // The last 1000 bytes are held back, and the form's closing boundary is among them, so the
  // server never sees a complete form.
  auto gone = server_->Fetch(
      "/v1/admin/import",
      mkbtest::FetchOptions{.method = "POST",
                            .headers = {admin_, "Content-Type: multipart/form-data; boundary=" +
                                                    std::string(kBoundary)},
                            .body = body,
                            .abandon_after = body.size() - 1000});
  EXPECT_NE(gone.error, "");
  // The server notices the lost client in its own time, so this waits up to 200 times 10 ms, about
  // two seconds. Running out does not fail here; TearDown checks the folder once the server has
  // stopped.
  for (int i = 0; i < 200 && !fs::is_empty(tmp_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(LibraryFiles("static"), before);
}

// An archive's ordering file keeps only the names the import put in its folder, each
// once, ranked 1, 2, ... in the archive's order; one left naming nothing leaves the
// folder the order the import gave it. The dry run plans the same.
TEST_F(TransferTest, AnArchivesOrderingFileKeepsOnlyWhatTheImportPutThere) {
  Put("static/Attacks/In/.ordered", R"({"orders":null})");
  const std::vector<Made> entries = {
      {.name = "a.md", .data = "# A\n"},
      {.name = "b.md", .data = "# B\n"},
      {.name = "d.md", .data = "# D\n"},
      {.name = "notes.txt", .data = "skipped"},
      {.name = "Sub/c.md", .data = "# C\n"},
      {.name = ".ordered",
       .data = R"({"orders":[{"file_name":"../../../x","order":1},)"
               R"({"file_name":"notes.txt","order":2},{"file_name":"b.md","order":3},)"
               R"({"file_name":"gone.md","order":4},{"file_name":"Sub","order":6},)"
               R"({"file_name":"a.md","order":6},{"file_name":"d.md","order":0},)"
               R"({"file_name":"b.md","order":9}]})"},
      {.name = "Sub/.ordered",
       .data = R"({"orders":[{"file_name":"../c.md","order":1},{"file_name":"x","order":2}]})"},
  };
  const std::string archive = MakeArchive(entries, "tar");
  // The dry run has to come first: after the real import the same documents would already be
  // there, and the plan would differ.
  for (const char* flags : {"dry", ""}) {
    auto o = import(archive, "Attacks/In", flags);
    ASSERT_EQ(o["code"].as_int64(), 0) << boost::json::serialize(o);
    const auto& plan = o["data"].as_object();
    EXPECT_EQ(Names(plan.at("orders")), std::vector<std::string>{"Attacks/In/.ordered"}) << flags;
    std::map<std::string, std::string> skipped;
    for (const auto& v : plan.at("skipped").as_array()) {
      skipped[std::string(v.at("path").as_string())] = v.at("why").as_string();
    }
    // A path that is missing reads as an empty string here and so fails the comparison.
    EXPECT_EQ(skipped["Attacks/In/Sub/.ordered"],
              "it names nothing the import put in the folder, which keeps the import's order")
        << flags;
  }
  // b.md goes from 3 to 1, Sub from 6 to 2 and a.md, tied with Sub at 6, to 3 as it is listed
  // later. d.md keeps its 0 and takes no rank. The outside path, the skipped notes.txt, the absent
  // gone.md and the second b.md are dropped.
  EXPECT_EQ(ReadFile("static/Attacks/In/.ordered"),
            R"({"orders":[{"file_name":"b.md","order":1},{"file_name":"Sub","order":2},)"
            R"({"file_name":"a.md","order":3},{"file_name":"d.md","order":0}]})");
  // "../c.md" does not count as c.md, so nothing in the archive's file matches and the import's
  // own rank stays.
  EXPECT_EQ(ReadFile("static/Attacks/In/Sub/.ordered"),
            R"({"orders":[{"file_name":"c.md","order":1}]})");
  // From static/Attacks/In, "../../../x" is x in the working directory; static/x is one level
  // short of that.
  EXPECT_FALSE(fs::exists("x"));
  EXPECT_FALSE(fs::exists("static/x"));
}

}  // namespace
