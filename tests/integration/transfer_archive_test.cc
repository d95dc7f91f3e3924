// Archives the import refuses whole, and nothing written: not archives, cut short,
// corrupt, compression bombs, zips at odds with their central directory, tars without
// their end blocks, compressed streams cut short; and a large zip read through its
// directory from the file it spilled to.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "transfer_fixture.h"

namespace {

using namespace mkbtest;  // the transfer tests' fixture and helpers

// Archives that cannot be taken whole are refused whole: nothing is written.
TEST_F(TransferTest, BrokenArchivesAndBombsWriteNothing) {
  const std::string good = MakeArchive({{.name = "Attacks/a.md", .data = "# A\n"},
                                        {.name = "Attacks/b.md", .data = std::string(100000, 'b')}},
                                       "tar.gz");
  std::vector<Made> bomb;
  for (int i = 0; i < 3; ++i) {
    bomb.push_back(
        {.name = "Attacks/zeros" + std::to_string(i) + ".md", .data = std::string(30 << 20, '\0')});
  }
  const struct {
    std::string what, archive, says;
  } cases[] = {
      {"not an archive", "just some text, no archive at all", "the archive cannot be read"},
      {"cut short", good.substr(0, good.size() / 2), "the archive cannot be read"},
      {"corrupt",
       good.substr(0, 20) + std::string(good.size() - 40, 'x') + good.substr(good.size() - 20),
       "the archive cannot be read"},
      {"a bomb", MakeArchive(bomb, "tar.gz"), "taken for a compression bomb"},
      {"empty", "", "the archive cannot be read"},
  };
  const auto before = LibraryFiles("static");
  for (const auto& c : cases) {
    auto o = import(c.archive, "");
    EXPECT_EQ(o["code"].as_int64(), 10001) << c.what << ": " << boost::json::serialize(o);
    EXPECT_NE(std::string(o["error"].as_string()).find(c.says), std::string::npos)
        << c.what << ": " << o["error"].as_string();
    EXPECT_EQ(LibraryFiles("static"), before) << c.what;
  }
  auto outside = import(good, "../x");
  EXPECT_EQ(outside["code"].as_int64(), 10001);
  auto missing = import(good, "Attacks/Nowhere");
  EXPECT_NE(std::string(missing["error"].as_string()).find("does not exist"), std::string::npos);
}

// Where the central directory record of name begins in a zip.
size_t centralRecord(const std::string& zip, const std::string& name) {
  const std::string sig("PK\x01\x02", 4);
  constexpr size_t kFixed = 46;
  for (size_t at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 1)) {
    if (zip.compare(at + kFixed, name.size(), name) == 0) return at;
  }
  ADD_FAILURE() << "no central directory record of " << name;
  return 0;
}

