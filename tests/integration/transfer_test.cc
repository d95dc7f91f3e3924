// The whole library out as one archive, through the real server: every folder, source
// and ordering file (and on request the rendered pages) with their own times, nothing
// hidden and no link followed, in each format, read back with libarchive.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "harness.h"
#include "routes/routes.h"
#include "serverkit/testing/temp_work_dir.h"
#include "service/library/utf8_locale.h"

namespace {

namespace fs = std::filesystem;

// One archive entry as read back. The time is in whole seconds, and data stays empty for a folder.
struct Entry {
  bool dir = false;
  std::string data;
  int64_t mtime = 0;
};

// The entries of an archive in memory, by name; empty with a failure noted when it
// cannot be read whole.
std::map<std::string, Entry> readArchive(const std::string& bytes) {
  std::map<std::string, Entry> out;
  // Held until the function returns, because libarchive converts entry names by the thread's
  // locale and the library has names such as 纵深防御.md.
  const marrow::service::Utf8ThreadLocale utf8;
  archive* a = archive_read_new();
  // Every format and filter is allowed, so the one reader takes tar, tar.gz and zip and finds out
  // which it has from the bytes.
  archive_read_support_format_all(a);
  archive_read_support_filter_all(a);
  // libarchive reads straight from the caller's string here and keeps no copy, so bytes has to
  // outlive the reader.
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    ADD_FAILURE() << archive_error_string(a);
    archive_read_free(a);
    return out;
  }
  archive_entry* e = nullptr;
  int rc = ARCHIVE_OK;
  // Anything but ARCHIVE_OK ends the loop, a warning included. The check after it then tells a
  // proper end of the archive from a stop before it.
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    Entry entry;
    entry.dir = archive_entry_filetype(e) == AE_IFDIR;
    entry.mtime = archive_entry_mtime(e);
    char buf[8192];
    // The size is not asked for beforehand: archive_read_data gives 0 at the end of an entry and a
    // negative number on an error, and either one ends this loop.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) {
      entry.data.append(buf, static_cast<size_t>(n));
    }
    // The reader uses the same entry object again for the next header, so name, kind and time are
    // copied out now. A later entry of the same name would replace the earlier one in the map.
    out[archive_entry_pathname_utf8(e)] = std::move(entry);
  }
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

// Each file as "name: size bytes, <its first bytes>", for short messages.
std::vector<std::string> summary(const std::map<std::string, std::string>& files) {
  // The hash covers what the first 12 bytes cannot show. A file of 200000 times "b" becomes
  // "200000 bytes, bbbbbbbbbbbb... " and its hash, so two long files that differ only near the end
  // still compare unequal, without the whole text in the message.
  std::vector<std::string> out;
  for (const auto& [name, data] : files) {
    out.push_back(
        name + ": " + std::to_string(data.size()) + " bytes, " + data.substr(0, 12) +
        (data.size() > 12 ? "... " + std::to_string(std::hash<std::string>{}(data)) : ""));
  }
  return out;
}

// An archive made in memory, for the import: each entry a name, a kind and data.
struct Made {
  // The name goes into the archive exactly as given, so a test can use "../evil.md", an absolute
  // path or bytes that are not UTF-8.
  std::string name;
  // Left at its default for a hard link, which makeArchive writes as a regular file whatever
  // stands here.
  mode_t type = AE_IFREG;  // AE_IFDIR, AE_IFLNK (data: the target), AE_IFIFO ...
  std::string data;
  bool hardlink = false;  // data: the name it links to
};

