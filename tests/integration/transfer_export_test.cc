// The whole library out as one archive, through the real server: every folder, source
// and ordering file (and on request the rendered pages) with their own times, nothing
// hidden and no link followed, in each format, read back with libarchive; and brought
// back into an emptied library whole.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "transfer_fixture.h"

namespace {

using namespace mkbtest;  // the transfer tests' fixture and helpers
namespace fs = std::filesystem;

struct Entry {
  bool dir = false;
  std::string data;
  int64_t mtime = 0;
};

// The entries of an archive in memory, by name; empty with a failure noted when it
// cannot be read whole.
std::map<std::string, Entry> readArchive(const std::string& bytes) {
  std::map<std::string, Entry> out;
  const marrow::service::Utf8ThreadLocale utf8;
  archive* a = archive_read_new();
  archive_read_support_format_all(a);
  archive_read_support_filter_all(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    ADD_FAILURE() << archive_error_string(a);
    archive_read_free(a);
    return out;
  }
  archive_entry* e = nullptr;
  int rc = ARCHIVE_OK;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    Entry entry;
    entry.dir = archive_entry_filetype(e) == AE_IFDIR;
    entry.mtime = archive_entry_mtime(e);
    char buf[8192];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) {
      entry.data.append(buf, static_cast<size_t>(n));
    }
    out[archive_entry_pathname_utf8(e)] = std::move(entry);
  }
  EXPECT_EQ(rc, ARCHIVE_EOF) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

// Each file as "name: size bytes, <its first bytes>", for short messages.
std::vector<std::string> summary(const std::map<std::string, std::string>& files) {
  std::vector<std::string> out;
  for (const auto& [name, data] : files) {
    out.push_back(
        name + ": " + std::to_string(data.size()) + " bytes, " + data.substr(0, 12) +
        (data.size() > 12 ? "... " + std::to_string(std::hash<std::string>{}(data)) : ""));
  }
  return out;
}

TEST_F(TransferTest, ExportHoldsTheLibraryAsItIs) {
  const std::string ordered = R"([{"name":"a.md","rank":1}])";
  Put("static/Attacks/a.md", "# A\n");
  Put("static/Attacks/a.md.html", "<h1>A</h1>");
  Put("static/Attacks/.ordered", ordered);
  Put("static/Attacks/.pv", "3");
  Put("static/Attacks/.a.md.tmp-0123456789abcdef", "half written");
  Put("static/Attacks/Sub/b.md", std::string(200000, 'b'));
  Put("static/Defenses/纵深防御.md", "# 纵深\n");
  Put("static/Defenses/.hidden/x.md", "hidden");
  fs::create_symlink("/etc/hostname", "static/Attacks/link.md");
  const timespec times[2] = {{.tv_sec = 1500000000, .tv_nsec = 0},
                             {.tv_sec = 1500000000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "static/Attacks/a.md", times, 0), 0);

  std::map<std::string, std::string> files = {
      {"Attacks/a.md", "# A\n"},
      {"Attacks/.ordered", ordered},
      {"Attacks/Sub/b.md", std::string(200000, 'b')},
      {"Defenses/纵深防御.md", "# 纵深\n"},
  };
  // The ordering file the server made for the other category at its start.
  std::ifstream defenses("static/Defenses/.ordered", std::ios::binary);
  ASSERT_TRUE(defenses);
  files["Defenses/.ordered"].assign(std::istreambuf_iterator<char>(defenses), {});
  for (const std::string format : {"tar", "tar.gz", "zip"}) {
    for (const bool html : {false, true}) {
      const std::string what = format + (html ? " with html" : "");
      auto r = server_->Fetch("/v1/admin/export?format=" + format + (html ? "&html=1" : ""),
                              {.headers = {admin_}});
      ASSERT_EQ(r.status, 200) << what << ": " << r.body.substr(0, 200);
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
      auto want = files;
      if (html) want["Attacks/a.md.html"] = "<h1>A</h1>";
      EXPECT_EQ(summary(got_files), summary(want)) << what;
      EXPECT_EQ(dirs, (std::vector<std::string>{"Attacks/", "Attacks/Sub/", "Defenses/"})) << what;
      if (entries.contains("Attacks/a.md")) {
        EXPECT_EQ(entries.at("Attacks/a.md").mtime, 1500000000) << what;
      }
    }
  }
}

