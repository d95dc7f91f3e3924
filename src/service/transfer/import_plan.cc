#include "service/transfer/import_plan.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "serverkit/file/file.h"
#include "service/library/kind.h"
#include "service/library/paths.h"
#include "service/transfer/import_archive.h"
#include "service/transfer/zip_directory.h"
#include "utils/flags/settings.h"

namespace marrow::service {

namespace {

using serverkit::Fail;
using serverkit::Result;
using serverkit::Status;

// What a file system takes for a name, and for a path.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxPathBytes = 4096;

size_t depthOf(std::string_view folder) {
  return folder.empty() ? 0
                        : static_cast<size_t>(std::count(folder.begin(), folder.end(), '/')) + 1;
}

bool isCategory(std::string_view name) { return name == "Attacks" || name == "Defenses"; }

// The first pass: every entry read and checked, the plan made; an error when the
// archive as a whole cannot be taken.
class Planner {
 public:
  explicit Planner(const ImportRequest& r) : r_(r) {}

  Result<std::vector<Planned>> Run(ImportPlan& plan) {
    if (auto st = CheckCompressedStream(r_); !st) return Fail(std::move(st.error()));
    // A zip's directory is checked before libarchive reads it, so that one cut short is
    // told as such; one behind other bytes (a self-extracting program) once libarchive
    // has found it.
    bool zip_checked = BeginsAsZip(r_.data, r_.path);
    if (zip_checked) {
      if (auto st = CheckZipDirectory(r_.data, r_.path, kImportMaxEntries); !st) {
        return Fail(std::move(st.error()));
      }
    }
    auto a = OpenImportArchive(r_);
    if (!a) return Fail(std::move(a.error()));
    archive_entry* e = nullptr;
    for (size_t n = 0;; ++n) {
      const int rc = archive_read_next_header(a->get(), &e);
      // The format is known once the first header is read.
      if (!zip_checked && IsArchiveFormat(a->get(), ARCHIVE_FORMAT_ZIP)) {
        zip_checked = true;
        if (auto st = CheckZipDirectory(r_.data, r_.path, kImportMaxEntries); !st) {
          return Fail(std::move(st.error()));
        }
      }
      if (rc == ARCHIVE_EOF) {
        if (auto st = CheckTarEnd(a->get()); !st) return Fail(std::move(st.error()));
        break;
      }
      if (rc < ARCHIVE_WARN) return Fail(ArchiveBroken(a->get()));
      if (n >= kImportMaxEntries) {
        return Fail(ImportRefusal(
            fmt::format("the archive holds more than {} entries", kImportMaxEntries)));
      }
      if (auto st = entry(a->get(), e, plan); !st) return Fail(std::move(st.error()));
    }
    // Folders the documents need and the archive did not name.
    std::vector<Planned> out;
    for (const std::string& folder : folders_)
      out.push_back({PlannedKind::kFolder, folder, folder, ""});
    for (Planned& p : files_) out.push_back(std::move(p));
    return out;
  }

