// The editor's routes through the real server on a generated library of 5,000
// documents, about 20 MB of Markdown in 100 folders, each folder with its ordering
// file: the first start-up, which imports the whole library into var/history, and a
// start-up that finds the history made; 1,000 saves of one 20 KB document over one
// kept-alive connection, each changing one line of the last, the first 200 as the save
// round trip (with the history's commit and the index's upkeep in it), the last 200
// against them, and all of them (the packing of the history's objects among them); the
// preview of a 100 KB document against the converter's own time on the same text in
// this process, best of 50 each; the listing of that document's 1,000 versions, the
// first call and the median of 20 more, in the server that made them and in one freshly
// started on them; and the growth of var/history (the sum of its file sizes) over the
// 1,000 saves against the text they sent. Prints figures; asserts nothing.
//
//   editor_bench BINARY PORT WORKDIR  (WORKDIR without var/; JWT_SALT and ADMIN_PASSWORD
//                                      in the environment)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corpus.h"
#include "http_connection.h"
#include "library_files.h"
#include "measure.h"
#include "server_process.h"
#include "service/markdown/convert.h"

namespace {

using marrow::bench::Bytes;
using marrow::bench::BytesBelow;
using marrow::bench::Clock;
using marrow::bench::Connection;
using marrow::bench::FilesBelow;
using marrow::bench::MsSince;
using marrow::bench::Percentile;
using marrow::bench::Reply;
using marrow::bench::Rng;

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

// ---------------------------------------------------------------------------------------
// The library: 2 categories x 5 folders x (1 + 9 subfolders) = 100 folders of 50
// documents each (library_files.h). The sources are the converter benchmarks' corpus,
// each from its own seed.

constexpr size_t kDocumentsPerFolder = 50;

uint64_t makeLibrary(const std::string& root, size_t* documents) {
  uint64_t bytes = 0;
  Rng layout(0x656469746f7221ULL);
  *documents = marrow::bench::WriteLibrary(
      root, 5, kDocumentsPerFolder, [&](size_t number, const std::string&) {
        // Sections are finished past the target: about 4 KB on average.
        std::string source = marrow::bench::GenerateCorpus(100 + layout.Below(2000),
                                                           marrow::bench::kCorpusSeed + number + 1);
        bytes += source.size();
        return marrow::bench::LibraryDocument{"doc-" + std::to_string(number) + ".md",
                                              std::move(source)};
      });
  return bytes;
}

// ---------------------------------------------------------------------------------------
// The text being edited: one line rewritten per save, as a writer changes a little
// between two saves, so each version is about as long as the last and differs from it
// in one place.

constexpr std::array<std::string_view, 16> kEditWords = {
    "revised", "wording", "clearer", "the", "server", "keeps", "every",  "version",
    "of",      "this",    "page",    "and", "shows",  "them",  "newest", "first"};

void editOneLine(std::string& text, Rng& rng, size_t save) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const size_t at = rng.Below(text.size());
    if (text[at] == '\n') continue;
    const size_t newline = text.rfind('\n', at);
    const size_t begin = newline == std::string::npos ? 0 : newline + 1;
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + begin, end - begin);
    // Blank lines and fences hold the blocks apart: rewriting them would change more
    // than a line.
    if (line.size() < 20 || line.starts_with("```") || line.starts_with("~~~")) continue;
    std::string edited = "Revised in save " + std::to_string(save) + ":";
    while (edited.size() < line.size()) {
      edited += ' ';
      edited += rng.Pick(kEditWords);
    }
    text.replace(begin, end - begin, edited);
    return;
  }
  text += "\nRevised in save " + std::to_string(save) + ".\n";
}

// ---------------------------------------------------------------------------------------
// HTTP/1.1 over loopback, one kept-alive connection.

