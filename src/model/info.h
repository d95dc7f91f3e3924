#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The library overview: the tree below the content root with ranks and times, the
// document counts per category with the visit count, and the limits for clients.
namespace marrow::model {

struct File {
  std::string Name;
  int64_t Order = 0;
  int64_t CreatedAt = 0;   // status-change time, seconds since the epoch
  int64_t ModifiedAt = 0;  // modification time, seconds since the epoch
};

struct Dir {
  std::string Name;  // "" for the root
  std::vector<File> Files;
  std::vector<Dir> Dirs;
  int64_t Order = 0;
  int64_t CreatedAt = 0;
  int64_t ModifiedAt = 0;

  // Adds one walked entry directly below this node: a directory node (returned, so
  // the walk can descend into it) or a document. The walk keeps its place in the
  // tree, so an entry never has to be found again from the root.
  Dir* Store(std::string_view name, bool dir, const struct stat& info, int64_t order);
};

Dir NewDir(std::string_view name, int64_t order, const struct stat& info);
File NewFile(std::string_view name, int64_t order, const struct stat& info);

struct InfoResponse {
  Dir Dirs;
  // Both in ascending byte order of their keys, as written.
  std::map<std::string, uint64_t> Limits;
  std::map<std::string, uint64_t> Counts;

  // {"dirs":{...},"limits":{...},"counts":{...}}
  std::string ToJson() const;

  // The same text in two parts around the value of the "PV" count, which is left
  // out: head + the count + tail is ToJson() once Counts["PV"] holds the count.
  struct JsonParts {
    std::string head;
    std::string tail;
  };
  JsonParts ToJsonParts() const;
};

// An empty root, the limits from the settings and the counts seeded with "Attacks"
// and "Defenses" at 0 and "PV" at pv.
InfoResponse NewInfoResponse(uint64_t pv);

}  // namespace marrow::model
