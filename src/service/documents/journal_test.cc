#include "service/documents/journal.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/ordered_file.h"
#include "serverkit/testing/temp_work_dir.h"
#include "service/documents/editor.h"
#include "service/markdown/convert.h"
#include "utils/files.h"

namespace marrow::service {
namespace {

namespace fs = std::filesystem;
using Ranks = std::vector<model::OrderedItem>;

std::string readFile(const fs::path& p) {
  auto text = utils::ReadFile(p.string());
  return text ? *text : "<missing>";
}

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void writeRanks(const std::string& dir, const Ranks& ranks) {
  write(fs::path(dir) / ".ordered", model::EncodeOrderedFile(ranks));
}

Ranks ranks(const std::string& dir) {
  auto decoded = model::DecodeOrderedFile(readFile(fs::path(dir) / ".ordered"));
  return decoded && *decoded ? **decoded : Ranks{};
}

// A note as a change leaves it before its first step.
void note(std::string_view text) { ASSERT_TRUE(JournalNote::Write(text)); }

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { writeRanks("static/Attacks", {{"old.md", 1}}); }
  serverkit::testing::TempWorkDir dir_;
};

// One document of a store's note: its name in Attacks, the text it was to have, the
// staged HTML's file and that HTML's digest.
std::string noted(const std::string& name, const std::string& text, const std::string& temp,
                  const std::string& html) {
  return R"({"folder":"Attacks","name":")" + name + R"(","version":")" + SourceVersion(text) +
         R"(","html_temp":")" + temp + R"(","html_version":")" + SourceVersion(html) +
         R"(","top":true})";
}

// Documents of one store cut short at different steps: one whose source went in gets
// its staged HTML, one whose staged HTML went in already keeps it, one whose staged
// HTML is gone (and the HTML there is older) gets its source converted, one whose
// source never went in stays as it was; those that went in are ranked once, as the
// store would have ranked them, and the note goes.
TEST_F(JournalTest, AStoreIsFinishedForWhatWentInAndLeftAloneForTheRest) {
  const std::string in_html = "<h1>staged</h1>\n", placed_html = "<h1>placed</h1>\n";
  write("static/Attacks/in.md", "# In\n");
  write("static/Attacks/.in.md.html.tmp-0123456789abcdef", in_html);
  write("static/Attacks/placed.md", "# Placed\n");
  write("static/Attacks/placed.md.html", placed_html);
  write("static/Attacks/late.md", "# Late\n");
  write("static/Attacks/late.md.html", "<h1>Before</h1>\n");
  write("static/Attacks/old.md", "# Old\n");
  write("static/Attacks/old.md.html", "<h1>Old</h1>\n");
  const std::string docs =
      noted("in.md", "# In\n", ".in.md.html.tmp-0123456789abcdef", in_html) + "," +
      noted("placed.md", "# Placed\n", ".placed.md.html.tmp-0000000000000001", placed_html) + "," +
      noted("late.md", "# Late\n", ".late.md.html.tmp-0000000000000002", "<h1>swept</h1>") + "," +
      noted("old.md", "# New\n", ".old.md.html.tmp-0000000000000003", "");
  note(R"({"op":"store","docs":[)" + docs + "]}");

  const std::vector<std::string> touched = RecoverChanges();
  EXPECT_EQ(readFile("static/Attacks/in.md.html"), in_html);
  EXPECT_EQ(readFile("static/Attacks/placed.md.html"), placed_html);
  EXPECT_EQ(readFile("static/Attacks/late.md.html"), *markdown::ConvertMarkdown("# Late\n"));
  EXPECT_EQ(readFile("static/Attacks/old.md"), "# Old\n");
  EXPECT_EQ(readFile("static/Attacks/old.md.html"), "<h1>Old</h1>\n");
  EXPECT_EQ(ranks("static/Attacks"),
            (Ranks{{"old.md", 4}, {"in.md", 3}, {"placed.md", 2}, {"late.md", 1}}));
  EXPECT_EQ(touched, (std::vector<std::string>{"Attacks/.ordered", "Attacks/in.md",
                                               "Attacks/late.md", "Attacks/placed.md"}));
  EXPECT_TRUE(fs::is_empty(kJournalDir));

  // Ranks written before the crash are not written again.
  note(R"({"op":"store","docs":[)" + docs + "]}");
  RecoverChanges();
  EXPECT_EQ(ranks("static/Attacks"),
            (Ranks{{"old.md", 4}, {"in.md", 3}, {"placed.md", 2}, {"late.md", 1}}));
}

// A deletion whose source went is finished: its HTML and its rank go too. One whose
// source is still there had not begun.
TEST_F(JournalTest, ADeletionIsFinishedOnceItsSourceWent) {
  writeRanks("static/Attacks", {{"gone.md", 1}, {"kept.md", 2}});
  write("static/Attacks/gone.md.html", "<p>gone</p>");
  write("static/Attacks/kept.md", "# Kept\n");
  write("static/Attacks/kept.md.html", "<h1>Kept</h1>\n");
  note(R"({"op":"delete","folder":"Attacks","name":"gone.md","whole_folder":false})");
  note(R"({"op":"delete","folder":"Attacks","name":"kept.md","whole_folder":false})");
  RecoverChanges();
  EXPECT_FALSE(fs::exists("static/Attacks/gone.md.html"));
  EXPECT_TRUE(fs::exists("static/Attacks/kept.md.html"));
  EXPECT_EQ(ranks("static/Attacks"), (Ranks{{"kept.md", 1}}));
  EXPECT_TRUE(fs::is_empty(kJournalDir));
}

// New folders being made are taken out again, with their rank, whatever step they
// reached; a note cut short while it was written names no change and goes.
TEST_F(JournalTest, NewFoldersCutShortAreTakenOutAndATornNoteIsDropped) {
  writeRanks("static/Attacks", {{"new", 1}, {"old.md", 2}});
  writeRanks("static/Attacks/new", {{"deep", 1}});
  fs::create_directories("static/Attacks/new/deep");
  note(R"({"op":"mkdir","made":["Attacks/new","Attacks/new/deep"]})");
  write(fs::path(kJournalDir) / "99999999999999999999-0000000000000000.json", R"({"op":"sto)");
  RecoverChanges();
  EXPECT_FALSE(fs::exists("static/Attacks/new"));
  EXPECT_EQ(ranks("static/Attacks"), (Ranks{{"old.md", 1}}));
  EXPECT_TRUE(fs::is_empty(kJournalDir));
}

}  // namespace
}  // namespace marrow::service
