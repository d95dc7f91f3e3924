/*
 * Drives MultipartStreamParser with hand-written bodies, cut into chunks of many sizes, and
 * compares the resulting form or error text with what is expected. The first tests stay within the
 * default memory limit, so file parts remain in memory. The MultipartSpillTest fixture lowers that
 * limit to 100 bytes and points spilled parts at a directory of its own, where counting entries
 * shows whether temporary files were created and removed. The bodies use the boundary XyZ, except
 * where a wrong or invalid one is the point.
 */
#include "serverkit/http/protocol/multipart_parser.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serverkit/testing/temp_work_dir.h"

namespace serverkit::http {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::StartsWith;

using Fields = std::vector<std::pair<std::string, std::string>>;
// field, filename, content type, content
using FileSummary = std::tuple<std::string, std::string, std::string, std::string>;

// The CRLF after the value is not part of it: the parser takes it as the start of the next
// delimiter. A body built from these parts still needs "--XyZ--" at its end.
std::string textPart(std::string_view name, std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

// The name and file name go in unescaped, so a quote or backslash in them would change how the
// header parses.
std::string filePart(std::string_view name, std::string_view filename, std::string_view content) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"; filename=\"" + std::string(filename) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n";
}

// Feeds body in pieces of chunk bytes (0: all at once) and finishes.
Result<MultipartForm> parse(std::string_view body, size_t chunk, MultipartLimits limits = {}) {
  MultipartStreamParser parser("XyZ", std::move(limits));
  // A step of 0 would never end the loop; one more than the size gives a single Write and is
  // nonzero for an empty body too.
  if (chunk == 0) chunk = body.size() + 1;
  for (size_t i = 0; i < body.size(); i += chunk) {
    // The first failing Write ends the parse, so callers see its error without Finish being
    // called.
    if (auto st = parser.Write(body.substr(i, chunk)); !st) return Fail(st.error());
  }
  return parser.Finish();
}

// Reads the content through ReadAll, so parts in memory and spilled parts compare alike, and
// checks on the way that the recorded size matches the bytes.
std::vector<FileSummary> summarise(const MultipartForm& form) {
  std::vector<FileSummary> out;
  for (const FormFile& f : form.Files()) {
    auto content = f.ReadAll();
    EXPECT_TRUE(content) << content.error().Text();
    EXPECT_EQ(f.size, content ? content->size() : 0);
    out.emplace_back(f.field, f.filename, f.content_type, content.value_or("<unreadable>"));
  }
  return out;
}

size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A chunk can end at any byte, so the parser has to carry a half-matched delimiter, a header line
// or padding over to the next Write. Trying each chunk size up to the whole body puts the cuts in
// many such places, and the result must not depend on them.
TEST(MultipartStreamParserTest, WellFormedBodiesInEveryChunkSize) {
  // Content that looks like delimiters without being one: no line break before it,
  // another character after it, or only part of the boundary.
  const std::string binary = "--XyZ\r\n" + std::string("\0\x01\xff", 3) +
                             "\r\n--XyZa\r\n--XyZ-x\r\n--Xy\r\r\n--X\n--XyZ\r\n-\r\n--XyZ-";
  struct Case {
    std::string name;
    std::string body;
    Fields fields;
    std::vector<FileSummary> files;
  };
  // Some results worth tracing: %FC in ISO-8859-1 is the byte 0xFC and becomes 0xC3 0xBC, "ü" in
  // UTF-8. "bad%zz" does not decode, so the plain filename is used. "--XyZ is not a delimiter"
  // fails at the "i" after the blank, and the line is skipped as preamble. In the binary content,
  // "\r\n--XyZa" matches the whole delimiter, and the "a" turns it back into content. In the last
  // but one case the first line ends in a bare LF, so the delimiter is "\n--XyZ" and the CRLF
  // before it stays in the value.
  const Case cases[] = {
      {"names and file names",
       "--XyZ\r\n"
       "content-disposition: Form-Data; NAME=\"q\\\"\\\\\"\r\n\r\nv\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=plain\r\n\r\nw\r\n"
       // filename* wins over filename; file names are kept as sent, paths and all.
       "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"fallback.md\"; "
       "filename*=UTF-8''%C3%BCber%20%E2%82%AC.md\r\nContent-Type: text/markdown\r\n\r\n# t\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; "
       "filename*=iso-8859-1'en'%FCber.md\r\n\r\nx\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"a.md\"; "
       "filename*=UTF-8''bad%zz\r\n\r\ny\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"win\"; filename=\"C:\\docs\\a.md\"\r\n\r\n"
       "\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"up\"; filename=\"../../etc/passwd\"\r\n"
       "\r\n\r\n"
       "--XyZ--\r\n",
       {{"q\"\\", "v"}, {"plain", "w"}},
       {{"doc", "über €.md", "text/markdown", "# t"},
        {"doc", "über.md", "", "x"},
        {"doc", "a.md", "", "y"},
        {"win", "C:\\docs\\a.md", "", ""},
        {"up", "../../etc/passwd", "", ""}}},
      {"preamble, padding, folded headers, epilogue",
       "preamble\r\n--XyZ is not a delimiter\r\n--XyZ- neither\r\n--XyZ \t\r\n"
       "Content-Disposition: form-data;\r\n\tname=\"a\"\r\n\r\n1\r\n"
       "--XyZ\t \r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n"
       "--XyZ--  \r\nepilogue\r\n--XyZ\r\nContent-Disposition: form-data; name=\"c\"\r\n\r\n3",
       {{"a", "1"}, {"b", "2"}},
       {}},
      {"empty and skipped parts",
       textPart("empty", "") +
           // An empty file input is an empty text value, as browsers send it.
           "--XyZ\r\nContent-Disposition: form-data; name=\"none\"; filename=\"\"\r\n\r\n\r\n" +
           filePart("f", "empty.bin", "") +
           "--XyZ\r\nContent-Disposition: attachment; name=\"x\"; filename=\"x\"\r\n\r\nx\r\n"
           "--XyZ\r\nContent-Disposition: form-data; filename=\"x\"\r\n\r\nunnamed\r\n"
           "--XyZ\r\n\r\nno headers\r\n"
           "--XyZ--",
       {{"empty", ""}, {"none", ""}},
       {{"f", "empty.bin", "application/octet-stream", ""}}},
      {"binary content with fake delimiters",
       filePart("bin", "b.bin", binary) + textPart("t", binary) + "--XyZ--",
       {{"t", binary}},
       {{"bin", "b.bin", "application/octet-stream", binary}}},
      {"bare line feeds",
       "--XyZ\nContent-Disposition: form-data; name=\"lf\"\n\nline1\nline2\r\n\n--XyZ\n"
       "Content-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n\n--XyZx\n--XyZ--",
       {{"lf", "line1\nline2\r\n"}},
       {{"f", "f", "", "\n--XyZx"}}},
      {"no parts", "--XyZ--", {}, {}},
  };
  for (const auto& c : cases) {
    // Chunk 0 means one Write of everything; 1 feeds single bytes, which exercises the held-back
    // delimiter match at each step.
    for (size_t chunk = 0; chunk <= c.body.size(); ++chunk) {
      SCOPED_TRACE(c.name + ", chunk " + std::to_string(chunk));
      const auto form = parse(c.body, chunk);
      ASSERT_TRUE(form) << form.error().Text();
      EXPECT_EQ(form->Fields(), c.fields);
      EXPECT_EQ(summarise(*form), c.files);
      // The contents are far below the default max_memory, so nothing may spill.
      for (const FormFile& f : form->Files()) EXPECT_THAT(f.temp_path, IsEmpty());
    }
  }
}

// The body in 1-byte writes is made of near-delimiters, which a search that looked
// back over what it had seen would turn quadratic; this one finishes at once.
TEST(MultipartStreamParserTest, DelimiterSearchIsLinear) {
  // In each repeat "\r\n--XyZ-" matches the full delimiter and one dash before the next CR breaks
  // it, "\r\n--Xy" stops one byte short, and "\r\n--XyZa" fails right after the match.
  std::string content;
  while (content.size() < (1u << 20)) content += "\r\n--XyZ-\r\n--Xy\r\n--XyZa";
  const std::string body = filePart("f", "f", content) + "--XyZ--";
  MultipartStreamParser parser("XyZ");
  // The view points at the loop variable, which is valid only during the call, so the parser has
  // to copy the content it keeps.
  for (char c : body) ASSERT_TRUE(parser.Write(std::string_view(&c, 1)));
  const auto form = parser.Finish();
  ASSERT_TRUE(form) << form.error().Text();
  ASSERT_EQ(form->Files().size(), 1u);
  // A plain comparison keeps a mismatch from printing two strings of a megabyte each.
  EXPECT_TRUE(form->Files()[0].data == content);
}

// Spilled parts get a directory that holds nothing else, so entries(dir_) is the number of
// temporary files that exist at that moment.
class MultipartSpillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = work_.Path() / "spill";
    fs::create_directory(dir_);
    // Low enough that a part of a few hundred bytes spills, while small parts still stay in
    // memory.
    limits_.max_memory = 100;
    limits_.temp_dir = dir_.string();
  }

  testing::TempWorkDir work_;
  fs::path dir_;
  MultipartLimits limits_;
};

