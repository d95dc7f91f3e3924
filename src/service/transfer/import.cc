#include "service/transfer/import.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "model/base/codes.h"
#include "model/ordered_file.h"
#include "serverkit/json/writer.h"
#include "serverkit/log/log.h"
#include "service/documents/dir.h"
#include "service/documents/upload.h"
#include "service/history/history_record.h"
#include "service/library/paths.h"
#include "service/library/utf8_locale.h"
#include "service/search/search.h"
#include "service/transfer/zip_directory.h"
#include "utils/flags/settings.h"

namespace marrow::service {

namespace {

using serverkit::Fail;
using serverkit::Result;
using serverkit::Status;
namespace codes = model::base;

// Limits past which an archive is refused whole, before anything is written.
constexpr size_t kMaxEntries = 20000;
constexpr uint64_t kMaxTotalBytes = uint64_t{4} << 30;
// Unpacked bytes per archive byte read past which an archive is taken for a bomb,
// once it has unpacked more than the floor (Markdown packs some 5 to 10 times).
constexpr uint64_t kMaxRatio = 200;
constexpr uint64_t kRatioFloor = uint64_t{64} << 20;
// What a file system takes for a name, and for a path.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxPathBytes = 4096;
constexpr size_t kReadBlock = size_t{64} * 1024;
constexpr int64_t kTarBlock = 512;

serverkit::Error refused(std::string text) {
  return serverkit::Error(std::move(text), &codes::BindDataFailed);
}

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

serverkit::Error broken(archive* a) {
  const char* why = archive_error_string(a);
  return refused(
      fmt::format("the archive cannot be read: {}", why != nullptr ? why : "it is damaged"));
}

bool isFormat(archive* a, int format) {
  return (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == format;
}

int openSource(archive* a, const ImportRequest& r) {
  return r.path.empty() ? archive_read_open_memory(a, r.data.data(), r.data.size())
                        : archive_read_open_filename(a, r.path.c_str(), kReadBlock);
}

// A zip is read through its central directory (the archive is in memory or in a
// file, so it can seek): one cut short, which has none, is no zip to it.
Result<ArchivePtr> openArchive(const ImportRequest& r) {
  ArchivePtr a(archive_read_new());
  if (!a) return Fail("out of memory");
  archive_read_support_format_zip_seekable(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_xz(a.get());
  if (openSource(a.get(), r) != ARCHIVE_OK) return Fail(broken(a.get()));
  return a;
}

// What an archive unpacks to, against the limits, as it is read.
class Unpacked {
 public:
  Status Add(archive* a, uint64_t n) {
    total_ += n;
    if (total_ > kMaxTotalBytes) {
      return Fail(
          refused(fmt::format("the archive unpacks to more than {} bytes", kMaxTotalBytes)));
    }
    const auto read = static_cast<uint64_t>(archive_filter_bytes(a, -1));
    if (total_ > kRatioFloor && total_ > kMaxRatio * std::max<uint64_t>(read, 1)) {
      return Fail(refused(fmt::format(
          "the archive unpacks to more than {} times its size: taken for a compression bomb",
          kMaxRatio)));
    }
    return {};
  }

 private:
  uint64_t total_ = 0;
};

// A compressed archive is first read to the end of its stream, against the limits:
// the tar reader stops at the tar's own end, before an xz stream's index and footer or
// a gzip trailer, so a stream cut short there would pass, and the entries it skips
// would unpack unmetered.
Status checkStream(const ImportRequest& r) {
  ArchivePtr a(archive_read_new());
  if (!a) return Fail("out of memory");
  archive_read_support_format_raw(a.get());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_xz(a.get());
  // Not compressed, or not read at all: the archive's own reading tells.
  if (openSource(a.get(), r) != ARCHIVE_OK || archive_filter_count(a.get()) < 2) return {};
  archive_entry* e = nullptr;
  if (archive_read_next_header(a.get(), &e) != ARCHIVE_OK) return Fail(broken(a.get()));
  Unpacked unpacked;
  std::vector<char> buf(kReadBlock);
  for (;;) {
    const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
    if (n == 0) return {};
    if (n < 0) return Fail(broken(a.get()));
    if (auto st = unpacked.Add(a.get(), static_cast<uint64_t>(n)); !st) return st;
  }
}

// libarchive takes a tar that stops after an entry for a whole one (some writers leave
// out the end blocks), so a tar cut there would pass: the end needs one zero block.
Status checkTarEnd(archive* a) {
  if (!isFormat(a, ARCHIVE_FORMAT_TAR)) return {};
  if (archive_filter_bytes(a, 0) - archive_read_header_position(a) >= kTarBlock) return {};
  return Fail(
      refused("the archive cannot be read: the tar ends without its end blocks (cut short?)"));
}

// One entry as the plan keeps it: where it goes, relative to the content root.
enum class Kind { kFolder, kDocument, kOrder };
struct Planned {
  Kind kind;
  std::string path;    // the folder, document or ordering file
  std::string folder;  // its folder (the folder itself for kFolder)
  std::string name;    // the document's name
  std::optional<std::vector<model::OrderedItem>> orders = std::nullopt;  // an ordering file's
};

// The parts of an entry's name below the target, or why it is refused.
Result<std::vector<std::string>> nameParts(const char* utf8) {
  if (utf8 == nullptr) return Fail("the name is not valid UTF-8");
  const std::string_view name(utf8);
  if (name.empty()) return Fail("the name is empty");
  if (name.size() > kMaxPathBytes) return Fail("the name is longer than 4096 bytes");
  if (name.front() == '/') return Fail("the name is absolute");
  if (name.find('\\') != std::string_view::npos) return Fail("the name holds a backslash");
  std::vector<std::string> parts;
  for (size_t at = 0; at <= name.size();) {
    const size_t slash = std::min(name.find('/', at), name.size());
    const std::string_view part = name.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return Fail("the name leads out of the folder (\"..\")");
    if (part.size() > kMaxNameBytes) return Fail("a part of the name is longer than 255 bytes");
    parts.emplace_back(part);
  }
  if (parts.empty()) return Fail("the name is empty");
  return parts;
}

std::string joined(const std::string& target, const std::vector<std::string>& parts, size_t n) {
  std::string out = target;
  for (size_t i = 0; i < n; ++i) {
    if (!out.empty()) out.push_back('/');
    out += parts[i];
  }
  return out;
}

size_t depthOf(std::string_view folder) {
  return folder.empty() ? 0
                        : static_cast<size_t>(std::count(folder.begin(), folder.end(), '/')) + 1;
}

bool isCategory(std::string_view name) { return name == "Attacks" || name == "Defenses"; }

bool exists(const std::string& disk_path, bool dir) {
  struct stat st {};
  auto fd = ContentTree().Open(disk_path, O_RDONLY | O_NOFOLLOW | (dir ? O_DIRECTORY : 0));
  return fd && ::fstat(fd->Get(), &st) == 0 && (dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

// Where a document goes in the plan once written: added, or replaced. Null when the
// library holds it and it is not to be replaced; it is listed as skipped then.
std::vector<std::string>* destination(ImportPlan& plan, const Planned& p, bool replace) {
  if (!exists(markdownPath(p.folder, p.name), false)) return &plan.added;
  if (replace) return &plan.replaced;
  plan.skipped.push_back({p.path, "the library holds it already (replace=1 writes over it)"});
  return nullptr;
}

// Whether a library folder is missing, or holds nothing but hidden files.
bool emptyOrMissing(const std::string& folder) {
  auto fd = ContentTree().Open(dirPath(folder), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return true;
  auto names = serverkit::file::ListDir(fd->Get(), folder);
  if (!names) return false;
  return std::all_of(names->begin(), names->end(),
                     [](const std::string& n) { return n.front() == '.'; });
}

// The names the import puts in each folder: the documents it writes and the folders
// it makes, by the folder they are in.
using PutNames = std::map<std::string, std::set<std::string>>;

void notePut(PutNames& put, const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    put[""].insert(path);
  } else {
    put[path.substr(0, slash)].insert(path.substr(slash + 1));
  }
}

// An archive's ordering file of a folder goes to the folder only when the import made
// it or it held nothing before (a category emptied to take a whole library back), and
// only with the names the import put there, each once: other names (an entry skipped
// or refused, one the archive lacks, "../x") are no entries of the folder. The ranks
// are numbered again 1, 2, ... in the archive's order, so that no gap or tie is left
// for the moves to misread; rank 0 (no rank) stays. An ordering file left naming
// nothing is not applied: the folder keeps the order the import gave it. False, with
// the reason among the skipped, when it is not applied.
bool orderToApply(ImportPlan& plan, const Planned& p, bool open, const PutNames& put,
                  std::vector<model::OrderedItem>& out) {
  out.clear();
  if (!open) {
    plan.skipped.push_back({p.path, "the folder held entries before and keeps its own order"});
    return false;
  }
  const auto names = put.find(p.folder);
  if (p.orders && names != put.end()) {
    std::set<std::string_view> listed;
    for (const model::OrderedItem& item : *p.orders) {
      if (names->second.contains(item.FileName) && listed.insert(item.FileName).second) {
        out.push_back(item);
      }
    }
  }
  if (out.empty()) {
    plan.skipped.push_back(
        {p.path, "it names nothing the import put in the folder, which keeps the import's order"});
    return false;
  }
  std::vector<model::OrderedItem*> ranked;
  for (model::OrderedItem& item : out) {
    if (item.Order != 0) ranked.push_back(&item);
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto* a, const auto* b) { return a->Order < b->Order; });
  for (size_t i = 0; i < ranked.size(); ++i) ranked[i]->Order = static_cast<int64_t>(i) + 1;
  return true;
}

// The first pass: every entry read and checked, the plan made; an error when the
// archive as a whole cannot be taken.
class Planner {
 public:
  explicit Planner(const ImportRequest& r) : r_(r) {}

  Result<std::vector<Planned>> Run(ImportPlan& plan) {
    if (auto st = checkStream(r_); !st) return Fail(std::move(st.error()));
    // A zip's directory is checked before libarchive reads it, so that one cut short is
    // told as such; one behind other bytes (a self-extracting program) once libarchive
    // has found it.
    bool zip_checked = BeginsAsZip(r_.data, r_.path);
    if (zip_checked) {
      if (auto st = CheckZipDirectory(r_.data, r_.path, kMaxEntries); !st) {
        return Fail(std::move(st.error()));
      }
    }
    auto a = openArchive(r_);
    if (!a) return Fail(std::move(a.error()));
    archive_entry* e = nullptr;
    for (size_t n = 0;; ++n) {
      const int rc = archive_read_next_header(a->get(), &e);
      // The format is known once the first header is read.
      if (!zip_checked && isFormat(a->get(), ARCHIVE_FORMAT_ZIP)) {
        zip_checked = true;
        if (auto st = CheckZipDirectory(r_.data, r_.path, kMaxEntries); !st) {
          return Fail(std::move(st.error()));
        }
      }
      if (rc == ARCHIVE_EOF) {
        if (auto st = checkTarEnd(a->get()); !st) return Fail(std::move(st.error()));
        break;
      }
      if (rc < ARCHIVE_WARN) return Fail(broken(a->get()));
      if (n >= kMaxEntries) {
        return Fail(refused(fmt::format("the archive holds more than {} entries", kMaxEntries)));
      }
      if (auto st = entry(a->get(), e, plan); !st) return Fail(std::move(st.error()));
    }
    // Folders the documents need and the archive did not name.
    std::vector<Planned> out;
    for (const std::string& folder : folders_) out.push_back({Kind::kFolder, folder, folder, ""});
    for (Planned& p : files_) out.push_back(std::move(p));
    return out;
  }

 private:
  Status entry(archive* a, archive_entry* e, ImportPlan& plan) {
    const char* raw = archive_entry_pathname(e);
    const std::string shown = raw != nullptr ? raw : "?";
    auto parts = nameParts(archive_entry_pathname_utf8(e));
    if (!parts) return refuse(plan, shown, parts.error().Text());
    const std::string path = joined(r_.target, *parts, parts->size());
    const mode_t type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) != nullptr) return refuse(plan, path, "a hard link");
    if (type == AE_IFLNK) return refuse(plan, path, "a symbolic link");
    if (type != AE_IFDIR && type != AE_IFREG) return refuse(plan, path, "not a file or a folder");
    if (archive_entry_is_encrypted(e) != 0) return refuse(plan, path, "encrypted");
    const bool dir = type == AE_IFDIR;
    const size_t folder_parts = dir ? parts->size() : parts->size() - 1;
    // Hidden names are skipped, but for a folder's ordering file.
    for (size_t i = 0; i < parts->size(); ++i) {
      const bool ordering_file = !dir && i == folder_parts && (*parts)[i] == kOrderedFileName;
      if ((*parts)[i].front() == '.' && !ordering_file) return skip(plan, path, "a hidden name");
    }
    const std::string folder = joined(r_.target, *parts, folder_parts);
    if (r_.target.empty()) {
      if (folder_parts == 0)
        return refuse(plan, path, "the library's top holds only its categories");
      if (!isCategory((*parts)[0])) {
        return refuse(plan, path,
                      "the library's top holds only its categories, Attacks and Defenses");
      }
    }
    if (depthOf(folder) > utils::flags::DirDepth) {
      return refuse(plan, path, fmt::format("deeper than {} folders", utils::flags::DirDepth));
    }
    if (!seen_.insert(path).second) return refuse(plan, path, "a second entry of this name");
    if (dir) {
      addFolders(folder);
      return drain(a, path);
    }
    const std::string& name = parts->back();
    if (name == kOrderedFileName) {
      std::string text;
      if (auto st = drain(a, path, &text); !st) return st;
      auto decoded = model::DecodeOrderedFile(text);
      if (!decoded) return skip(plan, path, "not a valid ordering file: " + decoded.error().Text());
      addFolders(folder);
      files_.push_back({Kind::kOrder, path, folder, name, std::move(*decoded)});
      return {};
    }
    if (name.ends_with(".html"))
      return skip(plan, path, "a rendered page, made again from its source");
    if (!name.ends_with(".md")) return skip(plan, path, "not Markdown");
    if (static_cast<uint64_t>(archive_entry_size(e)) > utils::flags::UploadLimit) {
      return refuse(
          plan, path,
          fmt::format("larger than the {} bytes an upload takes", utils::flags::UploadLimit));
    }
    if (auto st = drain(a, path); !st) return st;
    addFolders(folder);
    files_.push_back({Kind::kDocument, path, folder, name});
    return {};
  }

  // Reads the entry's data (into text when given), counting it against the limits.
  Status drain(archive* a, const std::string& path, std::string* text = nullptr) {
    uint64_t size = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buf_.data(), buf_.size());
      if (n == 0) break;
      if (n < 0) return Fail(broken(a));
      size += static_cast<uint64_t>(n);
      if (size > utils::flags::UploadLimit) {
        return Fail(refused(fmt::format("{} unpacks to more than the {} bytes an upload takes",
                                        path, utils::flags::UploadLimit)));
      }
      if (auto st = unpacked_.Add(a, static_cast<uint64_t>(n)); !st) return st;
      if (text != nullptr) text->append(buf_.data(), static_cast<size_t>(n));
    }
    return {};
  }