std::string jsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  out.reserve(s.size() + s.size() / 16 + 2);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The answer's string at "key":"..."; empty when it has none. Strings in it are JSON
// strings: a key in quotes cannot appear inside one.
std::string stringAt(const std::string& body, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\":\"";
  const size_t at = body.find(quoted);
  if (at == std::string::npos) return {};
  std::string out;
  for (size_t i = at + quoted.size(); i < body.size() && body[i] != '"'; ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) ++i;
    out += body[i];
  }
  return out;
}

bool succeeded(const std::optional<Reply>& r) {
  return r && r->status == 200 && r->body.starts_with("{\"code\":0,");
}

const std::string kJson = "Content-Type: application/json\r\n";

std::string adminToken(Connection& c) {
  const char* password = std::getenv("ADMIN_PASSWORD");
  const auto r = c.Send("POST", "/v1/auth/login/admin", kJson,
                        R"({"type":"account","username":"admin","password":)" +
                            jsonString(password ? password : "") + "}");
  return succeeded(r) ? stringAt(r->body, "token") : std::string();
}

// Waits for the search index's pass over the library to end, which would otherwise
// share the machine with the saves; false after `limit`.
bool waitIndexed(Connection& c, std::chrono::seconds limit) {
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < limit) {
    const auto r = c.Send("GET", "/v1/search?q=x&limit=1", "");
    if (succeeded(r) && r->body.find("\"indexing\":false") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct Server {
  pid_t pid = 0;  // -1 once it ended by itself
  std::optional<Connection> conn;
  std::string auth;  // the Authorization header line
  double start_ms = 0;
};

// Starts the server in work and times it to its open port, then signs in.
bool startServer(const char* binary, const char* port, const std::string& work, Server* s) {
  // An answer from a port already taken would be another server's.
  if (Connection(std::atoi(port)).Open()) return false;
  const auto t0 = Clock::now();
  s->pid = marrow::bench::StartServer(binary, port, work.c_str());
  s->conn = marrow::bench::ConnectWithin(std::atoi(port), std::chrono::seconds(300), &s->pid);
  s->start_ms = MsSince(t0);
  if (!s->conn) return false;
  const std::string token = adminToken(*s->conn);
  s->auth = "Authorization: " + token + "\r\n";
  return !token.empty();
}

// About 20 KB of the corpus, its last section whole: the generator finishes the section
// it is in past its target, so the target comes down until the text fits.
std::string twentyKB() {
  constexpr size_t kSize = 20 * 1024;
  std::string text;
  for (size_t target = kSize; target > 1024; target -= 256) {
    text = marrow::bench::GenerateCorpus(target, 0x73617665ULL);
    if (text.size() <= kSize + 256) break;
  }
  return text;
}

constexpr std::string_view kFolder = "Attacks/folder-0";
constexpr std::string_view kName = "editor-bench.md";

struct SaveStats {
  std::vector<double> ms;
  size_t failed = 0, unrecorded = 0;
  uint64_t bytes_sent = 0;  // of text
};

// Saves the next `count` versions of the text, each from the version the last save
// returned.
void saveVersions(Connection& c, const std::string& auth, std::string& text, std::string& version,
                  Rng& rng, size_t count, SaveStats* stats) {
  for (size_t i = 0; i < count; ++i) {
    const size_t save = stats->ms.size() + 1;
    if (save > 1) editOneLine(text, rng, save);
    const std::string body = std::string(R"({"full_path":)") + jsonString(kFolder) +
                             R"(,"file_name":)" + jsonString(kName) + R"(,"text":)" +
                             jsonString(text) + R"(,"version":)" + jsonString(version) + "}";
    const auto t0 = Clock::now();
    const auto r = c.Send("POST", "/v1/admin/save", kJson + auth, body);
    stats->ms.push_back(MsSince(t0));
    stats->bytes_sent += text.size();
    if (!succeeded(r)) {
      ++stats->failed;
      if (!c.Open()) return;
      continue;
    }
    version = stringAt(r->body, "version");
    // A history that could not be written says why; a kept one says nothing.
    if (!stringAt(r->body, "history").empty()) ++stats->unrecorded;
  }
}

struct Listing {
  double first_ms = -1, p50_ms = -1;
  size_t versions = 0;
  bool ok = true;
};

Listing listHistory(Connection& c, const std::string& auth) {
  const std::string target = "/v1/admin/history?full_path=" + percentEncoded(kFolder) +
                             "&file_name=" + percentEncoded(kName);
  Listing l;
  std::vector<double> warm;
  for (int i = 0; i < 21; ++i) {
    const auto t0 = Clock::now();
    const auto r = c.Send("GET", target, auth);
    const double ms = MsSince(t0);
    if (!succeeded(r)) {
      l.ok = false;
      return l;
    }
    if (i == 0) {
      l.first_ms = ms;
      for (size_t p = r->body.find("\"id\":\""); p != std::string::npos;
           p = r->body.find("\"id\":\"", p + 1)) {
        ++l.versions;
      }
    } else {
      warm.push_back(ms);
    }
  }
  l.p50_ms = Percentile(warm, 0.5);
  return l;
}

void printSaves(const char* what, const std::vector<double>& ms, const char* target) {
  std::printf("%s: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms%s\n", what,
              Percentile(ms, 0.5), Percentile(ms, 0.9), Percentile(ms, 0.99), Percentile(ms, 1.0),
              target);
}

// A 100 KB preview against the converter in this process, interleaved, best of 50.
void measurePreview(Server& s) {
  const std::string source = marrow::bench::GenerateCorpus(100 * 1024);
  // As the editor sends it: the text as the body.
  const std::string& preview_body = source;
  double best_preview = 1e9, best_convert = 1e9;
  size_t preview_bytes = 0, convert_bytes = 0;
  bool preview_ok = true;
  for (int i = 0; i < 50 && preview_ok; ++i) {
    auto t0 = Clock::now();
    const auto r =
        s.conn->Send("POST", "/v1/admin/preview",
                     "Content-Type: text/markdown; charset=utf-8\r\n" + s.auth, preview_body);
    const double p = MsSince(t0);
    t0 = Clock::now();
    const auto html = marrow::service::markdown::ConvertMarkdown(source);
    const double c = MsSince(t0);
    preview_ok = r && r->status == 200 && html.has_value();
    if (!preview_ok) break;
    best_preview = std::min(best_preview, p);
    best_convert = std::min(best_convert, c);
    preview_bytes = r->body.size();
    convert_bytes = html->size();
  }
  if (preview_ok) {
    std::printf(
        "editor preview of a %.0f KB document, best of 50: POST /v1/admin/preview %.2f ms, "
        "ConvertMarkdown in this process %.2f ms; ratio %.2f (target <= 1.3); HTML %zu bytes "
        "from the server, %zu in process\n",
        static_cast<double>(source.size()) / 1024, best_preview, best_convert,
        best_preview / best_convert, preview_bytes, convert_bytes);
  } else {
    std::printf("editor preview: the server did not answer with HTML\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BINARY PORT WORKDIR\n", argv[0]);
    return 2;
  }
  const char* binary = argv[1];
  const std::string work = argv[3];
  const std::string history = work + "/var/history";
  if (std::filesystem::exists(work + "/var")) {
    std::printf("editor: %s/var exists; the history must start empty\n", work.c_str());
    return 1;
  }

  size_t documents = 0;
  const uint64_t md_bytes = makeLibrary(work + "/static", &documents);
  std::printf("editor: %zu documents in %zu folders, %.1f MB of Markdown\n", documents,
              documents / kDocumentsPerFolder, mb(md_bytes));

  // The first start imports the library into a new history before the port opens.
  Server s;
  if (!startServer(binary, argv[2], work, &s)) {
    std::printf("editor: %s\n",
                s.pid == 0  ? "the port is taken"
                : s.pid < 0 ? "the server ended at start-up (is BINARY an absolute path?)"
                : !s.conn   ? "the server did not open its port within 300 s"
                            : "the login was refused (are JWT_SALT and ADMIN_PASSWORD set?)");
    if (s.pid > 0) marrow::bench::StopServer(s.pid);
    return 1;
  }
  const uint64_t imported = BytesBelow(history, Bytes::kFileSizes);
  std::printf(
      "editor first start-up, the library imported into var/history: %.2f s to the open port; "
      "history %.1f MB in %zu files\n",
      s.start_ms / 1000, mb(imported), FilesBelow(history));
  const auto i0 = Clock::now();
  if (!waitIndexed(*s.conn, std::chrono::seconds(600))) {
    std::printf("editor: the search index was not built within 600 s\n");
    marrow::bench::StopServer(s.pid);
    return 1;
  }
  std::printf("  then the search index built in the background: %.2f s more (waited for)\n",
              MsSince(i0) / 1000);

  // 1,000 saves of one 20 KB document, a new one first.
  std::string text = twentyKB();
  std::string version;
  Rng rng(0x65646974ULL);
  SaveStats saves;
  const uint64_t before = BytesBelow(history, Bytes::kFileSizes);
  saveVersions(*s.conn, s.auth, text, version, rng, 200, &saves);
  if (saves.ms.size() == 200) {
    saveVersions(*s.conn, s.auth, text, version, rng, 800, &saves);
  }
  const uint64_t after = BytesBelow(history, Bytes::kFileSizes);
  const std::vector<double> first200(saves.ms.begin(),
                                     saves.ms.begin() + std::min<size_t>(200, saves.ms.size()));
  char what[160];
  std::snprintf(what, sizeof what,
                "editor save round trip with the history's commit, %zu KB document, first 200 "
                "saves on one kept-alive connection",
                text.size() / 1024);
  printSaves(what, first200, " (target p50 <= 20 ms)");
  if (saves.ms.size() == 1000) {
    printSaves("  saves 801 to 1,000, with 800 more versions behind them",
               std::vector<double>(saves.ms.end() - 200, saves.ms.end()), "");
  }
  printSaves("  all of them, among them those that packed the history's objects", saves.ms, "");
  std::printf("  %zu saves made, %zu failed, %zu not recorded in the history\n", saves.ms.size(),
              saves.failed, saves.unrecorded);

  // The listing, in the server that made the versions.
  const Listing warm = listHistory(*s.conn, s.auth);

  measurePreview(s);

  marrow::bench::StopServer(s.pid);

  // The same listing from a server that has just opened the history made above, once
  // its index has looked over the library again, which would share the machine.
  Server again;
  const bool restarted = startServer(binary, argv[2], work, &again) &&
                         waitIndexed(*again.conn, std::chrono::seconds(600));
  if (restarted) {
    std::printf("editor start-up with var/history made (%zu files): %.2f s to the open port\n",
                FilesBelow(history), again.start_ms / 1000);
  }
  const Listing fresh = restarted ? listHistory(*again.conn, again.auth) : Listing{.ok = false};
  if (again.pid > 0) marrow::bench::StopServer(again.pid);

  std::printf("editor history of a document with %zu saves, GET /v1/admin/history:\n",
              saves.ms.size());
  for (const auto& [l, where] : {std::pair{warm, "in the server that saved them"},
                                 std::pair{fresh, "in a server just started on them"}}) {
    if (!l.ok) {
      std::printf("  %s: not answered\n", where);
      continue;
    }
    std::printf(
        "  %s: %zu versions listed (%s 1,000); first call %.2f ms, then p50 of 20 %.2f "
        "ms (target <= 50 ms)\n",
        where, l.versions, l.versions >= 1000 ? "at least" : "fewer than", l.first_ms, l.p50_ms);
  }

  const uint64_t growth = after - before;
  std::printf(
      "editor var/history after %zu saves of a %zu KB document: %.2f MB before, %.2f MB after "
      "(sum of file sizes); growth %.2f MB for %.2f MB of text saved, ratio %.2f\n",
      saves.ms.size(), text.size() / 1024, mb(before), mb(after), mb(growth), mb(saves.bytes_sent),
      static_cast<double>(growth) / static_cast<double>(saves.bytes_sent));
  return 0;
}
