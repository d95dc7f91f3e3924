// Renames and moves through the real server: documents with their HTML and folders
// with everything in them, ranks kept where they can be, and a clear refusal, with
// nothing changed, for every move that cannot be made.
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "harness.h"
#include "model/ordered_file.h"
#include "routes/routes.h"
#include "serverkit/testing/temp_work_dir.h"
#include "utils/flags/settings.h"

namespace {

namespace fs = std::filesystem;
using marrow::model::OrderedItem;
using Ranks = std::vector<OrderedItem>;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same here. Tests that need to know which it is call fs::exists as well.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Ranks orders(const std::string& dir) {
  auto decoded = marrow::model::DecodeOrderedFile(readFile(dir + "/.ordered"));
  return decoded && *decoded ? **decoded : Ranks{};
}

// Creates the folder and its parents first, so a call with an empty list also serves to make an
// empty folder. An existing .ordered is replaced whole, not added to.
void writeOrders(const std::string& dir, const Ranks& ranks) {
  fs::create_directories(dir);
  std::ofstream(dir + "/.ordered", std::ios::binary) << marrow::model::EncodeOrderedFile(ranks);
}

// The folder must exist already, because a stream that fails to open is not reported. The name
// goes into both contents, so a test can still tell after a move which document the bytes came
// from.
void writeDoc(const std::string& dir, const std::string& name) {
  std::ofstream(dir + "/" + name, std::ios::binary) << "# " << name << "\n";
  std::ofstream(dir + "/" + name + ".html", std::ios::binary) << "<h1>" << name << "</h1>\n";
}

class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkbtest::PrepareLibrary("move-test-salt-0123456789abcdef", "move-pass"));
    // The limit fits this tree exactly: Attacks/Web/Sub/Deep is four folders deep. Moving Sub to
    // Defenses/Into gives four again and passes, while moving it below Defenses/Into/L3 would put
    // Deep at five and is refused.
    marrow::utils::flags::DirDepth = 4;
    // Attacks/Web: a.md 1, Sub (a folder) 2, b.md 3, and loose.md unranked.
    // Defenses/Into: x.md 1, y.md 2.
    writeOrders("static/Attacks", {{"Web", 1}});
    writeOrders("static/Attacks/Web", {{"a.md", 1}, {"Sub", 2}, {"b.md", 3}});
    for (const char* n : {"a.md", "b.md", "loose.md"}) writeDoc("static/Attacks/Web", n);
    writeOrders("static/Attacks/Web/Sub", {{"inner.md", 1}});
    writeDoc("static/Attacks/Web/Sub", "inner.md");
    // An empty folder inside Sub makes Sub two levels high, which the depth case relies on, and
    // gives the folder-into-itself case a target below the folder being moved.
    writeOrders("static/Attacks/Web/Sub/Deep", {});
    writeOrders("static/Defenses", {{"Into", 1}});
    writeOrders("static/Defenses/Into", {{"x.md", 1}, {"y.md", 2}});
    for (const char* n : {"x.md", "y.md"}) writeDoc("static/Defenses/Into", n);
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes,
                                                    mkbtest::Transport::kHttp1);
    admin_ = mkbtest::AdminAuthorization();
  }
  // DirDepth is a global that outlives the fixture, so it is set back for tests that run later in
  // the same process.
  void TearDown() override { marrow::utils::flags::DirDepth = 10; }

  // Returns the parsed answer whether the move was made or refused. Both come with HTTP status
  // 200, so callers must look at the code field: 0 for success, another number for a refusal.
  boost::json::object move(const std::string& from, const std::string& name, const std::string& to,
                           const std::string& to_name = "") {
    boost::json::object body{{"full_path", from}, {"file_name", name}, {"to_path", to}};
    // Without a new name the field is left out of the request altogether, rather than sent empty.
    if (!to_name.empty()) body["to_name"] = to_name;
    auto r =
        server_->Post("/v1/admin/move", boost::json::serialize(body), "application/json", {admin_});
    EXPECT_EQ(r.status, 200) << r.body;
    return boost::json::parse(r.body).as_object();
  }

  // Declared before the server so that it is destroyed after it: members go in reverse order, and
  // the server must not outlive its working directory.
  serverkit::testing::TempWorkDir dir_;
  std::unique_ptr<mkbtest::TestServer> server_;
  std::string admin_;
};

