#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "serverkit/error/error.h"
#include "service/markdown/convert.h"

namespace marrow::service {

// An uploaded file as the upload takes it: its name as sent and its bytes, kept in
// memory or in a temporary file (which the caller owns and removes).
struct UploadedFile {
  std::string filename;
  uint64_t size = 0;
  std::string_view data;  // when it stayed in memory
  std::string temp_path;  // else where it spilled
};

// The document name of an uploaded file: the last element of the name as sent
// ("dir/x.md" gives "x.md"; trailing "/" dropped; "" gives ".", all "/" gives "/").
std::string UploadName(std::string_view filename);

// Stores an uploaded Markdown document in the library directory full_path: converts it,
// writes source and HTML beside each other (each atomically), then puts it at the top
// of the directory's ordering file. The return code travels in the error:
// BindDataFailed for a path outside the content root, UnknownError when the working
// directory or the uploaded content cannot be read, ParseMarkdownFailed, and
// SaveFileFailed for any write or for the ordering file.
[[nodiscard]] serverkit::Status Upload(const UploadedFile& file, std::string_view full_path);
// Many documents stored at once (an import), each as an upload stores it, but without
// recording or indexing it, at a fraction of the cost: the batch converts its
// documents on several threads, makes all their files durable with one sync of the
// file system rather than two syncs per file, and writes each folder's ordering file
// once per batch. Each document stays atomic: its source and HTML are renamed into
// place only once both are on disk, so a crash leaves the old version or the new.
// While one batch is put in place, mostly waiting for the disk, the next is converted.
//
// Add queues a document, and sends the batch on when it is full; Flush sends what is
// queued and waits until every document sent is in place. Each document is told its
// outcome through done, on the caller's thread, in the order added, from Add or Flush:
// success once it is in place and ranked; a refusal (BindDataFailed, its name), after
// which the others go on; or any other error, which stops the batch there and is what
// Add or Flush returns. The documents after that one are dropped without a call, and
// nothing half written is left. Documents not flushed when the batch is destroyed are
// dropped, or put in place without a call if they were sent.
class DocumentBatch {
 public:
  using Done = std::function<void(const serverkit::Status&)>;

  DocumentBatch();
  ~DocumentBatch();
  DocumentBatch(const DocumentBatch&) = delete;
  DocumentBatch& operator=(const DocumentBatch&) = delete;

  [[nodiscard]] serverkit::Status Add(std::string_view full_path, std::string name,
                                      std::string source, Done done);
  [[nodiscard]] serverkit::Status Flush();

 private:
  struct Queued;
  static void stageAll(std::vector<Queued>& batch);
  serverkit::Status send();
  serverkit::Status deliver();
  static size_t place(std::vector<Queued>& batch);

  std::vector<Queued> queued_;
  uint64_t queued_bytes_ = 0;
  std::vector<Queued> placing_;  // sent, being put in place by placer_
  size_t placed_known_ = 0;      // how many of placing_ have their outcome
  std::jthread placer_;
};

}  // namespace marrow::service
