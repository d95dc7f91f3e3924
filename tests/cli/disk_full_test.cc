// A full disk: the program on a small file system of its own, filled up to a few
// pages before each change. A change answered with an error leaves the library as it
// was, both files of every document included; one answered with success is there
// whole. Run as a user who may mount (root, or with CAP_SYS_ADMIN); elsewhere the test
// says why it is skipped.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "../support/tar_archive.h"
#include "library_checks.h"
#include "server_process.h"
#include "service/documents/editor.h"

namespace {

using namespace mkbcli;

// The result carries its own quotation marks and escapes, so callers paste it straight after a
// colon in a request body and add no quotes around it.
std::string jsonString(std::string_view s) {
  return boost::json::serialize(boost::json::value(boost::json::string(s)));
}

// A failure is a code other than 0, or a text in "error" (an import cut short says
// so in "stopped").
bool succeeded(const Reply& r) {
  // An absent "stopped" and an empty one both mean that nothing was cut short; only a "stopped"
  // with text in it turns an otherwise good reply into a failure.
  const bool stopped = r.body.find("\"stopped\":") != std::string::npos &&
                       r.body.find("\"stopped\":\"\"") == std::string::npos;
  // All the conditions must hold together, so a reply with status 0, meaning no answer came,
  // counts as failed too.
  return r.status == 200 && r.body.find("\"code\":0,") != std::string::npos &&
         r.body.find("\"error\":\"\"") != std::string::npos && !stopped;
}

// Whole paragraphs are added until the size is reached, so the result is at least kib KiB and runs
// over by less than one paragraph. text("a", 12) is a 5-byte heading and 241 paragraphs of 51
// bytes, 12296 in all, which just needs a fourth page where pages are 4 KiB.
std::string text(const std::string& what, size_t kib) {
  std::string t = "# " + what + "\n\n";
  while (t.size() < kib * 1024)
    t += "A paragraph of *text* about " + what + ", with `code` in it.\n\n";
  return t;
}

class DiskFullTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mkb-full-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The mount point has to exist before the mount, and the server is set up after it, so that
    // what it writes in its working directory lands on the small file system.
    fs::create_directories(work());
    // A mount namespace of this process's own, so the small file system is seen by it
    // and the program it starts, and goes with them.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", work().c_str(), "tmpfs", 0, "size=16m,mode=0755") != 0) {
      // Kept at once, before another call can change errno. A text here also tells TearDown that
      // there is no mount to undo.
      skipped_ = std::strerror(errno);
      GTEST_SKIP() << "cannot mount a small file system here (" << skipped_
                   << "); the full-disk test needs CAP_SYS_ADMIN";
    }
    server_ = std::make_unique<ServerProcess>(MKB_BINARY, work(), FreePort());
  }
  // Runs after a skip as well, when server_ is still null. The server goes first, then the mount
  // under it, and last the directory that held the mount point; MNT_DETACH lets the unmount go
  // through even if something still holds the file system.
  void TearDown() override {
    server_.reset();
    if (skipped_.empty()) ::umount2(work().c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path work() const { return dir_ / "work"; }
  fs::path lib() const { return work() / "static"; }

  Reply post(const std::string& path, const std::string& json) const {
    return Exchange(server_->Port(), "POST", path, json, {auth_, "Content-Type: application/json"});
  }
  Reply upload(const std::string& folder, const std::string& name, const std::string& body) const {
    Multipart form;
    form.Field("full_path", folder).File(name, body);
    return Exchange(server_->Port(), "POST", "/v1/admin/upload", form.Done(),
                    {auth_, form.ContentType()});
  }
  // version is the SourceVersion of the text being replaced, or empty for a document that is not
  // there yet.
  Reply save(const std::string& folder, const std::string& name, const std::string& body,
             const std::string& version) const {
    return post("/v1/admin/save", R"({"full_path":)" + jsonString(folder) + R"(,"file_name":)" +
                                      jsonString(name) + R"(,"text":)" + jsonString(body) +
                                      R"(,"version":)" + jsonString(version) + "}");
  }

  // Fills the file system until pages of it are left free.
  void fill(unsigned long pages) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(work().c_str(), &st), 0);
    // With 100 blocks free and pages at 3, the filler takes 97. The filler must not exist yet: the
    // range starts at offset 0, so blocks an old one already holds would not be taken again.
    const unsigned long free_pages = st.f_bavail;
    // Leaving here also keeps the unsigned subtraction below from wrapping round, and avoids a
    // length of 0, which fallocate rejects.
    if (free_pages <= pages) return;
    const int fd = ::open((work() / "filler").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    (void)::fallocate(fd, 0, 0, static_cast<off_t>((free_pages - pages) * st.f_bsize));
    ::close(fd);
  }
  // No filler is no error, which matters when fill returned early without making one.
  void unfill() { fs::remove(work() / "filler"); }

  fs::path dir_;
  std::string skipped_;
  std::unique_ptr<ServerProcess> server_;
  std::string auth_;
};

