// What a start finds after a crash and mends: temporary files of cut writes removed,
// a corrupt search index made again, an index that catches up with what an import
// wrote before it was killed, a move cut short finished; and a search index that
// follows what is written on disk without the API.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "../support/tar_archive.h"
#include "server_process.h"
#include "startup_fixture.h"

namespace {

namespace fs = std::filesystem;

using mkbcli::Env;
using mkbcli::RawExchange;
using mkbcli::ReadFile;
using mkbcli::StartupTest;

// Hidden temporary files in the library, anywhere below it.
std::vector<fs::path> tempFiles(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") && name.find(".tmp-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

// A server killed in the middle of writing an upload leaves its temporary files; the
// next start removes them, and says so, but never one whose write is still going on.
TEST_F(StartupTest, KilledWritesLeaveNothingAfterTheNextStart) {
  const fs::path attacks = dir_ / "static" / "Attacks";
  // An upload large enough that its writes take a while; the server is killed as soon
  // as one of its temporary files shows up. Should the write finish in that instant,
  // the next attempt catches one.
  std::string doc;
  while (doc.size() < (24u << 20)) doc += "A line of *Markdown* with `code` in it.\n";
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"full_path\"\r\n\r\n"
      "Attacks\r\n--b\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"big.md\"\r\n\r\n" +
      doc + "\r\n--b--\r\n";
  size_t killed = 0;
  for (int attempt = 0; attempt < 3 && killed == 0; ++attempt) {
    ASSERT_TRUE(start(validEnv()));
    const std::string token = adminToken();
    ASSERT_FALSE(token.empty()) << out();
    const std::string request =
        "POST /v1/admin/upload HTTP/1.1\r\nHost: x\r\nAuthorization: " + token +
        "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    std::thread client([&] { RawExchange(port_, request); });
    bool caught = false;
    for (int i = 0; i < 60000 && !caught; ++i) {
      caught = !tempFiles(attacks).empty();
      if (!caught) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    stop();
    client.join();
    killed = tempFiles(attacks).size();
  }
  ASSERT_GE(killed, 1U) << "no write was caught in progress";

  // One more leftover deeper down, and one file of a write that is still going on: its
  // writer (this test, here) holds the lock.
  fs::create_directories(attacks / "sub");
  std::ofstream(attacks / "sub" / ".x.md.tmp-0123456789abcdef") << "half";
  const fs::path busy = attacks / ".busy.md.tmp-fedcba9876543210";
  std::ofstream(busy) << "in progress";
  const int busy_fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(busy_fd, 0);
  ASSERT_EQ(::flock(busy_fd, LOCK_EX), 0);

  ASSERT_TRUE(start(validEnv()));
  stop();
  ::close(busy_fd);
  EXPECT_EQ(tempFiles(dir_ / "static"), std::vector<fs::path>{busy});
  EXPECT_NE(out().find("Removed " + std::to_string(killed + 1) + " temporary files ("),
            std::string::npos)
      << out();
}

// The search index follows the library on disk: a corrupt index found at start-up is
// made again from the library and logged, and what an operator writes or removes on
// disk, without the API, is findable or gone within two seconds.
TEST_F(StartupTest, SearchFollowsTheLibraryOnDisk) {
  fs::create_directories(dir_ / "static" / "Attacks" / "Web");
  std::ofstream(dir_ / "static" / "Attacks" / "Web" / "kept.md") << "# Kept\n\nmarmalade\n";
  fs::create_directories(dir_ / "var" / "search");
  std::ofstream(dir_ / "var" / "search" / "iamglass") << "not an index";
  std::ofstream(dir_ / "var" / "search" / "postlist.glass") << "garbage";
  ASSERT_TRUE(start(validEnv()));
  const auto search = [&](const std::string& word) {
    const std::string request =
        "GET /v1/search?q=" + word + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    return RawExchange(port_, request.c_str());
  };
  // Polls until the answer for word does (not) name file, for at most `within`.
  const auto waitFor = [&](const std::string& word, const std::string& file, bool present,
                           std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::string reply;
    do {
      reply = search(word);
      if ((reply.find("\"file_name\":\"" + file + "\"") != std::string::npos) == present) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    ADD_FAILURE() << word << (present ? " not found" : " still found") << ": " << reply;
    return false;
  };
#ifdef MKB_SANITIZED
  constexpr std::chrono::milliseconds kFresh(6000);
#else
  constexpr std::chrono::milliseconds kFresh(2000);
#endif
  ASSERT_TRUE(waitFor("marmalade", "kept.md", true, std::chrono::milliseconds(10000)));
  EXPECT_NE(out().find("search index var/search cannot be opened"), std::string::npos) << out();

  const fs::path outside = dir_ / "static" / "Defenses" / "deep" / "outside.md";
  fs::create_directories(outside.parent_path());
  std::ofstream(outside) << "# Outside\n\n## Written on disk\n\nquinoa salad\n";
  EXPECT_TRUE(waitFor("quinoa", "outside.md", true, kFresh));
  fs::remove_all(outside.parent_path());
  EXPECT_TRUE(waitFor("quinoa", "outside.md", false, kFresh));
  EXPECT_TRUE(waitFor("marmalade", "kept.md", true, kFresh));
}

// A form's request: fields, then the file part.
std::string formRequest(const std::string& path, const std::string& token,
                        const std::vector<std::pair<std::string, std::string>>& fields,
                        const std::string& file_name, const std::string& file) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--b0undary\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
            "\r\n";
  }
  body += "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
          "\"\r\n\r\n" + file + "\r\n--b0undary--\r\n";
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + token +
         "\r\nContent-Type: multipart/form-data; boundary=b0undary\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Killed in the middle of an import, just after uploads whose index changes it had
// not yet committed, and started again with the client sending the import once more:
// once searches say the index caught up, every document on disk is found.
TEST_F(StartupTest, ARestartFindsEveryDocumentOnceTheIndexCaughtUp) {
  ASSERT_TRUE(start(validEnv()));
  std::string token = adminToken();
  ASSERT_FALSE(token.empty()) << out();
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    const std::string reply =
        RawExchange(port_, formRequest("/v1/admin/upload", token, {{"full_path", "Defenses"}},
                                       "up" + n + ".md", "# Up\n\nuploadx" + n + "\n"));
    ASSERT_NE(reply.find("\"code\":0,"), std::string::npos) << reply;
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 1200; ++i) {
    const std::string n = std::to_string(i);
    files.emplace_back("batch/i" + n + ".md", "# Imported\n\nimportedx" + n + "\n");
  }
  const auto importRequest = [&] {
    return formRequest("/v1/admin/import", token, {{"full_path", "Attacks"}}, "lib.tar",
                       mkbtest::TarOf(files));
  };
  std::thread importer(
      [&, request = importRequest()] { (void)RawExchange(port_, request, 60000); });
  // Killed once the import's first documents are in place.
  const auto writing = [batch = dir_ / "static" / "Attacks" / "batch"] {
    std::error_code ec;
    for (fs::directory_iterator it(batch, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".md") return true;
    }
    return false;
  };
  for (int i = 0; i < 2000 && !writing(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stop();
  importer.join();

  ASSERT_TRUE(start(validEnv()));
  token = adminToken();
  for (int i = 1200; i < 1500; ++i) {
    const std::string n = std::to_string(i);
    files.emplace_back("batch/i" + n + ".md", "# Imported\n\nimportedx" + n + "\n");
  }
  const std::string imported = RawExchange(port_, importRequest(), 60000);
  ASSERT_NE(imported.find("\"code\":0,"), std::string::npos) << imported.substr(0, 300);
  const auto search = [&](const std::string& word) {
    return RawExchange(
        port_, "GET /v1/search?q=" + word + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  };
  for (int i = 0; i < 3000 && search("anything").find("\"indexing\":false") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> unfound;
  size_t documents = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "static")) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.front() == '.' || !name.ends_with(".md")) continue;
    ++documents;
    const std::string text = ReadFile(e.path());
    const std::string word =
        text.substr(text.rfind("\n\n") + 2, text.size() - text.rfind("\n\n") - 3);
    if (search(word).find("\"file_name\":\"" + name + "\"") == std::string::npos) {
      unfound.push_back(e.path().lexically_relative(dir_ / "static").string());
    }
  }
  EXPECT_EQ(documents, 1505u);
  EXPECT_EQ(unfound.size(), 0u) << unfound.front() << " and " << unfound.size() - 1 << " more";
}

// A move cut short by a crash after any of its steps is finished at the next start:
// the document and its HTML are where they went, both folders' ranks as after the
// move, nothing lost or listed twice, and no journal left.
TEST_F(StartupTest, AMoveCutShortIsFinishedAtTheNextStart) {
  const fs::path from = dir_ / "static" / "Attacks" / "From";
  const fs::path into = dir_ / "static" / "Defenses" / "Into";
  const auto ordered = [](const fs::path& dir, const std::string& list) {
    std::ofstream(dir / ".ordered") << "{\"orders\":" << list << "}";
  };
  const auto rankList = [](const std::string& text) {
    // The stored form, compact: the entries in stored order.
    return text.substr(text.find('[') == std::string::npos ? 0 : text.find('['));
  };
  for (int step = 1; step <= 4; ++step) {
    SCOPED_TRACE("crash after step " + std::to_string(step));
    fs::remove_all(dir_ / "static");
    fs::remove_all(dir_ / "var");
    fs::create_directories(from);
    fs::create_directories(into);
    ordered(dir_ / "static" / "Attacks", R"([{"file_name":"From","order":1}])");
    ordered(dir_ / "static" / "Defenses", R"([{"file_name":"Into","order":1}])");
    ordered(from, R"([{"file_name":"first.md","order":1},{"file_name":"doc.md","order":2},)"
                  R"({"file_name":"third.md","order":3}])");
    ordered(into, R"([{"file_name":"x.md","order":1},{"file_name":"y.md","order":2}])");
    for (const char* n : {"first.md", "doc.md", "third.md"}) std::ofstream(from / n) << n;
    std::ofstream(from / "doc.md.html") << "<p>doc</p>";
    for (const char* n : {"x.md", "y.md"}) std::ofstream(into / n) << n;

    Env crashing = validEnv();
    crashing["MKB_TEST_MOVE_CRASH_AFTER"] = std::to_string(step);
    ASSERT_TRUE(start(crashing));
    const std::string token = adminToken();
    ASSERT_FALSE(token.empty()) << out();
    const std::string body =
        R"({"full_path":"Attacks/From","file_name":"doc.md","to_path":"Defenses/Into"})";
    const std::string request =
        "POST /v1/admin/move HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n" + body;
    RawExchange(port_, request);
    int wstatus = 0;
    pid_t ended = 0;
    for (int i = 0; i < 500 && ended == 0; ++i) {
      ended = ::waitpid(pid_, &wstatus, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(ended, pid_) << "the program did not stop at the crash point";
    pid_ = -1;
    ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 75);

    ASSERT_TRUE(start(validEnv()));
    stop();
    EXPECT_EQ(ReadFile(into / "doc.md"), "doc.md");
    EXPECT_EQ(ReadFile(into / "doc.md.html"), "<p>doc</p>");
    EXPECT_FALSE(fs::exists(from / "doc.md"));
    EXPECT_FALSE(fs::exists(from / "doc.md.html"));
    EXPECT_EQ(rankList(ReadFile(from / ".ordered")),
              R"([{"file_name":"first.md","order":1},{"file_name":"third.md","order":2}]})");
    EXPECT_EQ(rankList(ReadFile(into / ".ordered")),
              R"([{"file_name":"x.md","order":1},{"file_name":"y.md","order":3},)"
              R"({"file_name":"doc.md","order":2}]})");
    EXPECT_TRUE(fs::is_empty(dir_ / "var" / "journal"));
    EXPECT_NE(out().find("Finishing the move of Attacks/From/doc.md"), std::string::npos);
  }
}

}  // namespace
