/*
 * Tests how Bind fills a record from JSON, URL-encoded and multipart requests. A table gives the
 * input of each case and either the exact error text or the fields expected afterwards, and one
 * loop builds the request, binds it to a fresh record and compares. A second test runs through the
 * accepted and refused spellings of a form flag, sending the good ones in the body and the bad
 * ones in the query string.
 */
#include "serverkit/http/binding.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace serverkit::http {
namespace {

// A record shaped like the login request: two texts and a flag. Every case starts
// from non-default values so that "left as it was" and "set" can be told apart.
struct Record {
  std::string file_name = "was";
  std::string full_path = "was";
  bool auto_login = true;
};

// file_name and FileName differ by more than case, so the form key does not match even the JSON
// lookup that ignores case; autoLogin and AutoLogin differ in case alone. The targets point into
// r, which has to outlive the call to Bind.
Status bindRecord(const Request& req, Record& r) {
  const BindField fields[] = {
      {"file_name", "FileName", &r.file_name},
      {"full_path", "FullPath", &r.full_path},
      {"autoLogin", "AutoLogin", &r.auto_login},
  };
  return Bind(req, fields);
}

// Bind picks its decoder by the media type, not by the method, so POST serves every case, even the
// one with only a query string.
Request makeRequest(std::string_view content_type, std::string_view body, std::string_view query) {
  Request req;
  req.method = "POST";
  // An empty type leaves the header out altogether, so the case tests a request without
  // Content-Type and not one with an empty value.
  if (!content_type.empty()) req.headers.Set("Content-Type", std::string(content_type));
  req.body = std::string(body);
  req.raw_query = std::string(query);
  return req;
}

// The rows of the table fill these members by position, so a new member belongs at the end and
// needs a default.
struct Case {
  std::string_view name;
  std::string_view content_type;  // empty: no Content-Type header
  std::string_view body;
  std::string_view query;
  // Expected outcome: either an error text, or the three fields.
  std::string_view error;
  // These defaults repeat those of Record, so a row can stop after the last field it expects to
  // change. Both sets must be changed together, or the shorter rows fail.
  std::string_view file_name = "was";
  std::string_view full_path = "was";
  bool auto_login = true;
};

constexpr std::string_view kJson = "application/json";
// Bind does not look for this type by name: it takes the same branch as any type other than the
// JSON and multipart ones, as the text/plain row shows.
constexpr std::string_view kForm = "application/x-www-form-urlencoded";
// The colon is why the boundary is quoted, since a MIME parameter value may hold one only inside
// quotes. The delimiter lines in the bodies carry b:1 without the quotes.
constexpr std::string_view kMultipart = "multipart/form-data; boundary=\"b:1\"";

// An empty error means success is expected. In the row with the first wrong member, autoLogin is
// reported although file_name comes first in the field list, because bindJson walks the members in
// body order. In the byte by byte row, ff and the lone c3 each become one U+FFFD, the complete é
// stays, and the cut-off pair e4 b8 becomes two.
const Case kCases[] = {
    // JSON
    {"json exact keys", kJson, R"({"file_name":"a.md","full_path":"Attacks/x","autoLogin":false})",
     "", "", "a.md", "Attacks/x", false},
    {"json keys without regard to case", kJson, R"({"FILE_NAME":"a.md","Full_Path":"p"})", "", "",
     "a.md", "p"},
    {"json exact key wins when it comes last", kJson, R"({"File_Name":"fold","file_name":"exact"})",
     "", "", "exact"},
    {"json exact key wins when it comes first", kJson,
     R"({"file_name":"exact","FILE_NAME":"fold"})", "", "", "exact"},
    {"json exact key wins over a folded key of the wrong type", kJson,
     R"({"File_Name":1,"file_name":"exact"})", "", "", "exact"},
    {"json last of several folded keys", kJson, R"({"File_Name":1,"FILE_NAME":"last"})", "", "",
     "last"},
    {"json first wrong member in the body is reported", kJson,
     R"({"autoLogin":"no","file_name":5})", "",
     R"(cannot unmarshal string into field "autoLogin" of type bool)"},
    {"json repeated key: last counts", kJson, R"({"file_name":"1","file_name":"2"})", "", "", "2"},
    {"json unknown keys ignored", kJson, R"({"x":{"file_name":[1,{"y":null}]},"full_path":"p"})",
     "", "", "was", "p"},
    {"json only the first value is read", kJson, R"({"file_name":"a"} {"file_name":"b"} garbage)",
     "", "", "a"},
    {"json number completed at end of body", kJson, "42", "",
     "cannot unmarshal number into request record"},
    {"json null members leave fields", kJson, R"({"file_name":null,"autoLogin":null})", "", ""},
    {"json top-level null leaves fields", kJson, " null ", "", ""},
    {"json query not read", kJson, "{}", "FileName=q", ""},
    {"json media type parameters ignored", "application/json; charset=utf-8",
     R"({"file_name":"a"})", "", "", "a"},
    {"json invalid UTF-8 repaired", kJson, "{\"file_name\":\"a\xff\"}", "", "", "a\xEF\xBF\xBD"},
    {"json invalid UTF-8 repaired byte by byte", kJson,
     "{\"file_name\":\"0123456789\xff\xc3\u00e9z\xe4\xb8\"}", "", "",
     "0123456789\xEF\xBF\xBD\xEF\xBF\xBD\u00e9z\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"json empty body", kJson, "", "", "EOF"},
    {"json blank body", kJson, " \r\n\t", "", "EOF"},
    {"json truncated", kJson, R"({"file_name":"a")", "", "unexpected EOF"},
    {"json truncated literal", kJson, "tru", "", "unexpected EOF"},
    {"json malformed", kJson, "{file_name}", "",
     "invalid JSON: syntax error at offset 1 (character 'f')"},
    {"json malformed control byte", kJson, "\x01", "",
     "invalid JSON: syntax error at offset 0 (byte 0x01)"},
    {"json top-level array", kJson, R"([{"file_name":"a"}])", "",
     "cannot unmarshal array into request record"},
    {"json number into text", kJson, R"({"file_name":5})", "",
     R"(cannot unmarshal number into field "file_name" of type string)"},
    {"json object into text", kJson, R"({"Full_path":{}})", "",
     R"(cannot unmarshal object into field "full_path" of type string)"},
    {"json string into flag", kJson, R"({"autoLogin":"true"})", "",
     R"(cannot unmarshal string into field "autoLogin" of type bool)"},

    // URL-encoded forms, and every media type that is not JSON or multipart
    {"form fields", kForm, "FileName=a.md&FullPath=Attacks%2Fx&AutoLogin=0", "", "", "a.md",
     "Attacks/x", false},
    {"form plus and percent decoding", kForm, "FileName=a+b%20c%2B", "", "", "a b c+"},
    {"form body beats query", kForm, "FileName=body", "FileName=query&FullPath=q", "", "body", "q"},
    {"form first of repeated keys", kForm, "FileName=1&FileName=2", "", "", "1"},
    {"form keys are exact case", kForm, "filename=x&file_name=y&FILENAME=z", "", ""},
    {"form query alone", "", "", "FileName=q&AutoLogin=", "", "q", "was", false},
    {"form without content type reads the body", "", "FileName=b", "", "", "b"},
    {"form unknown media type reads the body", "text/plain", "FileName=b", "", "", "b"},
    {"form media type compared exactly", "Application/JSON", R"({"file_name":"a"})", "", ""},
    {"form bad escape in body", kForm, "FileName=%zz", "FullPath=q",
     R"(invalid URL escape in "FileName=%zz")"},
    {"form bad escape in query", kForm, "FileName=a", "FullPath=%4",
     R"(invalid URL escape in "FullPath=%4")"},
    {"form bad flag", kForm, "AutoLogin=yes", "",
     R"(invalid boolean value "yes" for form field "AutoLogin")"},

    // multipart
    {"multipart fields, query not read", kMultipart,
     "--b:1\r\n"
     "Content-Disposition: form-data; name=\"FileName\"\r\n\r\n"
     "a.md\r\n"
     "--b:1\r\n"
     "Content-Disposition: form-data; name=\"AutoLogin\"\r\n\r\n"
     "F\r\n"
     "--b:1--\r\n",
     "FullPath=q", "", "a.md", "was", false},
    {"multipart file part is not a text field", kMultipart,
     "--b:1\r\n"
     "Content-Disposition: form-data; name=\"FileName\"; filename=\"x.md\"\r\n"
     "Content-Type: text/markdown\r\n\r\n"
     "# x\r\n"
     "--b:1--\r\n",
     "", ""},
    {"multipart missing boundary", "multipart/form-data", "FileName=a", "",
     "no multipart boundary param in Content-Type"},
    {"multipart empty body", kMultipart, "", "", "multipart: no boundary found in body"},
};

TEST(BindTest, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new record for each case keeps values bound by one row from hiding a failure in the next.
    Record r;
    const Status st = bindRecord(makeRequest(c.content_type, c.body, c.query), r);
    if (!c.error.empty()) {
      // error() is read next, so an unexpected success has to end the test here.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
      // The fields are not compared after a failure, because Bind may have set some of them before
      // it met the bad one: members ahead of it in a JSON body are already stored.
      continue;
    }
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_EQ(r.file_name, c.file_name);
    EXPECT_EQ(r.full_path, c.full_path);
    EXPECT_EQ(r.auto_login, c.auto_login);
  }
}

TEST(BindTest, FormFlagSpellings) {
  struct FlagCase {
    std::string_view value;
    bool want;
  };
  // The twelve spellings that parseFormBool lists, plus the empty value, which counts as false.
  const FlagCase cases[] = {
      {"1", true},      {"t", true},      {"T", true},  {"TRUE", true}, {"true", true},
      {"True", true},   {"0", false},     {"f", false}, {"F", false},   {"FALSE", false},
      {"false", false}, {"False", false}, {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Record r;
    // Starting from the opposite value proves that Bind wrote the flag: for the empty value it
    // starts as true and must end as false.
    r.auto_login = !c.want;
    ASSERT_TRUE(bindRecord(makeRequest(kForm, "AutoLogin=" + std::string(c.value), ""), r));
    EXPECT_EQ(r.auto_login, c.want);
  }
  // Spellings are matched whole and with exact case, so tRUE fails although TRUE, true and True
  // pass. Only the failure is tested here; the error text is covered by the bad flag row of the
  // table.
  for (std::string_view bad : {"yes", "tRUE", "2", " true", "on"}) {
    SCOPED_TRACE(bad);
    Record r;
    // EXPECT lets the loop go on, so one run shows every spelling that was wrongly accepted.
    EXPECT_FALSE(bindRecord(makeRequest(kForm, "", "AutoLogin=" + std::string(bad)), r));
  }
}

}  // namespace
}  // namespace serverkit::http
