#include "model/info.h"

#include <tuple>

#include "serverkit/json/writer.h"
#include "utils/files.h"
#include "utils/flags/settings.h"

namespace marrow::model {

namespace {

void appendMember(std::string& out, std::string_view key, int64_t value) {
  out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
  out.append(std::to_string(value));
}

void appendFile(std::string& out, const File& f) {
  out.append("{\"name\":");
  serverkit::json::AppendString(out, f.Name);
  appendMember(out, "order", f.Order);
  appendMember(out, "created_at", f.CreatedAt);
  appendMember(out, "modified_at", f.ModifiedAt);
  out.push_back('}');
}

void appendCounters(std::string& out, const std::map<std::string, uint64_t>& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : m) {
    if (!first) out.push_back(',');
    first = false;
    serverkit::json::AppendString(out, key);
    out.push_back(':');
    out.append(std::to_string(value));
  }
  out.push_back('}');
}

}  // namespace

Dir NewDir(std::string_view name, int64_t order, const struct stat& info) {
  Dir d;
  d.Name = std::string(name);
  d.Order = order;
  std::tie(d.CreatedAt, d.ModifiedAt) = utils::FileTime(info);
  return d;
}

File NewFile(std::string_view name, int64_t order, const struct stat& info) {
  File f;
  f.Name = std::string(name);
  f.Order = order;
  std::tie(f.CreatedAt, f.ModifiedAt) = utils::FileTime(info);
  return f;
}

Dir* Dir::Store(std::string_view name, bool dir, const struct stat& info, int64_t order) {
  if (dir) {
    Dirs.push_back(NewDir(name, order, info));
    return &Dirs.back();
  }
  Files.push_back(NewFile(name, order, info));
  return nullptr;
}

void Dir::AppendJson(std::string& out) const {
  out.append("{\"name\":");
  serverkit::json::AppendString(out, Name);
  out.append(",\"files\":[");
  for (size_t i = 0; i < Files.size(); ++i) {
    if (i != 0) out.push_back(',');
    appendFile(out, Files[i]);
  }
  out.append("],\"dirs\":[");
  for (size_t i = 0; i < Dirs.size(); ++i) {
    if (i != 0) out.push_back(',');
    Dirs[i].AppendJson(out);
  }
  out.push_back(']');
  appendMember(out, "order", Order);
  appendMember(out, "created_at", CreatedAt);
  appendMember(out, "modified_at", ModifiedAt);
  out.push_back('}');
}

std::string InfoResponse::ToJson() const {
  std::string out;
  out.reserve(4096);
  out.append("{\"dirs\":");
  Dirs.AppendJson(out);
  out.append(",\"limits\":");
  appendCounters(out, Limits);
  out.append(",\"counts\":");
  appendCounters(out, Counts);
  out.push_back('}');
  return out;
}

InfoResponse NewInfoResponse(uint64_t pv) {
  InfoResponse r;
  r.Limits = {{"dir_depth", utils::flags::DirDepth},
              {"filename_max_length", utils::flags::FileNameMaxLen}};
  r.Counts = {{"Attacks", 0}, {"Defenses", 0}, {"PV", pv}};
  return r;
}

}  // namespace marrow::model
