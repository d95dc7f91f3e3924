#include "model/info.h"

#include <stdexcept>
#include <tuple>

#include "serverkit/json/writer.h"
#include "utils/files.h"
#include "utils/flags/settings.h"

namespace marrow::model {

namespace {

using serverkit::json::Writer;

void writeRankAndTimes(Writer& w, int64_t order, int64_t created_at, int64_t modified_at) {
  w.Key("order").Int(order).Key("created_at").Int(created_at).Key("modified_at").Int(modified_at);
}

void writeFile(Writer& w, const File& f) {
  w.BeginObject().Key("name").String(f.Name);
  writeRankAndTimes(w, f.Order, f.CreatedAt, f.ModifiedAt);
  w.EndObject();
}

void writeDir(Writer& w, const Dir& d) {
  w.BeginObject().Key("name").String(d.Name).Key("files").BeginArray();
  for (const File& f : d.Files) writeFile(w, f);
  w.EndArray().Key("dirs").BeginArray();
  for (const Dir& sub : d.Dirs) writeDir(w, sub);
  w.EndArray();
  writeRankAndTimes(w, d.Order, d.CreatedAt, d.ModifiedAt);
  w.EndObject();
}

// When pv_at is given, the "PV" value is left out and *pv_at is where it belongs.
void writeCounters(Writer& w, const std::map<std::string, uint64_t>& counters,
                   const std::string& out = {}, size_t* pv_at = nullptr) {
  w.BeginObject();
  for (const auto& [key, value] : counters) {
    w.Key(key);
    if (pv_at != nullptr && key == "PV") {
      // A number is written at once, so writing 0 and taking it back leaves the
      // writer ready for the next member.
      *pv_at = out.size();
      w.Uint(0);
      continue;
    }
    w.Uint(value);
  }
  w.EndObject();
}

// A directory or file entry with its name, rank and times.
template <class Entry>
Entry newEntry(std::string_view name, int64_t order, const struct stat& info) {
  Entry e;
  e.Name = std::string(name);
  e.Order = order;
  std::tie(e.CreatedAt, e.ModifiedAt) = utils::FileTime(info);
  return e;
}

}  // namespace

Dir NewDir(std::string_view name, int64_t order, const struct stat& info) {
  return newEntry<Dir>(name, order, info);
}

File NewFile(std::string_view name, int64_t order, const struct stat& info) {
  return newEntry<File>(name, order, info);
}

Dir* Dir::Store(std::string_view name, bool dir, const struct stat& info, int64_t order) {
  if (dir) {
    Dirs.push_back(NewDir(name, order, info));
    return &Dirs.back();
  }
  Files.push_back(NewFile(name, order, info));
  return nullptr;
}

// The whole payload; with pv_at, as ToJsonParts wants it.
static std::string writeInfo(const InfoResponse& info, size_t* pv_at) {
  std::string out;
  out.reserve(4096);
  Writer w(out);
  w.BeginObject().Key("dirs");
  writeDir(w, info.Dirs);
  w.Key("limits");
  writeCounters(w, info.Limits);
  w.Key("counts");
  writeCounters(w, info.Counts, out, pv_at);
  w.EndObject();
  return out;
}

std::string InfoResponse::ToJson() const { return writeInfo(*this, nullptr); }

InfoResponse::JsonParts InfoResponse::ToJsonParts() const {
  size_t pv_at = std::string::npos;
  const std::string out = writeInfo(*this, &pv_at);
  if (pv_at == std::string::npos) throw std::logic_error("overview counts without PV");
  // The "0" written in the count's place is left out.
  return {.head = out.substr(0, pv_at), .tail = out.substr(pv_at + 1)};
}

InfoResponse NewInfoResponse(uint64_t pv) {
  InfoResponse r;
  r.Limits = {{"dir_depth", utils::flags::DirDepth},
              {"filename_max_length", utils::flags::FileNameMaxLen}};
  r.Counts = {{"Attacks", 0}, {"Defenses", 0}, {"PV", pv}};
  return r;
}

}  // namespace marrow::model