// passphrase: a zip whose entries are encrypted with it. "zip-store": a zip whose
// entries are stored as they are.
std::string makeArchive(const std::vector<Made>& entries, std::string_view format = "tar",
                        const char* passphrase = nullptr) {
  // Names are converted by the thread's locale on writing too, so this has to be in place before
  // the first entry is made.
  const marrow::service::Utf8ThreadLocale utf8;
  std::string out;
  archive* a = archive_write_new();
  // The prefix test takes both "zip" and "zip-store". A passphrase counts only in this branch; the
  // tar formats ignore it.
  if (format.starts_with("zip")) {
    archive_write_set_format_zip(a);
    if (format == "zip-store") {
      EXPECT_EQ(archive_write_set_options(a, "zip:compression=store"), ARCHIVE_OK);
    }
    if (passphrase != nullptr) {
      EXPECT_EQ(archive_write_set_options(a, "zip:encryption=zipcrypt"), ARCHIVE_OK);
      EXPECT_EQ(archive_write_set_passphrase(a, passphrase), ARCHIVE_OK);
    }
  } else {
    // Restricted pax writes plain ustar headers and adds a pax header only where ustar cannot hold
    // a value. A short ASCII name and a whole-second time therefore cost one 512-byte header,
    // which the tests that cut a tar at fixed offsets count on.
    archive_write_set_format_pax_restricted(a);
    if (format == "tar.gz") archive_write_add_filter_gzip(a);
    if (format == "tar.xz") archive_write_add_filter_xz(a);
  }
  // With a callback as its output, libarchive would otherwise pad the last block to its full size.
  // Tests that cut 4 bytes off the end would then remove padding and leave the archive itself
  // whole.
  archive_write_set_bytes_in_last_block(a, 1);
  // The callback appends each block to out and returns the full size, which tells libarchive that
  // everything was taken. The string is reached by pointer, so it must stay in place until the
  // archive is closed.
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* to, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(to)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr, nullptr);
  for (const Made& m : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, 1600000000, 0);
    // A hard link is a regular file entry that carries the name of another one. It gets neither
    // size nor data, since its content is that of the entry it names.
    if (m.hardlink) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_copy_hardlink(e, m.data.c_str());
    } else {
      archive_entry_set_filetype(e, m.type);
      if (m.type == AE_IFLNK) archive_entry_copy_symlink(e, m.data.c_str());
      // The size belongs to the header, which a tar puts before the data, so it has to be known
      // before archive_write_header. A symbolic link's target travels in the entry itself and
      // needs no data.
      if (m.type == AE_IFREG) archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    }
    archive_write_header(a, e);
    if (m.type == AE_IFREG && !m.hardlink) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  // Closing writes what is still held back, such as a tar's end blocks or a zip's central
  // directory, through the callback. Only after it is out a complete archive.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// without throwing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the folders above the file as needed and replaces a file already there. The tests also use
// it to create a folder, by writing an ordering file into it.
void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets a library, a temporary folder and a running server of its own. The tests lay out
// files under "static" directly and then talk to the server over HTTP, so they see both what it
// answers and what it leaves on disk.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkbtest::PrepareLibrary("transfer-test-salt-0123456789abcdef", "transfer-pass"));
    // An archive past the form's memory part spills here, so none can hide elsewhere.
    tmp_ = (dir_.Path() / "tmp").string();
    fs::create_directory(tmp_);
    // The old value is copied into a string because the pointer from getenv need not survive the
    // setenv that follows.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    setenv("TMPDIR", tmp_.c_str(), 1);
    // Started last: the library must be prepared and TMPDIR must point to the new folder before
    // the server can use either. Changing the environment while server threads run would also race
    // with their reads of it.
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes,
                                                    mkbtest::Transport::kHttp1);
    admin_ = mkbtest::AdminAuthorization();
  }
  void TearDown() override {
    // The server goes first, so no request can still hold or create a temporary file when the
    // folder is checked, and none runs while the environment is changed back.
    server_.reset();
    EXPECT_TRUE(fs::is_empty(tmp_)) << "a temporary file survived";
    // An unset optional means that TMPDIR did not exist before the test. It is then removed,
    // because an empty value would not be the same as none.
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // The import's form with the archive as its file.
  static std::string importForm(const std::string& archive, const std::string& target,
                                std::string_view flags) {
    // The multipart body is put together by hand, which lets a test know its exact length and
    // break off sending at a chosen byte.
    std::string body;
    auto field = [&](std::string_view name, std::string_view value) {
      body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
              std::string(name) + "\"\r\n\r\n" + std::string(value) + "\r\n";
    };
    field("full_path", target);
    // The flags are looked for as substrings, so "dry replace" sets both. A flag that is not given
    // leaves its field out altogether.
    if (flags.find("dry") != std::string_view::npos) field("dry_run", "1");
    if (flags.find("replace") != std::string_view::npos) field("replace", "1");
    // Whatever its format, the archive is sent under the name lib.tar. The zip tests can pass only
    // if the format is recognised by the content.
    body += "--" + std::string(kBoundary) +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"lib.tar\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            archive + "\r\n--" + std::string(kBoundary) + "--\r\n";
    return body;
  }

  // POST /v1/admin/import with the archive as a form's file; the answer's object.
  boost::json::object import(const std::string& archive, const std::string& target,
                             std::string_view flags = "") {
    const std::string body = importForm(archive, target, flags);
    // A refused archive is also answered with status 200; the outcome is in the body's "code", 0
    // when it was taken and 10001 in the refusals tested here. Callers must look at the code, as
    // the status check alone proves nothing about the import.
    auto r = server_->Post("/v1/admin/import", body,
                           "multipart/form-data; boundary=" + std::string(kBoundary), {admin_});
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    return boost::json::parse(r.body).as_object();
  }

  // Must not occur inside any archive the tests send, or the form would end early.
  static constexpr std::string_view kBoundary = "----import-test-boundary";

  // Declared before the server, so it is destroyed after it: members go in reverse order.
  serverkit::testing::TempWorkDir dir_;
  std::string tmp_;
  std::optional<std::string> old_tmpdir_;
  std::unique_ptr<mkbtest::TestServer> server_;
  // A whole header line, name and value, ready to stand in a request's header list.
  std::string admin_;
};