  void addFolders(const std::string& folder) {
    // The target and its parents are there already; below it, each level is made.
    for (size_t at = r_.target.size(); at < folder.size();) {
      size_t slash = folder.find('/', at + 1);
      if (slash == std::string::npos) slash = folder.size();
      folders_.insert(folder.substr(0, slash));
      at = slash;
    }
  }

  static Status refuse(ImportPlan& plan, const std::string& path, std::string why) {
    plan.refused.push_back({path, std::move(why)});
    return {};
  }
  static Status skip(ImportPlan& plan, const std::string& path, std::string why) {
    plan.skipped.push_back({path, std::move(why)});
    return {};
  }

  const ImportRequest& r_;
  std::set<std::string> folders_;  // ordered: each before what it holds
  std::vector<Planned> files_;
  std::set<std::string> seen_;
  Unpacked unpacked_;
  std::vector<char> buf_ = std::vector<char>(kReadBlock);
};

// The second pass: the archive read again, and what the plan holds written.
class Writer {
 public:
  Writer(const ImportRequest& r, std::vector<Planned> planned) : r_(r) {
    for (Planned& p : planned) {
      if (p.kind == Kind::kFolder) {
        folders_.push_back(std::move(p));
      } else if (p.kind == Kind::kOrder) {
        orders_.push_back(std::move(p));
      } else {
        files_.emplace(p.path, std::move(p));
      }
    }
  }

