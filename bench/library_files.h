// Writing a generated library to disk, for the benchmarks that serve one.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace marrow::bench {

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// An ordering file ranking names 1, 2, ... in the order given.
inline std::string OrderedJson(const std::vector<std::string>& names) {
  std::string out = "{\"orders\":[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ",";
    out += "{\"file_name\":\"" + names[i] + "\",\"order\":" + std::to_string(i + 1) + "}";
  }
  return out + "]}";
}

}  // namespace marrow::bench