TEST_F(MultipartSpillTest, FilePartsPastTheMemoryLimitSpillAndAreRemovedWithTheForm) {
  const std::string big(300, 'b');
  // 40 bytes of text and a 50-byte file fit; the big file spills with everything it
  // had; 10 more bytes fit exactly; a file after that spills at its first byte.
  const std::string body = textPart("t", std::string(40, 't')) +
                           filePart("small", "s", std::string(50, 's')) +
                           filePart("big", "b", big) + filePart("edge", "e", std::string(10, 'e')) +
                           filePart("late", "l", "L") + "--XyZ--";
  // The chunk size changes when the big file spills, not the outcome. After 40 + 50 = 90 bytes,
  // one large chunk spills at once, while single bytes first fill memory to 100 and spill at the
  // eleventh. Those 10 bytes are then given back, so memory is at 90 again, "edge" brings it to
  // exactly 100, and the one byte of "late" would make 101.
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{64}}) {
    SCOPED_TRACE(chunk);
    auto form = parse(body, chunk, limits_);
    ASSERT_TRUE(form) << form.error().Text();
    ASSERT_EQ(form->Files().size(), 4u);
    const FormFile& small = form->Files()[0];
    const FormFile& spilled = form->Files()[1];
    EXPECT_EQ(small.data, std::string(50, 's'));
    EXPECT_THAT(small.temp_path, IsEmpty());
    EXPECT_THAT(form->Files()[2].temp_path, IsEmpty());
    EXPECT_THAT(form->Files()[3].temp_path, Not(IsEmpty()));

    EXPECT_THAT(spilled.data, IsEmpty());
    EXPECT_EQ(spilled.size, big.size());
    EXPECT_EQ(fs::path(spilled.temp_path).parent_path(), dir_);
    EXPECT_THAT(fs::path(spilled.temp_path).filename().string(), StartsWith("mkb-upload-"));
    struct stat st {};
    ASSERT_EQ(::stat(spilled.temp_path.c_str(), &st), 0);
    // Only the owner may read or write an upload on disk.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(spilled.ReadAll().value_or(""), big);
    EXPECT_EQ(form->Files()[3].ReadAll().value_or(""), "L");

    // The files belong to whichever form the value moved to.
    MultipartForm moved = std::move(*form);
    // The source of the move has no paths left, so assigning over it removes nothing: the files of
    // "big" and "late" remain.
    form = MultipartForm();
    EXPECT_EQ(entries(dir_), 2u);
    EXPECT_EQ(moved.File("big")->ReadAll().value_or(""), big);
    // Move assignment unlinks the files of the form it replaces, so they go here and not only at
    // the end of the scope.
    moved = MultipartForm();
    EXPECT_EQ(entries(dir_), 0u);
  }
}