int64_t code(const boost::json::object& r) { return r.at("code").as_int64(); }

TEST_F(MoveTest, ARenameKeepsItsPlaceAndItsHtml) {
  auto r = move("Attacks/Web", "b.md", "Attacks/Web", "c.md");
  ASSERT_EQ(code(r), 0) << r;
  EXPECT_EQ(r.at("data").as_object().at("rank").as_int64(), 3);
  EXPECT_EQ(orders("static/Attacks/Web"), (Ranks{{"a.md", 1}, {"Sub", 2}, {"c.md", 3}}));
  // The text still says b.md because a rename carries the bytes along and does not touch the
  // content.
  EXPECT_EQ(readFile("static/Attacks/Web/c.md"), "# b.md\n");
  EXPECT_EQ(readFile("static/Attacks/Web/c.md.html"), "<h1>b.md</h1>\n");
  EXPECT_FALSE(fs::exists("static/Attacks/Web/b.md"));
  EXPECT_FALSE(fs::exists("static/Attacks/Web/b.md.html"));
  // The journal must be gone once a move has been answered, whether it succeeded, as here, or was
  // refused, as in the test of refusals below.
  EXPECT_FALSE(fs::exists("var/move.journal"));
}

TEST_F(MoveTest, ADocumentTakesItsRankToAnotherFolder) {
  ASSERT_EQ(code(move("Attacks/Web", "a.md", "Defenses/Into")), 0);
  // The ranks behind the one that left close up: Sub goes from 2 to 1 and b.md from 3 to 2.
  EXPECT_EQ(orders("static/Attacks/Web"), (Ranks{{"Sub", 1}, {"b.md", 2}}));
  // a.md arrives with rank 1 and pushes x.md to 2 and y.md to 3. Its entry is still last in the
  // list, because the position in the file is not the rank, and this comparison checks both.
  EXPECT_EQ(orders("static/Defenses/Into"), (Ranks{{"x.md", 2}, {"y.md", 3}, {"a.md", 1}}));
  EXPECT_TRUE(fs::exists("static/Defenses/Into/a.md.html"));
  // Renamed on the way; an unranked one stays unranked.
  ASSERT_EQ(code(move("Attacks/Web", "b.md", "Defenses/Into", "b2.md")), 0);
  // b.md had moved up to rank 2 when a.md left, so it arrives at 2, not 3. a.md stays at 1, and
  // x.md and y.md shift to 3 and 4.
  EXPECT_EQ(orders("static/Defenses/Into"),
            (Ranks{{"x.md", 3}, {"y.md", 4}, {"a.md", 1}, {"b2.md", 2}}));
  ASSERT_EQ(code(move("Attacks/Web", "loose.md", "Defenses/Into")), 0);
  bool listed = false;
  for (const auto& e : orders("static/Defenses/Into")) listed |= e.FileName == "loose.md";
  EXPECT_FALSE(listed);
  EXPECT_TRUE(fs::exists("static/Defenses/Into/loose.md"));
}

TEST_F(MoveTest, AFolderMovesWithEverythingInIt) {
  auto r = move("Attacks/Web", "Sub", "Defenses/Into", "Moved");
  ASSERT_EQ(code(r), 0) << r;
  EXPECT_TRUE(r.at("data").as_object().at("folder").as_bool());
  EXPECT_EQ(readFile("static/Defenses/Into/Moved/inner.md"), "# inner.md\n");
  EXPECT_EQ(orders("static/Defenses/Into/Moved"), (Ranks{{"inner.md", 1}}));
  EXPECT_TRUE(fs::is_directory("static/Defenses/Into/Moved/Deep"));
  EXPECT_FALSE(fs::exists("static/Attacks/Web/Sub"));
  EXPECT_EQ(orders("static/Attacks/Web"), (Ranks{{"a.md", 1}, {"b.md", 2}}));
  // Folders are ranked like documents: Sub held 2, so Moved takes 2, x.md stays at 1 and y.md
  // shifts from 2 to 3.
  EXPECT_EQ(orders("static/Defenses/Into"), (Ranks{{"x.md", 1}, {"y.md", 3}, {"Moved", 2}}));
}