// A damaged archive is refused whole, on the dry run too, and nothing is written: the
// entries before the damage are no more taken than those after it. Each goes to a
// folder of its own, so that what one case lets through does not hide another.
TEST_F(TransferTest, DamagedArchivesAreRefusedWholeOnTheDryRunToo) {
  const std::vector<Made> entries = {{.name = "a.md", .data = "# A\n"},
                                     {.name = "b.md", .data = std::string(5000, 'b')},
                                     {.name = "c.md", .data = "# C\n"}};
  const std::string zip = MakeArchive(entries, "zip");
  const size_t directory = zip.find(std::string("PK\x01\x02", 4));
  const size_t b_record = centralRecord(zip, "b.md");
  std::string renamed = zip;  // the directory calls b.md x.md
  renamed[b_record + 46] = 'x';
  std::string other_crc = zip;
  other_crc[b_record + 16] = static_cast<char>(other_crc[b_record + 16] ^ 1);
  std::string other_size = zip;
  other_size[b_record + 24] = static_cast<char>(other_size[b_record + 24] ^ 1);

  // A tar's entries of 512-byte blocks: the first ends at 1024, the second's data
  // runs from 1536.
  const std::string tar = MakeArchive(entries, "tar");
  const std::string tar_gz = MakeArchive(entries, "tar.gz");
  // A tar of 128 KiB, a whole number of the xz reader's buffers: its reading reaches
  // the tar's end before the stream's index and footer.
  const std::string tar_xz =
      MakeArchive({{.name = "b.md", .data = std::string(128 * 1024 - 512 - 1024, 'b')}}, "tar.xz");
  const struct {
    std::string what, archive, says;
  } cases[] = {
      {"a zip cut at its central directory", zip.substr(0, directory),
       "the archive cannot be read: the zip has no central directory at its end (cut short?)"},
      {"a zip cut in its central directory", zip.substr(0, b_record + 10),
       "the archive cannot be read: the zip has no central directory at its end (cut short?)"},
      {"a zip whose directory names an entry otherwise", renamed,
       "the archive cannot be read: entry x.md of the zip disagrees with its central "
       "directory (its name)"},
      {"a zip whose directory gives another checksum", other_crc,
       "entry b.md of the zip disagrees with its central directory (its checksum)"},
      {"a zip whose directory gives another size", other_size,
       "entry b.md of the zip disagrees with its central directory (its size)"},
      {"a tar cut after an entry", tar.substr(0, 1024),
       "the archive cannot be read: the tar ends without its end blocks (cut short?)"},
      {"a tar cut in an entry", tar.substr(0, 1536 + 100), "the archive cannot be read"},
      {"a tar.gz without the end of its trailer", tar_gz.substr(0, tar_gz.size() - 4),
       "the archive cannot be read"},
      {"a tar.xz without the end of its footer", tar_xz.substr(0, tar_xz.size() - 4),
       "the archive cannot be read"},
  };
  Put("static/Attacks/Whole/.ordered", R"({"orders":null})");
  for (const std::string* whole : {&zip, &tar_xz}) {
    auto o = import(*whole, "Attacks/Whole", "dry");
    EXPECT_EQ(o["code"].as_int64(), 0) << boost::json::serialize(o);
  }
  int n = 0;
  for (const auto& c : cases) {
    const std::string folder = "Attacks/Case" + std::to_string(++n);
    Put("static/" + folder + "/.ordered", R"({"orders":null})");
    const auto before = LibraryFiles("static");
    for (const char* flags : {"dry", ""}) {
      auto o = import(c.archive, folder, flags);
      EXPECT_EQ(o["code"].as_int64(), 10001)
          << c.what << " " << flags << ": " << boost::json::serialize(o).substr(0, 300);
      EXPECT_NE(std::string(o["error"].as_string()).find(c.says), std::string::npos)
          << c.what << ": " << o["error"].as_string();
    }
    EXPECT_TRUE(LibraryFiles("static") == before) << c.what << ": something was written";
  }
}

// An archive past the form's memory part is read from the file it spilled to, where a
// zip's central directory is found as in memory.
TEST_F(TransferTest, ALargeZipIsReadThroughItsDirectoryFromItsFile) {
  std::mt19937_64 random(7);
  std::string filler(34u << 20, '\0');
  for (size_t i = 0; i + 8 <= filler.size(); i += 8) {
    const uint64_t v = random();
    std::memcpy(filler.data() + i, &v, sizeof v);
  }
  const std::string zip = MakeArchive({{.name = "Attacks/Big/a.md", .data = "# A\n"},
                                       {.name = "Attacks/Big/filler.bin", .data = filler},
                                       {.name = "Attacks/Big/z.md", .data = "# Z\n"}},
                                      "zip-store");
  const auto before = LibraryFiles("static");
  // Cut in its directory, after the records of its first two entries.
  auto cut = import(zip.substr(0, centralRecord(zip, "Attacks/Big/z.md")), "");
  EXPECT_EQ(cut["code"].as_int64(), 10001) << boost::json::serialize(cut).substr(0, 300);
  EXPECT_NE(boost::json::serialize(cut).find("the zip has no central directory at its end"),
            std::string::npos);
  EXPECT_TRUE(LibraryFiles("static") == before) << "something was written";
  auto whole = import(zip, "");
  ASSERT_EQ(whole["code"].as_int64(), 0) << boost::json::serialize(whole).substr(0, 300);
  EXPECT_EQ(Names(whole["data"].at("added")),
            (std::vector<std::string>{"Attacks/Big/a.md", "Attacks/Big/z.md"}));
  EXPECT_EQ(ReadFile("static/Attacks/Big/z.md"), "# Z\n");
}

}  // namespace
