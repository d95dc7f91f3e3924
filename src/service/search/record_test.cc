/*
 * Checks that a record survives encoding and decoding, that its byte layout stays fixed, and that
 * truncated data still decodes.
 */
#include "service/search/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marrow::service::search_internal {
namespace {

// Copies the views into strings, since SearchRecord defines no equality to compare by.
std::vector<std::string> fieldsOf(const SearchRecord& r) {
  return {std::string(r.folder), std::string(r.file_name), std::string(r.heading),
          std::string(r.anchor), std::string(r.text)};
}

TEST(SearchRecord, TakesApartWhatItJoined) {
  const std::vector<SearchRecord> records = {
      {"Attacks/Web", "SQL Injection.md", "Prevention", "prevention", "Use x < y.\nAnd more.\n"},
      {"", "top.md", "", "", "before the first heading\n"},  // the root; no heading yet
      {"Defenses", "纵深防御.md", "二、纵深防御", "二-纵深防御", "多层防护。\n"},
      {"Attacks", "blank.md", "", "", ""},  // a document without text
  };
  for (const auto& r : records) {
    // data must outlive the decoded record, whose views point into it.
    const std::string data = EncodeRecord(r);
    EXPECT_EQ(fieldsOf(DecodeRecord(data)), fieldsOf(r)) << data;
  }
  // The layout on disk, which indexes made before keep.
  EXPECT_EQ(EncodeRecord({"a", "b.md", "H", "h", "t"}), std::string("a\0b.md\0H\0h\0t\0", 13));
}

TEST(SearchRecord, ARecordCutShortLeavesTheRestEmpty) {
  // The length, 11, carries the literal past its NULs: 2 bytes for a, 5 for b.md and 4 for Head,
  // which has no NUL after it.
  EXPECT_EQ(fieldsOf(DecodeRecord(std::string("a\0b.md\0Head", 11))),
            (std::vector<std::string>{"a", "b.md", "Head", "", ""}));
  EXPECT_EQ(fieldsOf(DecodeRecord("")), (std::vector<std::string>{"", "", "", "", ""}));
}

}  // namespace
}  // namespace marrow::service::search_internal
