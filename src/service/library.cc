#include "service/library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "model/base/codes.h"
#include "model/ordered_file.h"
#include "service/paths.h"

namespace marrow::service {

namespace {

using serverkit::Fail;
using serverkit::Result;
using serverkit::Status;
using serverkit::SystemError;

// A file, or a directory only when it is empty.
Status removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int unlink_errno = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir fails with ENOTDIR for anything that is not a directory; otherwise its
  // reason is the telling one (a directory that is not empty).
  const int rmdir_errno = errno;
  const int reason = rmdir_errno != ENOTDIR ? rmdir_errno : unlink_errno;
  return Fail(SystemError("remove", path, reason));
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(SystemError("unlinkat", path, ec.value()));
  return {};
}

using Move = void (model::OrderedFile::*)(std::string_view);

Status changeOrder(std::string_view filePath, std::string_view fileName, Move move) {
  auto file = model::LoadOrderedFile(orderedPath(filePath));
  if (!file) return Fail(std::move(file.error()));
  ((*file).*move)(fileName);
  return file->Save();
}

}  // namespace

std::string MdHtml(std::string_view filePath, std::string_view fileName) {
  return htmlPath(filePath, fileName);
}

std::string Download(std::string_view filePath, std::string_view fileName) {
  return markdownPath(filePath, fileName);
}

serverkit::Error DocumentMissing(const std::string& path, int err) {
  return SystemError("stat", path, err);
}

Status Delete(std::string_view filePath, std::string_view fileName) {
  const std::string entry = markdownPath(filePath, fileName);
  // Only a library directory has an ordering file of its own. The probe lets the lock
  // go at once: the removal runs without it.
  std::optional<bool> listed;  // set when the entry is a library directory
  {
    auto probe =
        model::LoadOrderedFile(orderedPath(std::string(filePath) + "/" + std::string(fileName)));
    if (probe) listed = probe->Orders.has_value();
  }
  if (!listed) {
    if (auto st = removeEntry(entry); !st) return st;
    (void)::unlink(htmlPath(filePath, fileName).c_str());
  } else if (*listed) {
    // A list, even an empty one, keeps the directory: removing it alone fails.
    if (auto st = removeEntry(entry); !st) return st;
  } else {
    if (auto st = removeAll(entry); !st) return st;
  }

  auto parent = model::LoadOrderedFile(orderedPath(filePath));
  if (!parent) return Fail(std::move(parent.error()).WithCode(&model::base::SaveFileFailed));
  parent->DeleteFile(fileName);
  return parent->Save();
}

Status OrderIncrease(std::string_view filePath, std::string_view fileName) {
  return changeOrder(filePath, fileName, &model::OrderedFile::IncreaseFileOrder);
}

Status OrderDecrease(std::string_view filePath, std::string_view fileName) {
  return changeOrder(filePath, fileName, &model::OrderedFile::DecreaseFileOrder);
}

}  // namespace marrow::service
