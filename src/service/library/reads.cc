/*
 * Turns a request's directory and file name into a document's disk path, and an errno value into
 * the error for a missing document.
 */
#include "service/library/reads.h"

#include "service/library/paths.h"

namespace marrow::service {

std::string MdHtml(std::string_view filePath, std::string_view fileName) {
  return htmlPath(filePath, fileName);
}

std::string Download(std::string_view filePath, std::string_view fileName) {
  return markdownPath(filePath, fileName);
}

serverkit::Error DocumentMissing(const std::string& path, int err) {
  return serverkit::SystemError("stat", path, err);
}

}  // namespace marrow::service
