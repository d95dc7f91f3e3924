#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "serverkit/error/error.h"

namespace marrow::service {

// An archive of Markdown folders brought into the library below one folder: every
// .md entry converted and stored as an upload stores it, folders made as mkdir makes
// them, ordering files applied to the folders the import made (or that held nothing),
// reduced to the names it put there. Other files are skipped; entries that are not
// safe to write are refused, each with its reason: names that lead outside the target
// (absolute, "..", backslashes) or that are not UTF-8, links, devices and other
// special files, encrypted entries, names past the length or depth limits, and a
// second entry of one name. Nothing is written before the whole archive has been read
// and checked: a corrupt or truncated archive (a zip without its central directory or
// at odds with it, a tar without its end blocks, a compressed stream cut short), one
// of another type, or one past the limits on entries, sizes and compression (a bomb)
// is an error and leaves the library as it was.
struct ImportRequest {
  std::string target;  // a folder relative to the content root; "" for the root itself
  bool dry_run = false;
  bool replace = false;  // documents the library holds already are replaced, not skipped
  // The archive: in memory, or in a file (a spilled upload).
  std::string_view data;
  std::string path;
};

struct ImportEntry {
  std::string path;  // relative to the content root
  std::string why;
};

struct ImportPlan {
  bool dry_run = false;
  bool done = false;                  // everything planned was written (never for a dry run)
  std::vector<std::string> folders;   // made
  std::vector<std::string> added;     // documents new to the library
  std::vector<std::string> replaced;  // documents written over
  std::vector<std::string> orders;    // ordering files applied
  std::vector<ImportEntry> skipped;
  std::vector<ImportEntry> refused;
  std::string stopped;  // why the writing stopped part-way, if it did
};

// Refusals carry BindDataFailed: a target outside the library or not a folder of it,
// an archive that cannot be read or is past the limits.
[[nodiscard]] serverkit::Result<ImportPlan> Import(const ImportRequest& request);

// The plan as the data of the answer.
std::string ImportPlanJson(const ImportPlan& plan);

}  // namespace marrow::service