TEST_F(DiskFullTest, AFailedChangeLeavesEverythingAsItWasAndASucceededOneIsWhole) {
  ASSERT_TRUE(server_->Start(server_->DefaultEnv())) << server_->Out();
  auth_ = server_->AdminAuthorization();
  ASSERT_FALSE(auth_.empty());
  for (const char* folder : {"Attacks/F", "Defenses/G"}) {
    ASSERT_TRUE(
        succeeded(post("/v1/admin/mkdir", R"({"full_path":")" + std::string(folder) + "\"}")));
  }
  ASSERT_TRUE(succeeded(upload("Attacks/F", "a.md", text("a", 12))));

  // send gets the attempt's number k, which goes into names and texts so that no attempt collides
  // with an earlier one.
  struct Op {
    std::string what;
    std::function<Reply(int)> send;
    bool may_be_partial = false;  // an import cut short keeps what it had written
  };
  // Where the first document is now. The operations share it by reference, and a move updates it
  // only on success, so the next attempt finds the document either way.
  std::string a_at = "Attacks/F/a.md";
  const std::vector<Op> ops = {
      {"save of a changed document",
       [&](int k) {
         // Read afresh each time, because an earlier attempt may or may not have replaced the
         // text.
         const std::string now = ReadFile(lib() / a_at);
         const size_t slash = a_at.rfind('/');
         return save(a_at.substr(0, slash), a_at.substr(slash + 1), text(fmt::format("a{}", k), 12),
                     marrow::service::SourceVersion(now));
       }},
      {"save of a new document",
       [&](int k) { return save("Attacks/F", fmt::format("n{}.md", k), text("n", 12), ""); }},
      {"upload of a new document",
       [&](int k) { return upload("Defenses/G", fmt::format("u{}.md", k), text("u", 12)); }},
      {"upload over a document",
       [&](int k) {
         const size_t slash = a_at.rfind('/');
         return upload(a_at.substr(0, slash), a_at.substr(slash + 1),
                       text(fmt::format("b{}", k), 12));
       }},
      {"new folder with a missing parent",
       [&](int k) {
         // Both folders are new for every k, so one request has two levels to make.
         return post("/v1/admin/mkdir", fmt::format(R"({{"full_path":"Attacks/m{}/deep"}})", k));
       }},
      {"deletion of a document",
       [&](int k) {
         // The loop has already filled the disk, so room is made for the document that is to be
         // deleted.
         unfill();
         EXPECT_TRUE(succeeded(upload("Attacks/F", fmt::format("d{}.md", k), "# d\n")));
         return Reply{};  // sent below, once the disk is full again
       }},
      {"move of a document",
       [&](int k) {
         const size_t slash = a_at.rfind('/');
         // The target folder alternates with k: 68 aims at Defenses/G/a68.md, 69 at
         // Attacks/F/a69.md. If 68 fails while the document is in Attacks/F, 69 becomes a rename
         // within that folder.
         const std::string to = k % 2 == 0 ? "Defenses/G" : "Attacks/F";
         const Reply r =
             post("/v1/admin/move", R"({"full_path":)" + jsonString(a_at.substr(0, slash)) +
                                        R"(,"file_name":)" + jsonString(a_at.substr(slash + 1)) +
                                        R"(,"to_path":)" + jsonString(to) +
                                        fmt::format(R"(,"to_name":"a{}.md"}})", k));
         if (succeeded(r)) a_at = fmt::format("{}/a{}.md", to, k);
         return r;
       }},
      {"import of an archive",
       [&](int k) {
         std::vector<std::pair<std::string, std::string>> files;
         // Three documents of 6 KiB each, so room can run out between one and the next.
         for (int i = 0; i < 3; ++i) {
           files.emplace_back(fmt::format("i{}/x{}.md", k, i), text("imported", 6));
         }
         Multipart form;
         form.Field("full_path", "Defenses/G").File("a.tar", mkbtest::TarOf(files));
         return Exchange(server_->Port(), "POST", "/v1/admin/import", form.Done(),
                         {auth_, form.ContentType()});
       },
       true},
  };
  int k = 0;
  int failed = 0;
  for (const Op& op : ops) {
    for (const unsigned long pages : {0UL, 1UL, 2UL, 3UL, 4UL, 5UL, 6UL, 8UL, 10UL, 14UL, 20UL}) {
      SCOPED_TRACE(fmt::format("{} with {} pages free", op.what, pages));
      ++k;
      // Taken before the filler is written, though the filler lies outside the library and would
      // not show in it.
      const LibraryState before = ScanLibrary(lib());
      fill(pages);
      Reply r = op.send(k);
      // Chosen by its label, so this text must stay the same as the one in ops. The document to
      // delete was made inside send, hence a second scan as the state to compare with, and a
      // second fill.
      if (op.what == "deletion of a document") {
        const LibraryState ready = ScanLibrary(lib());
        fill(pages);
        r = post("/v1/admin/delete",
                 fmt::format(R"({{"full_path":"Attacks/F","file_name":"d{}.md"}})", k));
        unfill();
        const LibraryState after = ScanLibrary(lib());
        for (const std::string& p : after.problems) ADD_FAILURE() << p;
        failed += succeeded(r) ? 0 : 1;
        if (succeeded(r)) {
          EXPECT_FALSE(after.files.contains(fmt::format("Attacks/F/d{}.md", k)));
        } else {
          EXPECT_EQ(after.files, ready.files) << r.body;
        }
        // The comparison below would use before, which lacks the document made for this attempt,
        // and so would take a refused deletion for a change.
        continue;
      }
      unfill();
      ASSERT_NE(r.status, 0) << "no answer: the server is gone";
      failed += succeeded(r) ? 0 : 1;
      const LibraryState after = ScanLibrary(lib());
      for (const std::string& p : after.problems) ADD_FAILURE() << p << " after " << r.body;
      // A partial import is spared only the comparison; the scan's own problems were reported for
      // it above.
      if (!succeeded(r) && !op.may_be_partial) {
        EXPECT_EQ(after.files.size(), before.files.size()) << r.body;
        // EXPECT_TRUE keeps a mismatch from printing both collections whole.
        EXPECT_TRUE(after.files == before.files) << "an error changed the library: " << r.body;
      }
    }
  }
  std::cout << failed << " of " << k << " changes failed for want of room\n";
  // Eight operations at eleven levels make k 88, so at least 23 must have failed.
  EXPECT_GT(failed, k / 4) << "the disk was never full enough";
  // Everything works again once there is room, and nothing is left for a start to do.
  EXPECT_TRUE(succeeded(upload("Attacks/F", "after.md", text("after", 4))));
  server_->Kill();
  ASSERT_TRUE(server_->Start(server_->DefaultEnv())) << server_->Out();
  // auth_ is not renewed after this start, as only the disk is looked at from here on.
  const LibraryState restarted = ScanLibrary(lib());
  for (const std::string& p : restarted.problems) ADD_FAILURE() << p;
  if (fs::exists(work() / "var" / "journal")) {
    EXPECT_TRUE(fs::is_empty(work() / "var" / "journal"));
  }
  for (const auto& e : fs::directory_iterator(work() / "var")) {
    EXPECT_FALSE(e.path().filename().string().starts_with("history.broken"))
        << "a full disk is no damage to the history";
  }
}

}  // namespace
