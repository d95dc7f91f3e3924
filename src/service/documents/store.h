#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "serverkit/error/error.h"
#include "service/library/changes.h"
#include "service/markdown/convert.h"
#include "utils/files.h"

// How documents go into the library, one or a batch at a time: converted, written to
// temporary files beside where they go, then put in place as one change of the
// journal, so each document's source and HTML are always one version's pair and its
// rank is in its folder's ordering file, after any crash or full disk.
namespace marrow::service {

// How every document going in is converted (an upload's, a save's, an import's): where
// the converter fetches tweet cards, which tests point at a loopback server.
extern markdown::ConverterOptions StoreConverterOptions;

// One document on its way into the library.
struct StagedDocument {
  std::string folder;        // as the request names it (full_path)
  std::string name;          // the source's name
  std::string source_path;   // the source's disk path, confined
  std::string requested;     // the path as errors name it
  std::string version;       // SourceVersion of the source
  std::string html_version;  // and the same digest of its HTML
  bool top = true;           // goes to rank 1, as an upload puts it; false keeps its rank
  // The conversion's sections, kept for the search index when the caller engages it
  // before ConvertAndStage (a batch does not: the index looks at it with a pass), for a
  // source of up to kLargeDocument bytes.
  std::optional<std::vector<markdown::Section>> sections;
  std::optional<utils::StagedWrite> source;
  std::optional<utils::StagedWrite> html;
  serverkit::Status outcome;  // set by PlaceDocuments
  bool in_place = false;      // its new source and HTML are where readers find them
};

// Confines and checks the name a document is stored under: inside the library, valid
// UTF-8, and not a rendered page's (a name ending in ".html" would overwrite the HTML
// of the document without it). A refusal carries BindDataFailed.
[[nodiscard]] serverkit::Status CheckStoreName(std::string_view folder, std::string name,
                                               StagedDocument& doc);

// Converts source and writes it and its HTML to temporary files beside where they go,
// unsynced; the source's missing parent folders are made (mode 0750). The sections
// come from the same parse, when doc asks for them. Refusals and
// failures carry their return codes (ParseMarkdownFailed, SaveFileFailed).
[[nodiscard]] serverkit::Status ConvertAndStage(std::string_view source,
                                                const markdown::ConverterOptions& options,
                                                StagedDocument& doc);

// Makes the staged files of docs durable: each synced, or the file system once for many.
[[nodiscard]] serverkit::Status SyncStaged(const std::vector<StagedDocument*>& docs);

struct PlaceOptions {
  // A folder whose ordering file cannot be read takes its documents all the same,
  // unranked, and fails them with SaveFileFailed afterwards, as an upload does; when
  // false, nothing is written.
  bool unranked_ok = false;
};

// Puts synced staged documents in place as one change, with their DocumentLock held
// by the caller: the journal's note; the new ranks staged; each source and its HTML
// renamed into place; the ranks renamed into place. Whatever can fail for want of
// space fails before the first document is in place, and then nothing is. Each
// document's outcome is set; the first failure is also returned. A document whose
// folder was moved since it was staged is refused.
[[nodiscard]] serverkit::Status PlaceDocuments(const std::vector<StagedDocument*>& docs,
                                               const PlaceOptions& options);

// What derived state is told of a document put in place (library/changes.h).
StoredDocument StoredOf(const StagedDocument& doc, std::string_view source);

// Carries a store the journal holds through (journal.h): a document whose new source
// is in place gets its HTML and rank; one whose source never went in is left as it
// was. Adds the library paths it changed to touched.
[[nodiscard]] serverkit::Status RecoverStore(const boost::json::object& note,
                                             std::vector<std::string>& touched);

}  // namespace marrow::service
