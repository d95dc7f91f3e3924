#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serverkit/error/error.h"

namespace serverkit::http {

// One file part: a part whose Content-Disposition has a non-empty file name.
struct FormFile {
  std::string field;         // the form field name
  std::string filename;      // as sent; a decodable filename* wins over filename
  std::string content_type;  // the part's Content-Type, may be empty
  uint64_t size = 0;
  // Exactly one of these holds the content: data when the part stayed in memory,
  // temp_path when it spilled to a temporary file owned by the MultipartForm.
  std::string data;
  std::string temp_path;

  // The whole content, from memory or from the temporary file; an error when the
  // file cannot be opened or read completely (it vanished or shrank).
  [[nodiscard]] Result<std::string> ReadAll() const;
};

// A parsed form. It owns the temporary files of its spilled parts and removes them
// when destroyed, so a handler that returns early leaves nothing behind. Move-only.
class MultipartForm {
 public:
  MultipartForm() = default;
  ~MultipartForm();
  MultipartForm(MultipartForm&& other) noexcept;
  MultipartForm& operator=(MultipartForm&& other) noexcept;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;

  // Text fields in body order, names and values as sent.
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  // The first value of a text field, or nullptr.
  const std::string* Value(std::string_view name) const;
  // The first file part of that field, or nullptr.
  const FormFile* File(std::string_view field) const;
  // File parts in body order.
  const std::vector<FormFile>& Files() const { return files_; }

 private:
  // The parser fills the form as the body arrives.
  friend class MultipartStreamParser;
  void RemoveTempFiles() noexcept;

  std::vector<std::pair<std::string, std::string>> fields_;
  std::vector<FormFile> files_;
  std::vector<std::string> temp_paths_;  // removed on destruction
};

}  // namespace serverkit::http