TEST_F(MultipartSpillTest, TempDirDefaultsToTmpdir) {
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", dir_.c_str(), 1);
  // An empty temp_dir makes the parser's constructor look at TMPDIR, so the variable has to be set
  // before parse runs.
  limits_.temp_dir.clear();
  const auto form = parse(filePart("f", "f", std::string(200, 'x')) + "--XyZ--", 0, limits_);
  // Restored ahead of the assertions, because a failing ASSERT returns from the test and would
  // leave the changed variable to later ones.
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(form) << form.error().Text();
  EXPECT_EQ(fs::path(form->Files()[0].temp_path).parent_path(), dir_);
}

// Covers bodies that end too early, break a limit or are malformed, and checks that the error is
// the same from Write and Finish and that no temporary file outlives it.
TEST_F(MultipartSpillTest, ErrorsLeaveNoTemporaryFiles) {
  limits_.max_parts = 4;
  limits_.max_part_header_bytes = 128;
  limits_.max_field_bytes = 30;
  // Every body but the first starts with a part that has already spilled.
  const std::string spilled = filePart("f", "f", std::string(300, 'x'));
  struct Case {
    std::string body;
    std::string_view error;
  };
  // The limits are hit by the smallest step. "X: ", 123 letters and CRLF make exactly 128 header
  // bytes, so the blank line is what exceeds them; the 200-letter line is refused though it never
  // ends. The spilled file and three text parts make 4, and the next one is too many. Text of 20 +
  // 11 bytes passes 30. The last two bodies fail because the first line ended in CRLF: a second
  // CR, or a bare LF, cannot end a later delimiter line.
  const Case cases[] = {
      {"--Other\r\n" + spilled.substr(7) + "--Other--", "multipart: no boundary found in body"},
      {spilled + "--XyZ\r\nContent-Disposition: form-data; name=a\r\n",
       "multipart: body ends inside part headers"},
      {spilled + textPart("a", "v").substr(0, 60),
       "multipart: body ends before the closing boundary"},
      {spilled + "--XyZ", "multipart: body ends before the closing boundary"},
      {spilled + "--XyZ  ", "multipart: body ends before the closing boundary"},
      {spilled.substr(0, 200), "multipart: body ends before the closing boundary"},
      {spilled + "--XyZ\r\nX: " + std::string(123, 'a') + "\r\n\r\nv\r\n--XyZ--",
       "multipart: part headers exceed 128 bytes"},
      {spilled + "--XyZ\r\nX: " + std::string(200, 'a'),
       "multipart: part headers exceed 128 bytes"},
      {spilled + textPart("a", "1") + textPart("a", "2") + textPart("a", "3") + textPart("a", "4") +
           "--XyZ--",
       "multipart: more than 4 parts"},
      {spilled + textPart("a", std::string(20, 'v')) + textPart("b", std::string(11, 'v')) +
           "--XyZ--",
       "multipart: message too large"},
      {spilled + "--XyZ\r\nno colon\r\n\r\nv\r\n--XyZ--", "multipart: malformed part header line"},
      {spilled + "--XyZ\r\n folded first\r\n\r\nv\r\n--XyZ--",
       "multipart: malformed part header line"},
      {spilled + "--XyZ junk\r\n", "multipart: malformed boundary line"},
      {spilled + "--XyZ\r\r\n", "multipart: malformed boundary line"},
      {spilled + "--XyZ\n", "multipart: malformed boundary line"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      SCOPED_TRACE(std::string(c.error) + ", chunk " + std::to_string(chunk));
      MultipartStreamParser parser("XyZ", limits_);
      Status st;
      // Stops after the first failed Write. A default Status counts as success, so the loop
      // starts.
      for (size_t i = 0; st && i < c.body.size(); i += chunk == 0 ? c.body.size() : chunk) {
        st = parser.Write(std::string_view(c.body).substr(i, chunk == 0 ? c.body.size() : chunk));
      }
      // After a failed Write this returns the stored error; for a body that merely ends early, the
      // Writes succeed and the error arises here.
      const auto form = parser.Finish();
      ASSERT_FALSE(form);
      EXPECT_EQ(form.error().Text(), c.error);
      if (!st) {
        EXPECT_EQ(st.error().Text(), c.error);
      }
      // The error sticks.
      EXPECT_EQ(parser.Write("--XyZ--").error().Text(), c.error);
      // The parser is still alive at this point, so the files were removed by the failure itself
      // and not by the destructor.
      EXPECT_EQ(entries(dir_), 0u);
    }
  }
}

