#include "service/transfer/export.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "model/base/codes.h"
#include "serverkit/file/unique_fd.h"
#include "serverkit/log/log.h"
#include "service/library/kind.h"
#include "service/library/paths.h"
#include "service/library/utf8_locale.h"
#include "service/library/walk.h"

namespace marrow::service {

namespace {

using serverkit::Fail;
using serverkit::Result;
using serverkit::Status;
using serverkit::file::UniqueFd;
using serverkit::http::BodyStream;

// Exports that may run at once; each holds a thread and about a megabyte.
constexpr size_t kMaxExports = 4;
// What waits to be sent, and the size of the archive's writes and of each read.
constexpr size_t kQueueBytes = size_t{1} << 20;
constexpr int kBlockBytes = 64 * 1024;
constexpr size_t kReadBytes = size_t{64} * 1024;
// Deeper than any library (its depth is limited far below); not walked further.
constexpr int kMaxWalkDepth = 64;

struct Format {
  std::string_view name;
  std::string_view content_type;
};
constexpr Format kFormats[] = {
    {"tar", "application/x-tar"},
    {"tar.gz", "application/gzip"},
    {"zip", "application/zip"},
};

struct ArchiveFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;
using EntryPtr = std::unique_ptr<archive_entry, EntryFree>;

// One export: the walk over the library, written into the archive, whose writes go to
// the body.
class Exporter {
 public:
  Exporter(std::shared_ptr<BodyStream> body, std::string_view format, bool html)
      : body_(std::move(body)), format_(format), html_(html) {}

  void Run() {
    const Utf8ThreadLocale utf8;
    if (!open()) return body_->Abort();
    // A root that cannot be opened gives no archive; one that cannot be listed gives
    // an archive of its report.
    if (auto root = ContentTree().Open(kContentRoot, O_RDONLY | O_DIRECTORY); !root) {
      MKB_LOG_ERROR("export: {}", root.error().Text());
      return body_->Abort();
    }
    const Status walked = WalkLibrary(
        "", [this](const WalkEntry& e) { return visit(e); },
        [this](const std::string& path, const serverkit::Error& err) {
          report.push_back(fmt::format("{}: {}", LibraryRelative(path),
                                       err.Errno() != 0 ? std::strerror(err.Errno()) : err.Text()));
          return true;
        });
    if (stopped_) return abandon();
    if (!walked) report.push_back(fmt::format(".: {}", walked.error().Text()));
    if (!report.empty()) {
      if (!writeReport()) return abandon();
    }
    if (archive_write_close(a_.get()) != ARCHIVE_OK) return abandon();
    body_->Finish();
  }

  std::vector<std::string> report;  // what was left out, and why

 private:
  static la_ssize_t onWrite(archive*, void* self, const void* data, size_t size) {
    auto* e = static_cast<Exporter*>(self);
    if (!e->body_->Write(std::string_view(static_cast<const char*>(data), size))) return -1;
    return static_cast<la_ssize_t>(size);
  }

  bool open() {
    a_.reset(archive_write_new());
    if (!a_) return false;
    int rc = ARCHIVE_OK;
    if (format_ == "zip") {
      rc = archive_write_set_format_zip(a_.get());
    } else {
      // pax keeps long and non-ASCII names whole; without extended headers where the
      // old form does.
      rc = archive_write_set_format_pax_restricted(a_.get());
      if (rc == ARCHIVE_OK && format_ == "tar.gz") rc = archive_write_add_filter_gzip(a_.get());
    }
    if (rc == ARCHIVE_OK) rc = archive_write_set_bytes_per_block(a_.get(), kBlockBytes);
    if (rc == ARCHIVE_OK) rc = archive_write_set_bytes_in_last_block(a_.get(), 1);
    if (rc == ARCHIVE_OK) {
      rc = archive_write_open2(a_.get(), this, nullptr, onWrite, nullptr, nullptr);
    }
    if (rc != ARCHIVE_OK) {
      MKB_LOG_ERROR("export: {}", archive_error_string(a_.get()));
      return false;
    }
    return true;
  }

  // A failure of the archive (or a client gone): the body is cut short.
  void abandon() {
    if (!body_->Cancelled()) MKB_LOG_ERROR("export: {}", archive_error_string(a_.get()));
    body_->Abort();
  }

