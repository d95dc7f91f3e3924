#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/ordered_file.h"
#include "serverkit/error/error.h"
#include "service/transfer/import.h"

// The import's first pass: every entry of the archive read and checked, and what it
// would do with each, against the library as it is; and what the dry run and the
// writing both decide from the plan.
namespace marrow::service {

// One entry as the plan keeps it: where it goes, relative to the content root.
enum class PlannedKind { kFolder, kDocument, kOrder };
struct Planned {
  PlannedKind kind;
  std::string path;    // the folder, document or ordering file
  std::string folder;  // its folder (the folder itself for kFolder)
  std::string name;    // the document's name
  std::optional<std::vector<model::OrderedItem>> orders = std::nullopt;  // an ordering file's
};

// The folders first, each before what it holds (those the documents need and the
// archive did not name among them), then the documents and ordering files in the
// archive's order. Entries skipped or refused are listed in plan; an error when the
// archive as a whole cannot be taken.
[[nodiscard]] serverkit::Result<std::vector<Planned>> PlanImport(const ImportRequest& r,
                                                                 ImportPlan& plan);

// The parts of an entry's name below the target, or why it is refused.
[[nodiscard]] serverkit::Result<std::vector<std::string>> ImportNameParts(const char* utf8);
// The target and the first n parts, as a path relative to the content root.
std::string ImportPath(const std::string& target, const std::vector<std::string>& parts, size_t n);

// Whether the library holds a folder (dir) or a regular file at disk_path, not
// following a link.
bool LibraryHolds(const std::string& disk_path, bool dir);
// Where a document goes in the plan once written: added, or replaced. Null when the
// library holds it and it is not to be replaced; it is listed as skipped then.
std::vector<std::string>* ImportDestination(ImportPlan& plan, const Planned& p, bool replace);
// Whether a library folder is missing, or holds nothing but hidden files and its
// ordering file: one that takes the archive's order.
bool OpenToOrder(const std::string& folder);

// The names the import puts in each folder: the documents it writes and the folders
// it makes, by the folder they are in.
using PutNames = std::map<std::string, std::set<std::string>>;
void NotePut(PutNames& put, const std::string& path);

// Whether p, an archive's ordering file, is applied to its folder (open: the folder
// takes the archive's order), and out the order it gets then; otherwise p is listed
// among the skipped, with the reason.
bool OrderToApply(ImportPlan& plan, const Planned& p, bool open, const PutNames& put,
                  std::vector<model::OrderedItem>& out);

}  // namespace marrow::service