 private:
  Status entry(archive* a, archive_entry* e, ImportPlan& plan) {
    const char* raw = archive_entry_pathname(e);
    const std::string shown = raw != nullptr ? raw : "?";
    auto parts = ImportNameParts(archive_entry_pathname_utf8(e));
    if (!parts) return refuse(plan, shown, parts.error().Text());
    const std::string path = ImportPath(r_.target, *parts, parts->size());
    const mode_t type = archive_entry_filetype(e);
    if (archive_entry_hardlink(e) != nullptr) return refuse(plan, path, "a hard link");
    if (type == AE_IFLNK) return refuse(plan, path, "a symbolic link");
    if (type != AE_IFDIR && type != AE_IFREG) return refuse(plan, path, "not a file or a folder");
    if (archive_entry_is_encrypted(e) != 0) return refuse(plan, path, "encrypted");
    const bool dir = type == AE_IFDIR;
    const size_t folder_parts = dir ? parts->size() : parts->size() - 1;
    // Hidden names are skipped, but for a folder's ordering file.
    for (size_t i = 0; i < parts->size(); ++i) {
      const EntryKind kind = KindOf((*parts)[i]);
      const bool ordering_file = !dir && i == folder_parts && kind == EntryKind::kOrdering;
      if (kind == EntryKind::kHidden || (kind == EntryKind::kOrdering && !ordering_file)) {
        return skip(plan, path, "a hidden name");
      }
    }
    const std::string folder = ImportPath(r_.target, *parts, folder_parts);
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
    const EntryKind kind = KindOf(name);
    if (kind == EntryKind::kOrdering) {
      std::string text;
      if (auto st = drain(a, path, &text); !st) return st;
      auto decoded = model::DecodeOrderedFile(text);
      if (!decoded) return skip(plan, path, "not a valid ordering file: " + decoded.error().Text());
      addFolders(folder);
      files_.push_back({PlannedKind::kOrder, path, folder, name, std::move(*decoded)});
      return {};
    }
    if (kind == EntryKind::kPage) {
      return skip(plan, path, "a rendered page, made again from its source");
    }
    if (!name.ends_with(".md")) return skip(plan, path, "not Markdown");
    if (static_cast<uint64_t>(archive_entry_size(e)) > utils::flags::UploadLimit) {
      return refuse(
          plan, path,
          fmt::format("larger than the {} bytes an upload takes", utils::flags::UploadLimit));
    }
    if (auto st = drain(a, path); !st) return st;
    addFolders(folder);
    files_.push_back({PlannedKind::kDocument, path, folder, name});
    return {};
  }

  // Reads the entry's data (into text when given), counting it against the limits.
  Status drain(archive* a, const std::string& path, std::string* text = nullptr) {
    uint64_t size = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buf_.data(), buf_.size());
      if (n == 0) break;
      if (n < 0) return Fail(ArchiveBroken(a));
      size += static_cast<uint64_t>(n);
      if (size > utils::flags::UploadLimit) {
        return Fail(
            ImportRefusal(fmt::format("{} unpacks to more than the {} bytes an upload takes", path,
                                      utils::flags::UploadLimit)));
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
  UnpackedBytes unpacked_;
  std::vector<char> buf_ = std::vector<char>(kImportReadBlock);
};

}  // namespace

Result<std::vector<std::string>> ImportNameParts(const char* utf8) {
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

std::string ImportPath(const std::string& target, const std::vector<std::string>& parts, size_t n) {
  std::string out = target;
  for (size_t i = 0; i < n; ++i) {
    if (!out.empty()) out.push_back('/');
    out += parts[i];
  }
  return out;
}

bool LibraryHolds(const std::string& disk_path, bool dir) {
  struct stat st {};
  auto fd = ContentTree().Open(disk_path, O_RDONLY | O_NOFOLLOW | (dir ? O_DIRECTORY : 0));
  return fd && ::fstat(fd->Get(), &st) == 0 && (dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

std::vector<std::string>* ImportDestination(ImportPlan& plan, const Planned& p, bool replace) {
  if (!LibraryHolds(markdownPath(p.folder, p.name), false)) return &plan.added;
  if (replace) return &plan.replaced;
  plan.skipped.push_back({p.path, "the library holds it already (replace=1 writes over it)"});
  return nullptr;
}

bool OpenToOrder(const std::string& folder) {
  auto fd = ContentTree().Open(dirPath(folder), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return true;
  auto names = serverkit::file::ListDir(fd->Get(), folder);
  if (!names) return false;
  return std::all_of(names->begin(), names->end(), [](const std::string& n) {
    const EntryKind kind = KindOf(n);
    return kind == EntryKind::kHidden || kind == EntryKind::kOrdering;
  });
}

void NotePut(PutNames& put, const std::string& path) {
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
bool OrderToApply(ImportPlan& plan, const Planned& p, bool open, const PutNames& put,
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

Result<std::vector<Planned>> PlanImport(const ImportRequest& r, ImportPlan& plan) {
  return Planner(r).Run(plan);
}

}  // namespace marrow::service