  static EntryPtr newEntry(const std::string& path, const struct stat& st) {
    EntryPtr e(archive_entry_new());
    archive_entry_set_pathname_utf8(e.get(), path.c_str());
    archive_entry_set_mtime(e.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    return e;
  }

  // What the export holds of what the walk reaches: every folder (what lies deeper
  // than any library is not walked) and every source and ordering file, the rendered
  // pages with html; no link, and nothing hidden, which the walk never reaches.
  Visit visit(const WalkEntry& e) {
    if (body_->Cancelled()) return stop();
    if (S_ISDIR(e.st.st_mode)) {
      // A folder named as an ordering file is hidden as any other dot name.
      if (e.kind == EntryKind::kOrdering) return Visit::kSkip;
      EntryPtr entry = newEntry(std::string(e.rel) + "/", e.st);
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_perm(entry.get(), 0755);
      if (archive_write_header(a_.get(), entry.get()) != ARCHIVE_OK) return stop();
      const auto depth = std::count(e.rel.begin(), e.rel.end(), '/') + 1;
      return depth > kMaxWalkDepth ? Visit::kSkip : Visit::kGo;
    }
    const bool kept = e.kind != EntryKind::kPage || html_;
    if (S_ISREG(e.st.st_mode) && kept && !file(e.folder_fd, e.name, std::string(e.rel))) {
      return stop();
    }
    return Visit::kGo;
  }

  Visit stop() {
    stopped_ = true;
    return Visit::kStop;
  }

  bool file(int dir_fd, const std::string& name, const std::string& path) {
    const UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      report.push_back(
          path + (!fd && errno == ENOENT ? ": gone during the export" : ": could not be read"));
      return true;
    }
    EntryPtr e = newEntry(path, st);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), st.st_size);
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return false;
    // Exactly the size the header gave: a file that shrank meanwhile is filled with
    // zeros, one that grew is cut, and either is reported.
    const auto size = static_cast<uint64_t>(st.st_size);
    uint64_t done = 0;
    bool changed = false;
    while (done < size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadBytes, size - done));
      ssize_t n = ::pread(fd.Get(), buf_.data(), want, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        changed = true;
        std::fill_n(buf_.data(), want, '\0');
        n = static_cast<ssize_t>(want);
      }
      if (archive_write_data(a_.get(), buf_.data(), static_cast<size_t>(n)) < 0) return false;
      done += static_cast<uint64_t>(n);
    }
    struct stat after {};
    if (changed || (::fstat(fd.Get(), &after) == 0 && after.st_size != st.st_size)) {
      report.push_back(path + ": changed during the export; the archive holds " +
                       std::to_string(size) + " bytes of it");
    }
    return archive_write_finish_entry(a_.get()) == ARCHIVE_OK;
  }

  bool writeReport() {
    std::string text = "Left out of this export, or not as they were:\n";
    for (const std::string& line : report) text.append(line).push_back('\n');
    struct stat st {};
    st.st_mtim.tv_sec = std::time(nullptr);
    EntryPtr e = newEntry(std::string(kExportReportName), st);
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(text.size()));
    if (archive_write_header(a_.get(), e.get()) != ARCHIVE_OK) return false;
    if (archive_write_data(a_.get(), text.data(), text.size()) < 0) return false;
    return archive_write_finish_entry(a_.get()) == ARCHIVE_OK;
  }

  std::shared_ptr<BodyStream> body_;
  std::string format_;
  bool html_;
  bool stopped_ = false;  // the client went away or the archive failed
  ArchivePtr a_;
  std::vector<char> buf_ = std::vector<char>(kReadBytes);
};

// The export threads, joined when the process ends; their bodies are cancelled first,
// so none waits for a client that is gone.
class Exports {
 public:
  ~Exports() {
    std::list<Job> jobs;
    {
      const std::lock_guard lock(mu_);
      jobs.swap(jobs_);
    }
    for (Job& j : jobs) j.body->Cancel();
    for (Job& j : jobs) j.thread.join();
  }

  Result<bool> Start(const std::shared_ptr<BodyStream>& body, std::string_view format, bool html) {
    const std::lock_guard lock(mu_);
    reap();
    if (jobs_.size() >= kMaxExports) {
      return Fail(
          fmt::format("{} exports are under way; try again when one has ended", jobs_.size()));
    }
    Job& job = jobs_.emplace_back();
    job.body = body;
    job.thread = std::thread([&done = job.done, body, format = std::string(format), html] {
      Exporter e(body, format, html);
      e.Run();
      if (!e.report.empty()) {
        MKB_LOG_INFO("export: {} entries left out or changed", e.report.size());
      }
      done = true;
    });
    return true;
  }

 private:
  struct Job {
    std::shared_ptr<BodyStream> body;
    std::thread thread;
    std::atomic<bool> done{false};
  };

  // Joins the exports that have ended.
  void reap() {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->done) {
        it->thread.join();
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<Job> jobs_;  // a list: a running thread holds its job's flag
};

Exports& exports() {
  static Exports e;
  return e;
}

std::string today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

Result<ExportStarted> StartExport(std::string_view format, bool html) {
  const auto* f = std::find_if(std::begin(kFormats), std::end(kFormats),
                               [format](const Format& k) { return k.name == format; });
  if (f == std::end(kFormats)) {
    return Fail(fmt::format("format \"{}\" is not one of tar, tar.gz and zip", format),
                &model::base::BindDataFailed);
  }
  ExportStarted out{.body = std::make_shared<BodyStream>(kQueueBytes),
                    .file_name = fmt::format("library-{}.{}", today(), f->name),
                    .content_type = std::string(f->content_type)};
  if (auto started = exports().Start(out.body, f->name, html); !started) {
    return Fail(std::move(started.error()));
  }
  return out;
}

}  // namespace marrow::service