// The plan's lists hold either plain paths or objects with a "path" and a reason. Both are reduced
// to paths in the order given, so a test can check order as well as content. An element of another
// shape throws and fails the test.
std::vector<std::string> names(const boost::json::value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) {
    out.emplace_back(v.is_string() ? v.as_string() : v.as_object().at("path").as_string());
  }
  return out;
}

// Every file below dir, by path, with its bytes (rendered pages and visit counts left out).
std::map<std::string, std::string> libraryFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Imports render pages, so counting them would make a library differ from its earlier snapshot
    // although its sources are the same. Ordering files do stay in, hidden name or not.
    if (!e.is_regular_file() || name.ends_with(".html") || name == ".pv") continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).string()].assign(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

// The library is laid out with things that belong in an export next to things that do not: a visit
// count, a half-written temporary file, a hidden folder and a symbolic link. Comparing the full
// set of names proves both that nothing is missing and that nothing extra came along.
TEST_F(TransferTest, ExportHoldsTheLibraryAsItIs) {
  const std::string ordered = R"([{"name":"a.md","rank":1}])";
  put("static/Attacks/a.md", "# A\n");
  put("static/Attacks/a.md.html", "<h1>A</h1>");
  put("static/Attacks/.ordered", ordered);
  put("static/Attacks/.pv", "3");
  put("static/Attacks/.a.md.tmp-0123456789abcdef", "half written");
  put("static/Attacks/Sub/b.md", std::string(200000, 'b'));
  put("static/Defenses/纵深防御.md", "# 纵深\n");
  put("static/Defenses/.hidden/x.md", "hidden");
  fs::create_symlink("/etc/hostname", "static/Attacks/link.md");
  // The first value is the access time, the second the modification time. An old time set by hand
  // can be told from the moment of the export, which a freshly written file's time could not.
  const timespec times[2] = {{.tv_sec = 1500000000, .tv_nsec = 0},
                             {.tv_sec = 1500000000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "static/Attacks/a.md", times, 0), 0);

  // The rendered page is left out here and added only for the rounds that ask for html.
  std::map<std::string, std::string> files = {
      {"Attacks/a.md", "# A\n"},
      {"Attacks/.ordered", ordered},
      {"Attacks/Sub/b.md", std::string(200000, 'b')},
      {"Defenses/纵深防御.md", "# 纵深\n"},
  };
  // The ordering file the server made for the other category at its start.
  std::ifstream defenses("static/Defenses/.ordered", std::ios::binary);
  // Its bytes are read from disk, so the test does not depend on how the server writes a fresh
  // ordering file.
  ASSERT_TRUE(defenses);
  files["Defenses/.ordered"].assign(std::istreambuf_iterator<char>(defenses), {});
  for (const std::string format : {"tar", "tar.gz", "zip"}) {
    for (const bool html : {false, true}) {
      const std::string what = format + (html ? " with html" : "");
      auto r = server_->Fetch("/v1/admin/export?format=" + format + (html ? "&html=1" : ""),
                              {.headers = {admin_}});
      ASSERT_EQ(r.status, 200) << what << ": " << r.body.substr(0, 200);
      // Only the beginning and the extension of the file name are fixed; what stands between them
      // is left open.
      EXPECT_EQ(r.Header("Content-Disposition").find("attachment; filename=\"library-"), 0u)
          << r.Header("Content-Disposition");
      EXPECT_TRUE(r.Header("Content-Disposition").ends_with("." + format + "\""));
      const auto entries = readArchive(r.body);
      std::map<std::string, std::string> got_files;
      std::vector<std::string> dirs;
      for (const auto& [name, e] : entries) {
        if (e.dir) {
          dirs.push_back(name);
        } else {
          got_files[name] = e.data;
        }
      }
      // Copied in each round, so the page added for html does not carry over into the next round
      // without it.
      auto want = files;
      if (html) want["Attacks/a.md.html"] = "<h1>A</h1>";
      EXPECT_EQ(summary(got_files), summary(want)) << what;
      // The folders come out of a sorted map, so this order says nothing about their order in the
      // archive. A folder's name ends in a slash, and .hidden must not be among them.
      EXPECT_EQ(dirs, (std::vector<std::string>{"Attacks/", "Attacks/Sub/", "Defenses/"})) << what;
      // The guard keeps at() from throwing when the file is missing, which the comparison of files
      // above has already reported.
      if (entries.contains("Attacks/a.md")) {
        EXPECT_EQ(entries.at("Attacks/a.md").mtime, 1500000000) << what;
      }
    }
  }
}

TEST_F(TransferTest, ExportRefusesWhatItCannotDo) {
  auto bad = server_->Fetch("/v1/admin/export?format=rar", {.headers = {admin_}});
  auto o = boost::json::parse(bad.body).as_object();
  EXPECT_EQ(o["code"].as_int64(), 10001);
  // The raw JSON text is searched, where the quotes around rar are still escaped, hence the
  // backslashes in the expected string.
  EXPECT_NE(bad.body.find("format \\\"rar\\\" is not one of tar, tar.gz and zip"),
            std::string::npos)
      << bad.body;
  // Without the admin's header the request must fail, and no attachment header may show that an
  // archive was begun.
  auto guest = server_->Fetch("/v1/admin/export?format=tar");
  EXPECT_NE(guest.status, 200);
  EXPECT_EQ(guest.Header("Content-Disposition"), "");
}

}  // namespace