// An entry is taken by what it is, not by its name alone: a folder named as a
// rendered page is a folder, held with what it holds; one named as an ordering file is
// hidden, as every dot name is; a link to a folder is neither held nor followed.
TEST_F(TransferTest, ExportTakesEachEntryByWhatItIs) {
  Put("static/Attacks/Pages.html/p.md", "# P\n");
  Put("static/Attacks/Pages.html/p.md.html", "<h1>P</h1>");
  Put("static/Attacks/Sub/.ordered/x.md", "# X\n");
  fs::create_directory_symlink("Pages.html", "static/Attacks/Shortcut");
  for (const bool html : {false, true}) {
    auto r = server_->Fetch(std::string("/v1/admin/export?format=tar") + (html ? "&html=1" : ""),
                            {.headers = {admin_}});
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
    std::vector<std::string> got;
    for (const auto& [name, e] : readArchive(r.body)) got.push_back(name);
    std::vector<std::string> want = {
        "Attacks/",     "Attacks/.ordered", "Attacks/Pages.html/", "Attacks/Pages.html/p.md",
        "Attacks/Sub/", "Defenses/",        "Defenses/.ordered"};
    if (html) want.insert(want.begin() + 4, "Attacks/Pages.html/p.md.html");
    EXPECT_EQ(got, want) << (html ? "with html" : "without html");
  }
}

TEST_F(TransferTest, ExportRefusesWhatItCannotDo) {
  auto bad = server_->Fetch("/v1/admin/export?format=rar", {.headers = {admin_}});
  auto o = boost::json::parse(bad.body).as_object();
  EXPECT_EQ(o["code"].as_int64(), 10001);
  EXPECT_NE(bad.body.find("format \\\"rar\\\" is not one of tar, tar.gz and zip"),
            std::string::npos)
      << bad.body;
  auto guest = server_->Fetch("/v1/admin/export?format=tar");
  EXPECT_NE(guest.status, 200);
  EXPECT_EQ(guest.Header("Content-Disposition"), "");
}

// An export brought back into an emptied library gives the same library: every source
// and ordering file byte for byte, so every name, rank and count.
TEST_F(TransferTest, AnExportImportedIntoAnEmptyLibraryIsTheLibrary) {
  Put("static/Attacks/Web/a.md", "# A\n\ntext\n");
  Put("static/Attacks/Web/b.md", "# B\n");
  Put("static/Attacks/Web/Deep/c.md", "# C\n");
  Put("static/Attacks/Web/.ordered",
      R"({"orders":[{"file_name":"b.md","order":1},{"file_name":"Deep","order":2},{"file_name":"a.md","order":3}]})");
  Put("static/Attacks/Web/Deep/.ordered", R"({"orders":[{"file_name":"c.md","order":1}]})");
  Put("static/Attacks/.ordered",
      R"({"orders":[{"file_name":"Web","order":1},{"file_name":"Net","order":2}]})");
  Put("static/Attacks/Net/.ordered", R"({"orders":null})");
  Put("static/Defenses/防御.md", "# 纵深\n");
  Put("static/Defenses/.ordered", R"({"orders":[{"file_name":"防御.md","order":1}]})");
  const auto before = LibraryFiles("static");
  for (const std::string format : {"tar.gz", "zip", "tar"}) {
    auto exported = server_->Fetch("/v1/admin/export?format=" + format, {.headers = {admin_}});
    ASSERT_EQ(exported.status, 200);
    for (const char* category : {"static/Attacks", "static/Defenses"}) {
      for (const auto& e : fs::directory_iterator(category)) {
        if (e.path().filename() != ".ordered") fs::remove_all(e.path());
      }
      Put(std::string(category) + "/.ordered", R"({"orders":null})");
    }
    auto o = import(exported.body, "");
    ASSERT_EQ(o["code"].as_int64(), 0) << boost::json::serialize(o);
    const auto& plan = o["data"].as_object();
    EXPECT_TRUE(plan.at("done").as_bool()) << boost::json::serialize(plan);
    EXPECT_EQ(Names(plan.at("refused")), std::vector<std::string>{}) << format;
    EXPECT_EQ(LibraryFiles("static"), before) << format;
    EXPECT_TRUE(fs::exists("static/Attacks/Web/Deep/c.md.html"));
  }
}

}  // namespace