  Status Run(ImportPlan& plan) {
    // Which folders take the archive's order is told by what they held before.
    for (const Planned& p : orders_) {
      if (emptyOrMissing(p.folder)) open_to_order_.insert(p.folder);
    }
    // Folders first, each before what it holds; a folder there already is left as it is.
    std::vector<std::string> missing;
    for (const Planned& f : folders_) {
      if (!exists(std::string(dirPath(f.path)), true)) missing.push_back(f.path);
    }
    if (auto st = CreateDirs(missing,
                             [&](const std::string& made) {
                               plan.folders.push_back(made);
                               notePut(put_, made);
                             });
        !st) {
      const size_t failed = plan.folders.size();  // the folders before it are made
      return stop(plan, failed < missing.size() ? missing[failed] : "", st.error());
    }
    auto a = openArchive(r_);
    if (!a) return stop(plan, "", a.error());
    archive_entry* e = nullptr;
    DocumentBatch documents;
    for (;;) {
      const int rc = archive_read_next_header(a->get(), &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return stop(plan, "", refused(archive_error_string(a->get())));
      auto parts = nameParts(archive_entry_pathname_utf8(e));
      if (!parts) continue;
      const auto it = files_.find(joined(r_.target, *parts, parts->size()));
      if (it == files_.end() || archive_entry_filetype(e) != AE_IFREG) continue;
      const Planned p = std::move(it->second);
      files_.erase(it);  // a second entry of the name was refused in the plan
      std::string text;
      la_ssize_t n = 0;
      while ((n = archive_read_data(a->get(), buf_.data(), buf_.size())) > 0) {
        text.append(buf_.data(), static_cast<size_t>(n));
      }
      if (n < 0) return stop(plan, p.path, broken(a->get()));
      std::vector<std::string>* lands = destination(plan, p, r_.replace);
      if (lands == nullptr) continue;
      auto done = [&plan, &put = put_, lands, path = p.path](const Status& st) {
        if (st) {
          lands->push_back(path);
          notePut(put, path);
        } else if (st.error().Code() == &codes::BindDataFailed) {
          plan.refused.push_back({path, st.error().Text()});
        } else {
          stop(plan, path, st.error());
        }
      };
      if (!documents.Add(p.folder, p.name, std::move(text), std::move(done))) return {};
    }
    if (!documents.Flush()) return {};
    std::vector<model::OrderedItem> applied;
    for (const Planned& p : orders_) {
      if (!orderToApply(plan, p, open_to_order_.contains(p.folder), put_, applied)) continue;
      auto ordered = model::LoadOrderedFile(ContentTree(), orderedPath(p.folder));
      if (!ordered) return stop(plan, p.path, ordered.error());
      ordered->Orders = std::move(applied);
      if (auto st = ordered->Save(); !st) return stop(plan, p.path, st.error());
      plan.orders.push_back(p.path);
    }
    plan.done = true;
    return {};
  }

 private:
  static Status stop(ImportPlan& plan, const std::string& path, const serverkit::Error& err) {
    plan.stopped = path.empty() ? err.Text() : path + ": " + err.Text();
    MKB_LOG_ERROR("import stopped: {}", plan.stopped);
    return {};
  }

  const ImportRequest& r_;
  std::vector<Planned> folders_;
  std::map<std::string, Planned> files_;  // documents
  std::vector<Planned> orders_;           // ordering files, in the archive's order
  std::set<std::string> open_to_order_;
  PutNames put_;
  std::vector<char> buf_ = std::vector<char>(kReadBlock);
};

void appendEntries(serverkit::json::Writer& w, std::string_view key,
                   const std::vector<ImportEntry>& list) {
  w.Key(key).BeginArray();
  for (const ImportEntry& e : list)
    w.BeginObject().Key("path").String(e.path).Key("why").String(e.why).EndObject();
  w.EndArray();
}

void appendNames(serverkit::json::Writer& w, std::string_view key,
                 const std::vector<std::string>& list) {
  w.Key(key).BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

Result<ImportPlan> Import(const ImportRequest& request) {
  ImportRequest r = request;
  r.target = CleanPath(r.target);
  if (r.target == ".") r.target.clear();
  if (!r.target.empty()) {
    auto dir = ConfineDir(r.target);
    if (!dir) return Fail(std::move(dir.error()));
    if (!exists(*dir, true)) return Fail(refused("folder " + r.target + " does not exist"));
  }
  const Utf8ThreadLocale utf8;
  ImportPlan plan;
  plan.dry_run = r.dry_run;
  auto planned = Planner(r).Run(plan);
  if (!planned) return Fail(std::move(planned.error()));
  if (r.dry_run) {
    PutNames put;
    for (const Planned& p : *planned) {
      if (p.kind == Kind::kFolder && !exists(dirPath(p.path), true)) {
        plan.folders.push_back(p.path);
        notePut(put, p.path);
      }
      if (p.kind == Kind::kDocument) {
        if (auto* lands = destination(plan, p, r.replace)) {
          lands->push_back(p.path);
          notePut(put, p.path);
        }
      }
    }
    std::vector<model::OrderedItem> applied;
    for (const Planned& p : *planned) {
      if (p.kind == Kind::kOrder && orderToApply(plan, p, emptyOrMissing(p.folder), put, applied)) {
        plan.orders.push_back(p.path);
      }
    }
    return plan;
  }
  const SearchPassHold hold;
  RecordBefore({r.target});
  (void)Writer(r, std::move(*planned)).Run(plan);
  (void)RecordAfter("import", {r.target});
  ::malloc_trim(0);
  return plan;
}

std::string ImportPlanJson(const ImportPlan& plan) {
  std::string out;
  serverkit::json::Writer w(out);
  w.BeginObject().Key("dry_run").Bool(plan.dry_run).Key("done").Bool(plan.done);
  appendNames(w, "folders", plan.folders);
  appendNames(w, "added", plan.added);
  appendNames(w, "replaced", plan.replaced);
  appendNames(w, "orders", plan.orders);
  appendEntries(w, "skipped", plan.skipped);
  appendEntries(w, "refused", plan.refused);
  w.Key("stopped").String(plan.stopped).EndObject();
  return out;
}

}  // namespace marrow::service