namespace {

// An export brought back into an emptied library gives the same library: every source
// and ordering file byte for byte, so every name, rank and count.
TEST_F(TransferTest, AnExportImportedIntoAnEmptyLibraryIsTheLibrary) {
  put("static/Attacks/Web/a.md", "# A\n\ntext\n");
  put("static/Attacks/Web/b.md", "# B\n");
  put("static/Attacks/Web/Deep/c.md", "# C\n");
  // The ranks differ from alphabetical order and put a folder between two documents. An import
  // that made up its own order would not give these bytes back.
  put("static/Attacks/Web/.ordered",
      R"({"orders":[{"file_name":"b.md","order":1},{"file_name":"Deep","order":2},{"file_name":"a.md","order":3}]})");
  put("static/Attacks/Web/Deep/.ordered", R"({"orders":[{"file_name":"c.md","order":1}]})");
  put("static/Attacks/.ordered",
      R"({"orders":[{"file_name":"Web","order":1},{"file_name":"Net","order":2}]})");
  // A folder with no documents, only an ordering file. It must survive the round trip too.
  put("static/Attacks/Net/.ordered", R"({"orders":null})");
  put("static/Defenses/防御.md", "# 纵深\n");
  put("static/Defenses/.ordered", R"({"orders":[{"file_name":"防御.md","order":1}]})");
  const auto before = libraryFiles("static");
  // Each round exports what the import of the round before left behind, so the later formats also
  // test that an imported library can be exported again.
  for (const std::string format : {"tar.gz", "zip", "tar"}) {
    auto exported = server_->Fetch("/v1/admin/export?format=" + format, {.headers = {admin_}});
    ASSERT_EQ(exported.status, 200);
    for (const char* category : {"static/Attacks", "static/Defenses"}) {
      for (const auto& e : fs::directory_iterator(category)) {
        // The category folders stay, with their ordering files reset to name nothing, so the
        // import finds the categories there but none of their content.
        if (e.path().filename() != ".ordered") fs::remove_all(e.path());
      }
      put(std::string(category) + "/.ordered", R"({"orders":null})");
    }
    // With an empty target the names in the archive start at the category, just as the export
    // wrote them.
    auto o = import(exported.body, "");
    ASSERT_EQ(o["code"].as_int64(), 0) << boost::json::serialize(o);
    const auto& plan = o["data"].as_object();
    EXPECT_TRUE(plan.at("done").as_bool()) << boost::json::serialize(plan);
    EXPECT_EQ(names(plan.at("refused")), std::vector<std::string>{}) << format;
    EXPECT_EQ(libraryFiles("static"), before) << format;
    // Emptying the library removed every page below the categories, so this one was rendered by
    // the import. The comparison above leaves pages out and would not notice its absence.
    EXPECT_TRUE(fs::exists("static/Attacks/Web/Deep/c.md.html"));
  }
}

}  // namespace