TEST_F(MoveTest, MovesThatCannotBeMadeChangeNothing) {
  // L3 is made on disk but not entered in the ranks of Into, so the check of those ranks at the
  // end still expects just x.md and y.md.
  writeOrders("static/Defenses/Into/L3", {});
  struct Case {
    const char* what;
    std::string from, name, to, to_name;
    // The code expected unless a case names another. The depth case does, and so has to spell out
    // an empty to_name to reach this field.
    int64_t code = 10001;
  };
  const std::vector<Case> cases = {
      {"onto an existing document", "Attacks/Web", "a.md", "Attacks/Web", "b.md"},
      {"onto an existing folder", "Attacks/Web", "a.md", "Attacks", "Web"},
      {"a folder into itself", "Attacks/Web", "Sub", "Attacks/Web/Sub/Deep"},
      {"a folder into itself, the same folder", "Attacks", "Web", "Attacks/Web"},
      {"past the depth limit", "Attacks/Web", "Sub", "Defenses/Into/L3", "", 10004},
      {"out of the library", "Attacks/Web", "a.md", "../elsewhere"},
      {"from out of the library", "../x", "a.md", "Defenses/Into"},
      {"a category", "", "Attacks", "Defenses/Into"},
      {"into the top", "Attacks/Web", "a.md", "Attacks/.."},
      {"a missing document", "Attacks/Web", "nope.md", "Defenses/Into"},
      {"into a missing folder", "Attacks/Web", "a.md", "Defenses/Nope"},
      {"a name with a slash", "Attacks/Web", "a.md", "Attacks/Web", "d/e.md"},
      {"a hidden name", "Attacks/Web", "a.md", "Attacks/Web", ".a.md"},
      {"a rendered page's name", "Attacks/Web", "a.md", "Attacks/Web", "a.html"},
      {"an HTML file", "Attacks/Web", "a.md.html", "Defenses/Into"},
  };
  // The cases share one tree with no reset in between, so a move wrongly made by one can also
  // upset those after it. The label tells which failed first, and the checks after the loop cover
  // the sum of them.
  for (const Case& c : cases) {
    auto r = move(c.from, c.name, c.to, c.to_name);
    EXPECT_EQ(code(r), c.code) << c.what << ": " << r;
    EXPECT_FALSE(r.at("error").as_string().empty()) << c.what;
  }
  EXPECT_EQ(orders("static/Attacks/Web"), (Ranks{{"a.md", 1}, {"Sub", 2}, {"b.md", 3}}));
  EXPECT_EQ(orders("static/Defenses/Into"), (Ranks{{"x.md", 1}, {"y.md", 2}}));
  for (const char* p : {"static/Attacks/Web/a.md", "static/Attacks/Web/a.md.html",
                        "static/Attacks/Web/b.md", "static/Attacks/Web/Sub/inner.md"}) {
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  EXPECT_FALSE(fs::exists("var/move.journal"));
}

}  // namespace

// Races of a move with a save, side by side many times: the locks make one wait for
// the other, so neither undoes what the other answered.
class MoveRaceTest : public MoveTest {
 protected:
  // Runs a and b at once (as near as two threads start together) and gives their
  // answers.
  static std::pair<boost::json::object, boost::json::object> race(
      const std::function<boost::json::object()>& a,
      const std::function<boost::json::object()>& b) {
    // Both threads count down and then wait, so neither request is sent before the second thread
    // is running. Otherwise the first could be finished before the other had started.
    std::latch start(2);
    boost::json::object ra, rb;
    std::thread ta([&] {
      start.arrive_and_wait();
      ra = a();
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      rb = b();
    });
    // Each thread writes its own result, and both are read after the joins, so the results need no
    // lock.
    ta.join();
    tb.join();
    return {ra, rb};
  }

