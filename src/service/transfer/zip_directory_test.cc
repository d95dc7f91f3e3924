/*
 * Runs CheckZipDirectory on whole zips held in strings: most from libarchive's writer, two kept as
 * hex. The accepting test gives each zip twice, as data and as a file, because the bytes are
 * fetched differently. The refusing test patches one offset in a directory record, then tries the
 * entry limit. The check looks at headers, directory and descriptors, so no entry is unpacked
 * here.
 */
#include "service/transfer/zip_directory.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "serverkit/testing/temp_work_dir.h"

namespace marrow::service {
namespace {

// Two digits give one byte, so 410a becomes the letter A and a newline; an odd last digit is
// dropped.
std::string fromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// A zip of the given entries by libarchive's writer, streamed (no seeking back, so
// sizes and checksums follow the data), with the given writer options.
std::string writeZip(const std::vector<std::pair<std::string, std::string>>& entries,
                     const char* options = nullptr) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (options != nullptr) {
    EXPECT_EQ(archive_write_set_options(a, options), ARCHIVE_OK) << options;
  }
  if (options != nullptr && std::string_view(options).find("encryption") != std::string::npos) {
    EXPECT_EQ(archive_write_set_passphrase(a, "pass"), ARCHIVE_OK);
  }
  // Keeps the writer from padding its last block, so out ends with the end record.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open2(
      a, &out, nullptr,
      [](archive*, void* to, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(to)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
      },
      nullptr, nullptr);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, name.c_str());
    archive_entry_set_filetype(e, name.ends_with("/") ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  // Closing writes the central directory and the end record through the callback, so out is whole
  // only after this.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Zips of other writers and forms are taken, in memory and from a file alike.
TEST(ZipDirectoryTest, TakesTheZipsOfCommonWriters) {
  // When stored, the 70000 bytes make the zip longer than the 65557 bytes searched for the end
  // record, so that search starts past the zip's beginning.
  const std::vector<std::pair<std::string, std::string>> entries = {
      {"Attacks/", ""}, {"Attacks/a.md", "# A\n"}, {"Attacks/b.md", std::string(70000, 'b')}};
  // In the case behind 1000 other bytes, the directory starts 1000 past the offset its end record
  // gives, and the check adds that difference to each local header's offset.
  const struct {
    std::string what, zip;
  } cases[] = {
      {"deflated, sizes after the data", writeZip(entries)},
      {"stored", writeZip(entries, "zip:compression=store")},
      {"zip64", writeZip(entries, "zip:zip64")},
      {"encrypted", writeZip(entries, "zip:encryption=zipcrypt")},
      {"behind other bytes", std::string(1000, 'x') + writeZip(entries)},
      // Info-ZIP into a pipe: sizes after the data, with the descriptor's signature.
      {"Info-ZIP, piped",
       fromHex("504b03041400080008002a1e245e00000000000000000400000004001c00612e6d645554090003"
               "c0163b6bc0163b6b75780b000104000000000400000000535648e40200504b0708d42abd370600"
               "000004000000504b01021e031400080008002a1e245ed42abd3706000000040000000400180000"
               "00000001000000a48100000000612e6d645554050003c0163b6b75780b00010400000000040000"
               "0000504b050600000000010001004a000000540000000000")},
      // Info-ZIP from a pipe with -fz: zip64 sizes, offset and end records.
      {"Info-ZIP, zip64",
       fromHex("504b03042d0000000000281e245ed42abd37ffffffffffffffff010014002d0100100004000000"
               "0000000004000000000000002320610a504b01021e032d0000000000281e245ed42abd37040000"
               "00ffffffff01000c0000000000010000008011000000002d010008000400000000000000504b06"
               "062c000000000000001e032d000000000000000000010000000000000001000000000000003b00"
               "0000000000003700000000000000504b060700000000720000000000000001000000504b050600"
               "000000010001003b000000ffffffff0000")},
  };
  const serverkit::testing::TempWorkDir dir;
  for (const auto& c : cases) {
    auto in_memory = CheckZipDirectory(c.zip, "", 100);
    EXPECT_TRUE(in_memory) << c.what << ": " << in_memory.error().Text();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the check opens it.
    std::ofstream("a.zip", std::ios::binary) << c.zip;
    auto in_file = CheckZipDirectory("", "a.zip", 100);
    EXPECT_TRUE(in_file) << c.what << ": " << in_file.error().Text();
  }
}

// Two directory records of one local entry: the data of each overlaps the other's.
TEST(ZipDirectoryTest, RefusesEntriesThatOverlap) {
  // Both entries share name and contents, so a patched record still agrees with the first local
  // header and only the overlap check can refuse it.
  std::string zip = writeZip({{"a.md", "# A\n"}, {"a.md", "# A\n"}});
  const std::string sig("PK\x01\x02", 4);
  const size_t first = zip.find(sig);
  const size_t second = zip.find(sig, first + 1);
  ASSERT_NE(second, std::string::npos);
  constexpr size_t kLocalOffset = 42;
  // Both records now lead to the first entry's local header, which gives two equal spans: the
  // second begins before the first ends.
  zip.replace(second + kLocalOffset, 4, zip.substr(first + kLocalOffset, 4));
  auto st = CheckZipDirectory(zip, "", 100);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "the archive cannot be read: the zip's entries overlap");
  // The count is taken from the end record before the directory is walked: 2 is over the limit of
  // 1, and this refusal's text lacks the usual prefix.
  auto too_many = CheckZipDirectory(writeZip({{"a.md", "a"}, {"b.md", "b"}}), "", 1);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Text(), "the archive holds more than 1 entries");
}

}  // namespace
}  // namespace marrow::service