TEST_F(MultipartSpillTest, UnfinishedParseRemovesItsFiles) {
  const std::string body = filePart("a", "a", std::string(300, 'a')) +
                           filePart("b", "b", std::string(300, 'b')) + "--XyZ--";
  {
    MultipartStreamParser parser("XyZ", limits_);
    // The 100 bytes left out are the closing delimiter, the CRLF before it and 91 bytes of "b".
    // The parser thus holds one finished file, already owned by its form, and one still being
    // written; both must go when it is destroyed.
    ASSERT_TRUE(parser.Write(std::string_view(body).substr(0, body.size() - 100)));
    EXPECT_EQ(entries(dir_), 2u);
  }
  EXPECT_EQ(entries(dir_), 0u);
}

TEST_F(MultipartSpillTest, TemporaryFileFailures) {
  // 200 KiB is more than the parser's 64 KiB write buffer, so writes reach the file while the body
  // is still arriving and not only at the end of the part.
  const std::string body = filePart("f", "f", std::string(200 << 10, 'x')) + "--XyZ--";
  {
    MultipartLimits limits = limits_;
    // The directory does not exist, so the failure comes when the part first needs a file, not
    // when the parser is built.
    limits.temp_dir = (dir_ / "missing").string();
    const auto form = parse(body, 0, limits);
    ASSERT_FALSE(form);
    EXPECT_EQ(form.error().Text(), "multipart: create " + limits.temp_dir +
                                       "/mkb-upload-XXXXXX: no such file or directory");
  }
  // A full disk, as far as the parser can tell: writes past the file size limit fail.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Only the soft limit is lowered. The hard limit stays as it was, so the old soft limit can be
  // set again afterwards.
  struct rlimit small = old;
  small.rlim_cur = 100 << 10;
  // By default SIGXFSZ ends the process; when it is ignored, the write returns an error that the
  // parser can report.
  auto* const old_handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The first flush leaves about 68 KiB in the file, and the second would take it to about 128
  // KiB, past the 100 KiB limit. The limit and the signal handler hold for the whole process, so
  // both are put back before anything is asserted.
  const auto form = parse(body, 4096, limits_);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(form);
  EXPECT_THAT(form.error().Text(),
              StartsWith("multipart: write " + dir_.string() + "/mkb-upload-"));
  EXPECT_THAT(form.error().Text(), HasSubstr(": file too large"));
  // Neither the failed creation nor the file that was partly written leaves an entry behind.
  EXPECT_EQ(entries(dir_), 0u);
}

// The constructor cannot return an error, so it puts the parser in the failed state, and the calls
// that follow report it. Line breaks are refused because the delimiter search needs its first
// character, CR or LF, to occur only once in the delimiter.
TEST(MultipartStreamParserTest, InvalidBoundaryFailsEveryCall) {
  for (std::string boundary : {"", "a\r\nb", "a\nb"}) {
    MultipartStreamParser parser(boundary);
    EXPECT_EQ(parser.Write("--a").error().Text(), "multipart: invalid boundary");
    EXPECT_EQ(parser.Finish().error().Text(), "multipart: invalid boundary");
  }
}

}  // namespace
}  // namespace serverkit::http