  // Unlike move, this does not check the HTTP status; the caller judges the answer by its code.
  boost::json::object save(const std::string& folder, const std::string& name,
                           const std::string& text) {
    const boost::json::object body{
        {"full_path", folder}, {"file_name", name}, {"text", text}, {"version", ""}};
    auto r =
        server_->Post("/v1/admin/save", boost::json::serialize(body), "application/json", {admin_});
    return boost::json::parse(r.body).as_object();
  }

  static bool won(const boost::json::object& answer) { return answer.at("code").as_int64() == 0; }
};

// A save meant to create a document and a move onto the same name: never both.
TEST_F(MoveRaceTest, ACreatingSaveAndAMoveOntoItsNameNeverBothWin) {
  // Long enough that its conversion leaves the move time to land in between.
  std::string filler;
  while (filler.size() < (64u << 10)) filler += "\n\nA paragraph of *text* with `code`.";
  // The number in the names gives each round a fresh pair, so no round meets files left by an
  // earlier one. Many rounds are needed because the scheduler decides which side wins.
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    const std::string from = fmt::format("s{}.md", n), to = fmt::format("t{}.md", n);
    // The source is saved before the race and must succeed. Its text starts with "moved" and the
    // racing save's with "saved", so the content of the target tells who won.
    ASSERT_TRUE(won(save("Attacks/Web", from, "moved " + from)));
    const auto [saved, moved] =
        race([&] { return save("Attacks/Web", to, "saved " + to + filler); },
             [&] { return move("Attacks/Web", from, "", to); });
    ASSERT_FALSE(won(saved) && won(moved)) << "both answered success at " << i;
    // Two refusals are wrong as well: the target name is free at the start, so one side has to get
    // it.
    ASSERT_TRUE(won(saved) || won(moved)) << saved << moved;
    EXPECT_EQ(readFile("static/Attacks/Web/" + to),
              won(saved) ? "saved " + to + filler : "moved " + from);
    // If the save won, the refused move must have left its source in place; if the move won, the
    // source must be gone.
    EXPECT_EQ(fs::exists("static/Attacks/Web/" + from), won(saved));
  }
}

// A save into a folder while the folder moves: the document lands in the folder, and
// moves with it, ranked and with its HTML; or the save is refused and nothing of it is
// written anywhere.
TEST_F(MoveRaceTest, ASaveIntoAFolderBeingMovedLandsWithItOrIsRefusedWhole) {
  for (int i = 0; i < 30; ++i) {
    const std::string from = fmt::format("F{}", i), to = fmt::format("G{}", i);
    writeOrders("static/Defenses/" + from, {});
    // Rewriting the list drops the previous round's folder from the ranks, though it stays on
    // disk, and ranks the new one second.
    writeOrders("static/Defenses", {{"Into", 1}, {from, 2}});
    const auto [saved, moved] = race([&] { return save("Defenses/" + from, "new.md", "# New\n"); },
                                     [&] { return move("Defenses", from, "Defenses", to); });
    // The move has to succeed in either order, since a document saved into the folder is no reason
    // to refuse it.
    ASSERT_TRUE(won(moved)) << moved;
    // A save that comes after the move must not bring the old folder back by creating it again for
    // its document.
    EXPECT_FALSE(fs::exists("static/Defenses/" + from)) << i;
    const std::string landed = "static/Defenses/" + to + "/new.md";
    if (won(saved)) {
      EXPECT_EQ(readFile(landed), "# New\n") << i;
      EXPECT_TRUE(fs::exists(landed + ".html")) << i;
      // The folder started with an empty list, so its first document gets rank 1, and that list
      // must have travelled with the folder.
      EXPECT_EQ(orders("static/Defenses/" + to), (Ranks{{"new.md", 1}})) << i;
    } else {
      EXPECT_EQ(saved.at("code").as_int64(), 10001) << saved;
      EXPECT_FALSE(fs::exists(landed)) << i;
      EXPECT_FALSE(fs::exists(landed + ".html")) << i;
      EXPECT_EQ(orders("static/Defenses/" + to), Ranks{}) << i;
    }
  }
}