namespace {

// What each unsafe or unwanted entry gets, while the good ones beside it go in.
TEST_F(TransferTest, ImportRefusesWhatIsNotSafeAndSkipsWhatIsNotMarkdown) {
  // The target folder has to exist before an import into it, and this creates it.
  put("static/Attacks/In/.ordered", R"({"orders":null})");
  // The order matters: good.md comes before the hard link to it and before the second entry of its
  // name. The long name has 256 + 3 = 259 bytes against a limit of 255, and deep.md lies 9 folders
  // below Attacks/In, which makes 11 against a limit of 10.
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
  auto o = import(makeArchive(entries), "Attacks/In");
  ASSERT_EQ(o["code"].as_int64(), 0) << boost::json::serialize(o);
  const auto& plan = o["data"].as_object();
  EXPECT_EQ(names(plan.at("added")),
            (std::vector<std::string>{"Attacks/In/good.md", "Attacks/In/Sub/also.md"}))
      << boost::json::serialize(plan);
  // List and path together form the key, so an entry reported in the wrong list shows up as not
  // listed.
  std::map<std::string, std::string> why;
  for (const char* list : {"refused", "skipped"}) {
    for (const auto& v : plan.at(list).as_array()) {
      why[std::string(list) + " " + std::string(v.at("path").as_string())] =
          v.at("why").as_string();
    }
  }
  // Names refused for their own form, such as "..", an absolute path or a part too long, are
  // reported as they stand in the archive. The others are reported as paths in the library, below
  // Attacks/In.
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
  for (const auto& [key, text] : want) {
    EXPECT_EQ(why.contains(key) ? why.at(key) : "(not listed)", text) << key;
  }
  EXPECT_TRUE(why.contains("skipped Attacks/In/.ordered")) << boost::json::serialize(plan);
  EXPECT_EQ(libraryFiles("static/Attacks/In").size(), 4u);  // two sources, two ordering files
  // The first entry of a name wins; the second, refused above, must not have written over it.
  EXPECT_EQ(readFile("static/Attacks/In/good.md"), "# Good\n");
  // An encrypted entry is refused; the archive's others go in.
  auto locked = import(makeArchive({{.name = "secret.md", .data = "# Secret\n"}}, "zip", "pass"),
                       "Attacks/In");
  const auto& locked_plan = locked["data"].as_object();
  ASSERT_EQ(locked_plan.at("refused").as_array().size(), 1u) << boost::json::serialize(locked);
  EXPECT_EQ(locked_plan.at("refused").as_array()[0].at("why").as_string(), "encrypted");
  EXPECT_FALSE(fs::exists("static/Attacks/In/secret.md"));
  // These are the places the names could have reached. From static/Attacks/In, both "../evil.md"
  // and "Sub/../../evil2.md" lead to static/Attacks; the others cover a path resolved from a
  // different folder.
  for (const char* outside : {"evil.md", "static/evil.md", "static/Attacks/evil.md",
                              "static/evil2.md", "static/Attacks/evil2.md", "abs.md"}) {
    EXPECT_FALSE(fs::exists(outside)) << outside;
  }
}

// One archive is sent four times: planned, planned with replace, imported, and imported with
// replace. It holds a document the library already has, a new one, and one in a folder that does
// not exist yet.
TEST_F(TransferTest, DryRunPlansAndReplaceWritesOver) {
  put("static/Attacks/had.md", "# Had\n");
  const std::string archive = makeArchive({{.name = "Attacks/had.md", .data = "# New\n"},
                                           {.name = "Attacks/new.md", .data = "# N\n"},
                                           {.name = "Defenses/Made/x.md", .data = "# X\n"}},
                                          "tar.xz");
  const auto before = libraryFiles("static");
  auto dry = import(archive, "", "dry");
  ASSERT_EQ(dry["code"].as_int64(), 0) << boost::json::serialize(dry);
  const auto& plan = dry["data"].as_object();
  EXPECT_TRUE(plan.at("dry_run").as_bool());
  EXPECT_FALSE(plan.at("done").as_bool());
  EXPECT_EQ(names(plan.at("added")),
            (std::vector<std::string>{"Attacks/new.md", "Defenses/Made/x.md"}));
  EXPECT_EQ(names(plan.at("skipped")), std::vector<std::string>{"Attacks/had.md"});
  // Only folders that would have to be made are listed, so Attacks, which is there, is not among
  // them.
  EXPECT_EQ(names(plan.at("folders")), std::vector<std::string>{"Defenses/Made"});
  EXPECT_EQ(libraryFiles("static"), before);
  // With replace the existing document moves from the skipped list to the replaced one, still only
  // as a plan.
  EXPECT_EQ(names(import(archive, "", "dry replace")["data"].at("replaced")),
            std::vector<std::string>{"Attacks/had.md"});

  auto done = import(archive, "");
  EXPECT_EQ(names(done["data"].at("skipped")), std::vector<std::string>{"Attacks/had.md"});
  EXPECT_EQ(readFile("static/Attacks/had.md"), "# Had\n");
  EXPECT_EQ(readFile("static/Defenses/Made/x.md"), "# X\n");
  auto replaced = import(archive, "", "replace");
  // All three are replaced this time, since the import just before created the two that were new.
  EXPECT_EQ(names(replaced["data"].at("replaced")),
            (std::vector<std::string>{"Attacks/had.md", "Attacks/new.md", "Defenses/Made/x.md"}));
  EXPECT_EQ(readFile("static/Attacks/had.md"), "# New\n");
}

// Archives that cannot be taken whole are refused whole: nothing is written.
TEST_F(TransferTest, BrokenArchivesAndBombsWriteNothing) {
  const std::string good = makeArchive({{.name = "Attacks/a.md", .data = "# A\n"},
                                        {.name = "Attacks/b.md", .data = std::string(100000, 'b')}},
                                       "tar.gz");
  // Three documents of 30 MiB of zeros each, 90 MiB in all, which gzip packs into a tiny fraction
  // of that.
  std::vector<Made> bomb;
  for (int i = 0; i < 3; ++i) {
    bomb.push_back(
        {.name = "Attacks/zeros" + std::to_string(i) + ".md", .data = std::string(30 << 20, '\0')});
  }
  // The corrupt case keeps the first and last 20 bytes and overwrites everything between, so the
  // length is unchanged and the beginning still looks like gzip.
  const struct {
    std::string what, archive, says;
  } cases[] = {
      {"not an archive", "just some text, no archive at all", "the archive cannot be read"},
      {"cut short", good.substr(0, good.size() / 2), "the archive cannot be read"},
      {"corrupt",
       good.substr(0, 20) + std::string(good.size() - 40, 'x') + good.substr(good.size() - 20),
       "the archive cannot be read"},
      {"a bomb", makeArchive(bomb, "tar.gz"), "taken for a compression bomb"},
      {"empty", "", "the archive cannot be read"},
  };
  const auto before = libraryFiles("static");
  for (const auto& c : cases) {
    auto o = import(c.archive, "");
    EXPECT_EQ(o["code"].as_int64(), 10001) << c.what << ": " << boost::json::serialize(o);
    EXPECT_NE(std::string(o["error"].as_string()).find(c.says), std::string::npos)
        << c.what << ": " << o["error"].as_string();
    EXPECT_EQ(libraryFiles("static"), before) << c.what;
  }
  // Here the archive is good and the target is at fault: one leads out of the library, the other
  // names a folder that is not there.
  auto outside = import(good, "../x");
  EXPECT_EQ(outside["code"].as_int64(), 10001);
  auto missing = import(good, "Attacks/Nowhere");
  EXPECT_NE(std::string(missing["error"].as_string()).find("does not exist"), std::string::npos);
}

// An archive of more documents than the import writes at once: every one lands whole,
// reported in the archive's order, and each folder ranks its documents as uploads
// one after another would (the last one first).
TEST_F(TransferTest, ImportsPastOneBatchLandAndRankEveryDocument) {
  // Three folders of 250 documents make 750. Each text holds its own path, so a document written
  // under the wrong name would be noticed.
  std::vector<Made> entries;
  std::vector<std::string> want;
  for (int f = 0; f < 3; ++f) {
    for (int d = 0; d < 250; ++d) {
      const std::string name = "Attacks/F" + std::to_string(f) + "/d" + std::to_string(d) + ".md";
      entries.push_back({.name = name, .data = "# " + name + "\n"});
      want.push_back(name);
    }
  }
  auto o = import(makeArchive(entries, "tar"), "");
  ASSERT_EQ(o["code"].as_int64(), 0) << boost::json::serialize(o).substr(0, 300);
  EXPECT_TRUE(o["data"].at("done").as_bool());
  EXPECT_EQ(names(o["data"].at("added")), want);
  for (int f = 0; f < 3; ++f) {
    const std::string folder = "static/Attacks/F" + std::to_string(f);
    EXPECT_EQ(readFile(folder + "/d7.md"), "# Attacks/F" + std::to_string(f) + "/d7.md\n");
    EXPECT_TRUE(fs::exists(folder + "/d249.md.html"));
    const auto orders = boost::json::parse(readFile(folder + "/.ordered")).at("orders").as_array();
    ASSERT_EQ(orders.size(), 250u) << folder;
    for (const auto& e : orders) {
      const std::string name(e.at("file_name").as_string());
      // "d7.md" without its first letter is read as 7, as stoi stops at the dot, so its rank must
      // be 250 - 7 = 243. The last one sent, d249, gets rank 1 and d0 gets 250.
      EXPECT_EQ(e.at("order").as_int64(), 250 - std::stoi(name.substr(1))) << folder << " " << name;
    }
  }
}

// A client that goes away while it sends an archive large enough to be spilled to
// disk: nothing is written, and the spilled part goes (checked at the end).
TEST_F(TransferTest, AnImportLeftHalfWayWritesNothing) {
  // 40 MiB of one document, so the spilled file is already there when the client leaves.
  const std::string archive =
      makeArchive({{.name = "Attacks/big.md", .data = std::string(40u << 20, 'a')}}, "tar");
  const std::string body = importForm(archive, "", "");
  const auto before = libraryFiles("static");
  // The closing boundary takes far fewer than 1000 bytes, so sending stops inside the archive,
  // close to its end. By then the server has received nearly all of it, and still must not import
  // it.
  auto gone = server_->Fetch(
      "/v1/admin/import",
      mkbtest::FetchOptions{.method = "POST",
                            .headers = {admin_, "Content-Type: multipart/form-data; boundary=" +
                                                    std::string(kBoundary)},
                            .body = body,
                            .abandon_after = body.size() - 1000});
  EXPECT_NE(gone.error, "");
  // The server notices the broken connection in its own time, so it gets up to 200 waits of 10 ms,
  // about 2 seconds, to clean up. Running out of time is not a failure here; the check in TearDown
  // decides.
  for (int i = 0; i < 200 && !fs::is_empty(tmp_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(libraryFiles("static"), before);
}

}  // namespace

namespace {

// Where the central directory record of name begins in a zip.
size_t centralRecord(const std::string& zip, const std::string& name) {
  // A central directory record begins with this signature and 46 fixed bytes, with the entry's
  // name right after them.
  const std::string sig("PK\x01\x02", 4);
  constexpr size_t kFixed = 46;
  // The signature may also turn up by chance in an entry's data, so a hit counts only when the
  // name follows at its place. The name is compared as a prefix, which is enough for names ending
  // in .md that no other entry's name begins with.
  for (size_t at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 1)) {
    if (zip.compare(at + kFixed, name.size(), name) == 0) return at;
  }
  ADD_FAILURE() << "no central directory record of " << name;
  return 0;
}

// A damaged archive is refused whole, on the dry run too, and nothing is written: the
// entries before the damage are no more taken than those after it. Each goes to a
// folder of its own, so that what one case lets through does not hide another.
TEST_F(TransferTest, DamagedArchivesAreRefusedWholeOnTheDryRunToo) {
  const std::vector<Made> entries = {{.name = "a.md", .data = "# A\n"},
                                     {.name = "b.md", .data = std::string(5000, 'b')},
                                     {.name = "c.md", .data = "# C\n"}};
  const std::string zip = makeArchive(entries, "zip");
  // The first record of the directory, and so the offset where the entries end and the directory
  // begins.
  const size_t directory = zip.find(std::string("PK\x01\x02", 4));
  const size_t b_record = centralRecord(zip, "b.md");
  std::string renamed = zip;  // the directory calls b.md x.md
  // Only the directory's copy of the name changes. The header in front of the data still says
  // b.md, and that contradiction is what the import has to find.
  renamed[b_record + 46] = 'x';
  std::string other_crc = zip;
  // The checksum stands at offset 16 of the record. Flipping one bit makes it wrong while the data
  // and its own header stay right.
  other_crc[b_record + 16] = static_cast<char>(other_crc[b_record + 16] ^ 1);
  std::string other_size = zip;
  // The uncompressed size stands at offset 24, lowest byte first. Flipping its lowest bit turns
  // 5000 into 5001.
  other_size[b_record + 24] = static_cast<char>(other_size[b_record + 24] ^ 1);

  // A tar's entries of 512-byte blocks: the first ends at 1024, the second's data
  // runs from 1536.
  const std::string tar = makeArchive(entries, "tar");
  const std::string tar_gz = makeArchive(entries, "tar.gz");
  // A tar of 128 KiB, a whole number of the xz reader's buffers: its reading reaches
  // the tar's end before the stream's index and footer.
  const std::string tar_xz =
      makeArchive({{.name = "b.md", .data = std::string(128 * 1024 - 512 - 1024, 'b')}}, "tar.xz");
  // The last two cases lose only the final 4 bytes of the compressed stream, while the tar inside
  // is still complete. They are caught only if the reader goes on to the end of the stream after
  // the tar has ended.
  const struct {
    std::string what, archive, says;
  } cases[] = {
      {"a zip cut at its central directory", zip.substr(0, directory),
       "the archive cannot be read: the zip has no central directory at its end (cut short?)"},
      {"a zip cut in its central directory", zip.substr(0, b_record + 10),
       "the archive cannot be read: the zip has no central directory at its end (cut short?)"},
      {"a zip whose directory names an entry otherwise", renamed,
       "the archive cannot be read: entry x.md of the zip disagrees with its central "
       "directory (its name)"},
      {"a zip whose directory gives another checksum", other_crc,
       "entry b.md of the zip disagrees with its central directory (its checksum)"},
      {"a zip whose directory gives another size", other_size,
       "entry b.md of the zip disagrees with its central directory (its size)"},
      {"a tar cut after an entry", tar.substr(0, 1024),
       "the archive cannot be read: the tar ends without its end blocks (cut short?)"},
      {"a tar cut in an entry", tar.substr(0, 1536 + 100), "the archive cannot be read"},
      {"a tar.gz without the end of its trailer", tar_gz.substr(0, tar_gz.size() - 4),
       "the archive cannot be read"},
      {"a tar.xz without the end of its footer", tar_xz.substr(0, tar_xz.size() - 4),
       "the archive cannot be read"},
  };
  put("static/Attacks/Whole/.ordered", R"({"orders":null})");
  // The undamaged archives have to pass first. Otherwise the refusals below could come from the
  // way the archives are made and not from the damage.
  for (const std::string* whole : {&zip, &tar_xz}) {
    auto o = import(*whole, "Attacks/Whole", "dry");
    EXPECT_EQ(o["code"].as_int64(), 0) << boost::json::serialize(o);
  }
  int n = 0;
  for (const auto& c : cases) {
    const std::string folder = "Attacks/Case" + std::to_string(++n);
    put("static/" + folder + "/.ordered", R"({"orders":null})");
    // Taken after the case's own ordering file is written, so that file does not count as a
    // change.
    const auto before = libraryFiles("static");
    // The dry run goes first, and the snapshot is compared after both, so a write by either one is
    // caught.
    for (const char* flags : {"dry", ""}) {
      auto o = import(c.archive, folder, flags);
      EXPECT_EQ(o["code"].as_int64(), 10001)
          << c.what << " " << flags << ": " << boost::json::serialize(o).substr(0, 300);
      EXPECT_NE(std::string(o["error"].as_string()).find(c.says), std::string::npos)
          << c.what << ": " << o["error"].as_string();
    }
    // Compared as a plain condition, so a failure prints the short message and not the content of
    // every file.
    EXPECT_TRUE(libraryFiles("static") == before) << c.what << ": something was written";
  }
}

// An archive past the form's memory part is read from the file it spilled to, where a
// zip's central directory is found as in memory.
TEST_F(TransferTest, ALargeZipIsReadThroughItsDirectoryFromItsFile) {
  // A fixed seed gives the same filler on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  std::string filler(34u << 20, '\0');
  // Filled 8 bytes at a time; 34 MiB divides evenly by 8, so no zeros are left at the end.
  for (size_t i = 0; i + 8 <= filler.size(); i += 8) {
    const uint64_t v = random();
    std::memcpy(filler.data() + i, &v, sizeof v);
  }
  // Stored without compression, the filler keeps the zip above 34 MiB. Its .bin name makes it an
  // entry that is not Markdown, so it adds size and never counts as a document.
  const std::string zip = makeArchive({{.name = "Attacks/Big/a.md", .data = "# A\n"},
                                       {.name = "Attacks/Big/filler.bin", .data = filler},
                                       {.name = "Attacks/Big/z.md", .data = "# Z\n"}},
                                      "zip-store");
  const auto before = libraryFiles("static");
  // Cut in its directory, after the records of its first two entries.
  auto cut = import(zip.substr(0, centralRecord(zip, "Attacks/Big/z.md")), "");
  EXPECT_EQ(cut["code"].as_int64(), 10001) << boost::json::serialize(cut).substr(0, 300);
  EXPECT_NE(boost::json::serialize(cut).find("the zip has no central directory at its end"),
            std::string::npos);
  EXPECT_TRUE(libraryFiles("static") == before) << "something was written";
  // The same zip uncut goes in, which shows that the refusal above came from the cut. z.md lies
  // behind the filler, so reading it back proves that the far end of the file was reached.
  auto whole = import(zip, "");
  ASSERT_EQ(whole["code"].as_int64(), 0) << boost::json::serialize(whole).substr(0, 300);
  EXPECT_EQ(names(whole["data"].at("added")),
            (std::vector<std::string>{"Attacks/Big/a.md", "Attacks/Big/z.md"}));
  EXPECT_EQ(readFile("static/Attacks/Big/z.md"), "# Z\n");
}

// An archive's ordering file keeps only the names the import put in its folder, each
// once, ranked 1, 2, ... in the archive's order; one left naming nothing leaves the
// folder the order the import gave it. The dry run plans the same.
TEST_F(TransferTest, AnArchivesOrderingFileKeepsOnlyWhatTheImportPutThere) {
  put("static/Attacks/In/.ordered", R"({"orders":null})");
  // The ordering file names a path outside the folder, a skipped file, a document that is not
  // there, b.md twice, and Sub and a.md with the same rank. Sub's own ordering file has no usable
  // name at all.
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
  const std::string archive = makeArchive(entries, "tar");
  for (const char* flags : {"dry", ""}) {
    auto o = import(archive, "Attacks/In", flags);
    ASSERT_EQ(o["code"].as_int64(), 0) << boost::json::serialize(o);
    const auto& plan = o["data"].as_object();
    // Only the folder whose ordering file still names something is listed; Sub's appears among the
    // skipped ones with its reason.
    EXPECT_EQ(names(plan.at("orders")), std::vector<std::string>{"Attacks/In/.ordered"}) << flags;
    std::map<std::string, std::string> skipped;
    for (const auto& v : plan.at("skipped").as_array()) {
      skipped[std::string(v.at("path").as_string())] = v.at("why").as_string();
    }
    EXPECT_EQ(skipped["Attacks/In/Sub/.ordered"],
              "it names nothing the import put in the folder, which keeps the import's order")
        << flags;
  }
  // Once the unusable names and the second b.md are gone, ranks 3, 6 and 6 become 1, 2 and 3, and
  // Sub stays before a.md as listed. The 0 of d.md is kept and takes no place in the count.
  EXPECT_EQ(readFile("static/Attacks/In/.ordered"),
            R"({"orders":[{"file_name":"b.md","order":1},{"file_name":"Sub","order":2},)"
            R"({"file_name":"a.md","order":3},{"file_name":"d.md","order":0}]})");
  // Neither "../c.md" nor "x" is a name in Sub, so what stands here is the rank the import itself
  // gave c.md.
  EXPECT_EQ(readFile("static/Attacks/In/Sub/.ordered"),
            R"({"orders":[{"file_name":"c.md","order":1}]})");
  // From static/Attacks/In, "../../../x" leads to the working directory itself. The name must not
  // have led to a file there or one level below.
  EXPECT_FALSE(fs::exists("x"));
  EXPECT_FALSE(fs::exists("static/x"));
}

}  // namespace
