#pragma once

#include <string>

namespace marrow::model {

// Names one library entry: FileName inside the directory FullPath (relative to the
// content root, "/"-separated, empty for the root). JSON keys "file_name" and
// "full_path"; form keys "FileName" and "FullPath". Nothing is required.
struct FileParams {
  std::string FileName;
  std::string FullPath;
};

}  // namespace marrow::model
