// The export's and import's tests: the real server with a library in a temporary
// working directory, and archives made and read in memory with libarchive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "harness.h"
#include "routes/routes.h"
#include "serverkit/testing/temp_work_dir.h"
#include "service/library/utf8_locale.h"

namespace mkbtest {

namespace fs = std::filesystem;

// An archive made in memory, for the import: each entry a name, a kind and data.
struct Made {
  std::string name;
  mode_t type = AE_IFREG;  // AE_IFDIR, AE_IFLNK (data: the target), AE_IFIFO ...
  std::string data;
  bool hardlink = false;  // data: the name it links to
};

// passphrase: a zip whose entries are encrypted with it. "zip-store": a zip whose
// entries are stored as they are.
inline std::string MakeArchive(const std::vector<Made>& entries, std::string_view format = "tar",
                               const char* passphrase = nullptr) {
  const marrow::service::Utf8ThreadLocale utf8;
  std::string out;
  archive* a = archive_write_new();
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
    archive_write_set_format_pax_restricted(a);
    if (format == "tar.gz") archive_write_add_filter_gzip(a);
    if (format == "tar.xz") archive_write_add_filter_xz(a);
  }
  archive_write_set_bytes_in_last_block(a, 1);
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
    if (m.hardlink) {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_copy_hardlink(e, m.data.c_str());
    } else {
      archive_entry_set_filetype(e, m.type);
      if (m.type == AE_IFLNK) archive_entry_copy_symlink(e, m.data.c_str());
      if (m.type == AE_IFREG) archive_entry_set_size(e, static_cast<la_int64_t>(m.data.size()));
    }
    archive_write_header(a, e);
    if (m.type == AE_IFREG && !m.hardlink) archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void Put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mkbtest::PrepareLibrary("transfer-test-salt-0123456789abcdef", "transfer-pass"));
    // An archive past the form's memory part spills here, so none can hide elsewhere.
    tmp_ = (dir_.Path() / "tmp").string();
    fs::create_directory(tmp_);
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    setenv("TMPDIR", tmp_.c_str(), 1);
    server_ = std::make_unique<mkbtest::TestServer>(marrow::routes::getRoutes,
                                                    mkbtest::Transport::kHttp1);
    admin_ = mkbtest::AdminAuthorization();
  }
  void TearDown() override {
    server_.reset();
    EXPECT_TRUE(fs::is_empty(tmp_)) << "a temporary file survived";
    if (old_tmpdir_) {
      setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // The import's form with the archive as its file.
  static std::string importForm(const std::string& archive, const std::string& target,
                                std::string_view flags) {
    std::string body;
    auto field = [&](std::string_view name, std::string_view value) {
      body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" +
              std::string(name) + "\"\r\n\r\n" + std::string(value) + "\r\n";
    };
    field("full_path", target);
    if (flags.find("dry") != std::string_view::npos) field("dry_run", "1");
    if (flags.find("replace") != std::string_view::npos) field("replace", "1");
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
    auto r = server_->Post("/v1/admin/import", body,
                           "multipart/form-data; boundary=" + std::string(kBoundary), {admin_});
    EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
    return boost::json::parse(r.body).as_object();
  }

  static constexpr std::string_view kBoundary = "----import-test-boundary";

  serverkit::testing::TempWorkDir dir_;
  std::string tmp_;
  std::optional<std::string> old_tmpdir_;
  std::unique_ptr<mkbtest::TestServer> server_;
  std::string admin_;
};

inline std::vector<std::string> Names(const boost::json::value& list) {
  std::vector<std::string> out;
  for (const auto& v : list.as_array()) {
    out.emplace_back(v.is_string() ? v.as_string() : v.as_object().at("path").as_string());
  }
  return out;
}

// Every file below dir, by path, with its bytes (rendered pages and visit counts left out).
inline std::map<std::string, std::string> LibraryFiles(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.ends_with(".html") || name == ".pv") continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[fs::relative(e.path(), dir).string()].assign(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

}  // namespace mkbtest
