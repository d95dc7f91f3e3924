/*
 * Packs a search record into one string and takes it apart again. Both functions list the fields
 * in the same order, so a change to one list must be made in the other.
 */
#include "service/search/record.h"

#include <initializer_list>

namespace marrow::service::search_internal {

namespace {

constexpr char kFieldEnd = '\0';

}  // namespace

std::string EncodeRecord(const SearchRecord& record) {
  const std::initializer_list<std::string_view> fields = {
      record.folder, record.file_name, record.heading, record.anchor, record.text};
  size_t size = 0;
  // The extra byte is the field's NUL: a, b.md, H, h and t take 8 + 5 = 13.
  for (std::string_view field : fields) size += field.size() + 1;
  std::string data;
  data.reserve(size);
  for (std::string_view field : fields) data.append(field).push_back(kFieldEnd);
  return data;
}

SearchRecord DecodeRecord(std::string_view data) {
  SearchRecord record;
  for (std::string_view* field :
       {&record.folder, &record.file_name, &record.heading, &record.anchor, &record.text}) {
    // Without a NUL the field takes all that is left, and the later ones come out empty.
    const size_t end = data.find(kFieldEnd);
    *field = data.substr(0, end);
    data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
  }
  return record;
}

}  // namespace marrow::service::search_internal
