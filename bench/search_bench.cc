// Full-text search through the real server on a generated library of 5,000 documents,
// about 20 MB of Markdown, 250 of them in Chinese: the index built from empty against
// grep reading the same sources once, the latency of 200 mixed queries over one
// kept-alive connection, recall of single words against a plain scan of the sources,
// the server's memory after indexing against a server on an empty library, and the
// index's size on disk. Prints figures; asserts nothing.
//
//   search_bench BINARY PORT WORKDIR     (WORKDIR without var/: the index starts empty)
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http_connection.h"
#include "measure.h"
#include "search_corpus.h"
#include "server_process.h"
#include "source_scan.h"
#include "vocabulary.h"

namespace {

using marrow::bench::Bytes;
using marrow::bench::BytesBelow;
using marrow::bench::ChineseVocabulary;
using marrow::bench::Clock;
using marrow::bench::Connection;
using marrow::bench::ConnectWithin;
using marrow::bench::Document;
using marrow::bench::ExcerptAt;
using marrow::bench::GrepSeconds;
using marrow::bench::kPlanted;
using marrow::bench::Lower;
using marrow::bench::Padded;
using marrow::bench::PlaceOf;
using marrow::bench::Rng;
using marrow::bench::ShownAsText;
using marrow::bench::StatusKiB;
using marrow::bench::Vocabulary;
using marrow::bench::WholeWordAt;
using marrow::bench::WordsOf;

// Elapsed time as fractional milliseconds, so a round trip well below 1 ms still shows in the
// percentiles.
double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------------------------------
// HTTP/1.1 over loopback, one kept-alive connection.

// The body of a GET's answer; none when there is none in time.
std::optional<std::string> get(Connection& c, const std::string& target) {
  // Send gives no reply on a timeout, a closed connection or an answer without Content-Length, and
  // closes the connection when an exchange fails. The HTTP status is not looked at here: the body
  // of an error answer is returned too, and parse tells it apart by its code field.
  auto reply = c.Send("GET", target, "");
  if (!reply) return std::nullopt;
  return std::move(reply->body);
}

// Encodes byte by byte, so a multi-byte character becomes several escapes: a space gives %20 and 安
// (E5 AE 89 in UTF-8) gives %E5%AE%89. Letters, digits and - _ . ~ pass unchanged.
std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    // std::isalnum needs a value in the range of unsigned char. A plain char may be negative for
    // bytes above 127, which would be undefined behaviour there and would also break the shift and
    // index below.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Builds the path and query of a search request. An offset of 0 is left out, so the first page and
// a plain query share one form. The quotes around a phrase go through the encoding as %22.
std::string searchTarget(std::string_view q, size_t limit, size_t offset = 0) {
  std::string t = "/v1/search?q=" + percentEncoded(q) + "&limit=" + std::to_string(limit);
  if (offset != 0) t += "&offset=" + std::to_string(offset);
  return t;
}

// The answer's fields this benchmark reads. Strings in it are JSON strings; a key in
// quotes cannot appear inside one.
struct Answer {
  // Set only for an answer whose code is 0. While it is false, the other fields keep their
  // defaults and say nothing about the server.
  bool ok = false;
  bool indexing = false;
  uint64_t done = 0, total = 0;
  // One entry for each hit, in the order of the answer, so a document with several hits stands
  // here several times.
  std::vector<std::string> documents;  // each hit's full_path/file_name
  std::string suggestion;
};

// Reads the digits right after the first occurrence of key, which must carry its quotes and colon,
// as in "done":. A missing key gives 0, which the caller cannot tell from a real 0.
uint64_t numberAfter(const std::string& body, std::string_view key) {
  const size_t at = body.find(key);
  return at == std::string::npos ? 0 : std::strtoull(body.c_str() + at + key.size(), nullptr, 10);
}

// Reads from at, the first character after the opening quote, up to the closing quote. A backslash
// is dropped and the character behind it kept, so an escaped quote does not end the string early.
std::string stringAfter(const std::string& body, size_t at) {
  std::string out;
  for (size_t i = at; i < body.size() && body[i] != '"'; ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) ++i;
    out += body[i];
  }
  return out;
}

// Picks the fields out by text search instead of a JSON parser. This rests on the layout of the
// answer: code comes first, and each hit has its full_path before its file_name. No body, or one
// that begins differently, gives an Answer with ok false.
Answer parse(const std::optional<std::string>& body) {
  Answer a;
  if (!body || !body->starts_with("{\"code\":0,")) return a;
  a.ok = true;
  a.indexing = body->find("\"indexing\":true") != std::string::npos;
  a.done = numberAfter(*body, "\"done\":");
  a.total = numberAfter(*body, "\"total\":");
  static constexpr std::string_view kSuggestion = "\"suggestion\":\"";
  if (const size_t at = body->rfind(kSuggestion); at != std::string::npos) {
    a.suggestion = stringAfter(*body, at + kSuggestion.size());
  }
  static constexpr std::string_view kPath = "\"full_path\":\"", kName = "\"file_name\":\"";
  // Pairs each full_path with the next file_name behind it. Searching on from p + 1 moves past the
  // current key, so the loop advances with every hit.
  for (size_t p = body->find(kPath); p != std::string::npos; p = body->find(kPath, p + 1)) {
    const size_t n = body->find(kName, p);
    if (n == std::string::npos) break;
    a.documents.push_back(stringAfter(*body, p + kPath.size()) + "/" +
                          stringAfter(*body, n + kName.size()));
  }
  return a;
}

// ---------------------------------------------------------------------------------------

double mb(long kib) { return static_cast<double>(kib) / 1024.0; }

// Waits for the server's search to answer and its indexing pass to end; false after
// `limit`.
bool waitIndexed(Connection& c, std::chrono::seconds limit, Answer* last) {
  // Asks with a cheap one-hit query every 50 ms, so the measured end of indexing can lag the real
  // one by about that much plus a round trip. The latest answer stays in *last even on a timeout,
  // and main prints its progress from there.
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < limit) {
    *last = parse(get(c, searchTarget("x", 1)));
    // A total of 0 does not count as finished, though done equals total then as well. An empty
    // library would therefore wait out the whole limit, which is why main polls the empty server
    // by ok alone.
    if (last->ok && !last->indexing && last->total > 0 && last->done == last->total) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

// ---------------------------------------------------------------------------------------
// Queries.

struct Query {
  std::string text;
  const char* kind;
};

// 200 queries as people type them, in a fixed shuffled order.
std::vector<Query> mixedQueries(const Vocabulary& en, const std::vector<std::string>& phrases) {
  // The fixed seed makes the queries the same in every run over the same vocabulary and phrases.
  // Adding, removing or reordering a draw changes the ones after it, and figures from before and
  // after are then no longer for the same queries.
  Rng rng(0x7175657269657321ULL);
  const auto& words = en.Words();
  // Draws from the half-open range of positions [from, to) in the word list. The calls below need
  // a list of more than 3000 words, or the range from 3000 to its end is empty.
  auto ranked = [&](size_t from, size_t to) { return words[from + rng.Below(to - from)]; };
  std::vector<Query> q;
  for (int i = 0; i < 20; ++i) q.push_back({ranked(0, 300), "word"});
  for (int i = 0; i < 20; ++i) q.push_back({ranked(300, 3000), "word"});
  for (int i = 0; i < 10; ++i) q.push_back({ranked(3000, words.size()), "word"});
  for (int i = 0; i < 30; ++i) {
    q.push_back(
        {std::string(Vocabulary::Subject(rng)) + " " + std::string(Vocabulary::Subject(rng)),
         "two words"});
  }
  for (int i = 0; i < 20; ++i) {
    q.push_back({std::string(Vocabulary::Subject(rng)) + " " +
                     std::string(Vocabulary::Subject(rng)) + " " + ranked(64, 2000),
                 "three words"});
  }
  for (int i = 0; i < 20; ++i)
    q.push_back({"\"" + phrases[rng.Below(phrases.size())] + "\"", "phrase"});
  for (int i = 0; i < 20; ++i) {
    const std::string w(Vocabulary::Subject(rng));
    // Keeps the first 3 to 5 characters, or the whole word when it is shorter than that.
    q.push_back({w.substr(0, std::min(w.size(), 3 + rng.Below(3))), "prefix"});
  }
  for (int i = 0; i < 10; ++i) {
    std::string w(Vocabulary::Subject(rng));
    while (w.size() < 6) w = std::string(Vocabulary::Subject(rng));
    // The position runs from 1 to size - 2: the first letter stays in place, and at + 1 in the
    // swap below is still inside the word. For a word of 6 letters, at is 1 to 4. The loop above
    // keeps size - 2 well above 0.
    const size_t at = 1 + rng.Below(w.size() - 2);
    if (rng.Percent(50)) {
      w.erase(at, 1);
    } else {
      std::swap(w[at], w[at + 1]);
    }
    q.push_back({w, "misspelling"});
  }
  for (int i = 0; i < 40; ++i)
    q.push_back({std::string(ChineseVocabulary::Subject(rng)), "Chinese"});
  for (int i = 0; i < 10; ++i) {
    q.push_back({std::string(ChineseVocabulary::Subject(rng)) + " " +
                     std::string(ChineseVocabulary::Subject(rng)),
                 "Chinese"});
  }
  // A Fisher-Yates shuffle: each step swaps the last open place with one drawn from the open
  // places, itself included. It mixes the kinds, so a slow stretch of the machine does not fall on
  // a single one.
  for (size_t i = q.size(); i > 1; --i) std::swap(q[i - 1], q[rng.Below(i)]);
  return q;
}

struct RecallWord {
  std::string word;
  std::string note;  // how it was chosen
  bool chinese = false;
};

struct RecallResult {
  size_t containing = 0;  // documents the word stands in
  size_t as_text = 0;     // ... of them where it stands in text the reader sees
  size_t found = 0, found_as_text = 0;
  // All hits over all pages, counting repeated hits in one document and hits in documents where
  // the scan does not find the word.
  size_t sections = 0;
  bool complete = true;        // every page answered
  std::vector<size_t> missed;  // indexes into the documents
};

// Where the word stands in a source: whole words, case aside; Chinese as substrings.
std::vector<size_t> occurrences(const RecallWord& w, const Document& doc,
                                const std::string& lowered) {
  // These positions come from the lowered text but are later used on doc.source, by PlaceOf and
  // ExcerptAt. Lowering must therefore keep every byte at its offset.
  if (!w.chinese) return WholeWordAt(lowered, w.word);
  std::vector<size_t> at;
  for (size_t p = doc.source.find(w.word); p != std::string::npos;
       p = doc.source.find(w.word, p + 1)) {
    at.push_back(p);
  }
  return at;
}

// Pages through every hit of a query, against the documents a plain scan finds the word
// in.
RecallResult recall(Connection& c, const RecallWord& w, const std::vector<Document>& docs,
                    const std::vector<std::string>& lowered) {
  RecallResult r;
  std::set<std::string> hit;
  // At most 4000 pages of 50, so 200,000 hits, which bounds the loop if the server never returns a
  // short page.
  constexpr size_t kPage = 50, kMaxPages = 4000;
  for (size_t page = 0; page < kMaxPages; ++page) {
    const Answer a = parse(get(c, searchTarget(w.word, kPage, page * kPage)));
    if (!a.ok) {
      r.complete = false;
      break;
    }
    r.sections += a.documents.size();
    hit.insert(a.documents.begin(), a.documents.end());
    // A page that is not full is the last. With exactly 100 hits the third page comes back empty
    // and ends the loop.
    if (a.documents.size() < kPage) break;
    // The last page allowed was still full, so there may be more hits, and the documents not seen
    // cannot be called misses with certainty.
    if (page + 1 == kMaxPages) r.complete = false;
  }
  // Only documents in which the scan finds the word are counted. A hit elsewhere, such as on
  // another form of the word, adds to sections but not to found. The comparison needs Key() to
  // have the same full_path/file_name form that parse builds.
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto at = occurrences(w, docs[i], lowered[i]);
    if (at.empty()) continue;
    const bool as_text = std::any_of(
        at.begin(), at.end(), [&](size_t p) { return ShownAsText(PlaceOf(docs[i].source, p)); });
    const bool found = hit.contains(docs[i].Key());
    ++r.containing;
    r.as_text += as_text ? 1 : 0;
    r.found += found ? 1 : 0;
    r.found_as_text += found && as_text ? 1 : 0;
    if (!found) r.missed.push_back(i);
  }
  return r;
}

}  // namespace

// Runs the stages in a fixed order: write the library, measure an empty server, time grep, index
// from empty, then query, check recall and size the index. Both servers use the same port, so the
// first must be stopped before the second starts. The exit code is 2 for wrong usage, 1 for an
// existing index or a silent server, and 0 otherwise, even when indexing runs out of time.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BINARY PORT WORKDIR\n", argv[0]);
    return 2;
  }
  const char* binary = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string work = argv[3];
  if (std::filesystem::exists(work + "/var")) {
    std::printf("search: %s/var exists; the index must start empty\n", work.c_str());
    return 1;
  }

  // The library.
  const Vocabulary en(0x766f636162756cULL, 30000, marrow::bench::PlantedWords());
  const ChineseVocabulary zh;
  const auto library = marrow::bench::WriteSearchLibrary(work + "/static", en, zh);
  const std::vector<Document>& docs = library.documents;
  size_t md_bytes = 0, chinese = 0;
  for (const auto& d : docs) {
    md_bytes += d.source.size();
    chinese += d.chinese ? 1 : 0;
  }
  std::printf("search: %zu documents (%zu in Chinese), %.1f MB of Markdown\n", docs.size(), chinese,
              static_cast<double>(md_bytes) / 1e6);

  // The floor of memory: the same server on an empty library.
  const std::string empty = work + "/empty";
  // The two category folders exist but hold nothing, so the server finds the usual layout without
  // any documents.
  std::filesystem::create_directories(empty + "/static/Attacks");
  std::filesystem::create_directories(empty + "/static/Defenses");
  long empty_rss = -1;
  {
    const pid_t pid = marrow::bench::StartServer(binary, argv[2], empty.c_str());
    // Called without the pid, so ConnectWithin does not reap a server that ends early, and the pid
    // remains this code's own for StopServer.
    if (auto c = ConnectWithin(port, std::chrono::seconds(10))) {
      Answer a = parse(get(*c, searchTarget("x", 1)));
      // The port can open before search answers, so this retries up to 500 times, 10 ms apart.
      // Without a good answer empty_rss stays at -1.
      for (int i = 0; i < 500 && !a.ok; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        a = parse(get(*c, searchTarget("x", 1)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (a.ok) empty_rss = StatusKiB(pid, "VmRSS:");
    }
    marrow::bench::StopServer(pid);
  }

  // The yardstick: grep reading the same sources once, warm as the server finds them.
  const char* absent = "zqxjkvbw";
  // This first pass only brings the files into the page cache; its time is thrown away. The figure
  // is the median of the three passes after it. A word without matches makes grep exit with 1,
  // which GrepSeconds accepts as a full read.
  GrepSeconds(work, absent);
  std::vector<double> greps;
  for (int i = 0; i < 3; ++i) greps.push_back(GrepSeconds(work, absent));
  const double grep_s = percentile(greps, 0.5);

  // The index made from empty.
  const auto t0 = Clock::now();
  const pid_t pid = marrow::bench::StartServer(binary, argv[2], work.c_str());
  auto conn = ConnectWithin(port, std::chrono::seconds(10));
  const long open_rss = StatusKiB(pid, "VmRSS:");
  if (!conn) {
    std::printf("search: the server did not answer\n");
    marrow::bench::StopServer(pid);
    return 1;
  }
  Answer last;
  const bool indexed = waitIndexed(*conn, std::chrono::seconds(600), &last);
  const double index_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const long indexed_rss = StatusKiB(pid, "VmRSS:");
  // Running out of time is reported as a result, with the progress reached, and not as an error.
  // The later stages are skipped, since their figures would describe a partial index.
  if (!indexed) {
    std::printf("search index from empty: not done within 600 s (%llu of %llu documents)\n",
                static_cast<unsigned long long>(last.done),
                static_cast<unsigned long long>(last.total));
    marrow::bench::StopServer(pid);
    return 0;
  }
  std::printf(
      "search index from empty, %llu documents: %.2f s (%.1f documents/s); grep -r over the same "
      "sources %.3f s; ratio %.0f (target <= 20 s)\n",
      static_cast<unsigned long long>(last.total), index_s,
      static_cast<double>(last.total) / index_s, grep_s, index_s / grep_s);

  // Query latency, each round trip on one kept-alive connection: a first run, the same
  // again warm, and warm with one hit each, which tells the hits' share.
  const std::vector<Query> queries = mixedQueries(en, library.phrases);
  std::vector<double> first, warm, single;
  std::map<std::string, std::vector<double>> by_kind;
  std::map<std::string, size_t> no_hits, suggested;
  size_t failed = 0;
  // The order matters: the first run meets the queries cold and warms the server for the other
  // two. The address of the vector tells the runs apart in the loop body.
  for (auto* run : {&first, &warm, &single}) {
    for (const auto& q : queries) {
      const auto q0 = Clock::now();
      const auto body = get(*conn, searchTarget(q.text, run == &single ? 1 : 20));
      // The time is taken before the answer is parsed, so parsing on this side is not part of the
      // latency.
      run->push_back(msSince(q0));
      const Answer a = parse(body);
      if (!a.ok) ++failed;
      // The figures by kind come from the warm run alone, while failed counts over all three runs,
      // so out of 600 requests for 200 queries.
      if (run != &warm) continue;
      // Grouped by the text of the kind, so groups of queries with the same label merge: the three
      // word groups of 20, 20 and 10 make 50.
      by_kind[q.kind].push_back(run->back());
      if (a.ok && a.documents.empty()) ++no_hits[q.kind];
      if (a.ok && !a.suggestion.empty()) ++suggested[q.kind];
    }
  }
  std::printf(
      "search queries, %zu mixed (words, two and three words, phrases, prefixes, misspellings, "
      "Chinese), limit 20, one kept-alive connection: warm p50 %.2f ms, p99 %.2f ms; first run "
      "p50 %.2f ms, p99 %.2f ms (target p50 <= 3 ms, p99 <= 20 ms)\n",
      queries.size(), percentile(warm, 0.5), percentile(warm, 0.99), percentile(first, 0.5),
      percentile(first, 0.99));
  std::printf("  warm p50 / max by kind:");
  for (const auto& [kind, ms] : by_kind) {
    std::printf(" %s (%zu) %.1f / %.1f ms;", kind.c_str(), ms.size(), percentile(ms, 0.5),
                percentile(ms, 1.0));
  }
  std::printf("\n  the same with limit 1: p50 %.2f ms, p99 %.2f ms\n", percentile(single, 0.5),
              percentile(single, 0.99));
  std::printf("  without hits:");
  for (const auto& [kind, n] : no_hits) std::printf(" %s %zu;", kind.c_str(), n);
  std::printf(" with a spelling suggestion:");
  for (const auto& [kind, n] : suggested) std::printf(" %s %zu;", kind.c_str(), n);
  std::printf("\n");
  if (failed != 0) std::printf("  %zu queries were not answered\n", failed);

  // Read before the recall stage, so its deep paging does not count towards the growth or the
  // peak.
  const long rss = StatusKiB(pid, "VmRSS:"), hwm = StatusKiB(pid, "VmHWM:");
  std::printf(
      "search server memory: RSS %.1f MB on an empty library, %.1f MB when the port opened, "
      "%.1f MB when indexing ended, %.1f MB after %zu queries (peak %.1f MB); growth %+.1f MB "
      "(target <= 100 MB)\n",
      mb(empty_rss), mb(open_rss), mb(indexed_rss), mb(rss), 3 * queries.size(), mb(hwm),
      mb(rss - empty_rss));

  // Recall of single words: every document a plain scan finds the word in.
  std::vector<std::string> lowered;
  // How often WordsOf yields each word over all documents; the choice of recall words below goes
  // by these counts. lowered[i] must stay the text of docs[i], since recall uses one index for
  // both.
  std::unordered_map<std::string, size_t> df;
  lowered.reserve(docs.size());
  for (const auto& d : docs) {
    lowered.push_back(Lower(d.source));
    for (const auto& w : WordsOf(lowered.back())) ++df[w];
  }
  std::vector<RecallWord> words;
  std::set<std::string> chosen;
  // Words of the vocabulary whose document counts come closest to these.
  for (size_t target : {1, 2, 3, 5, 8, 13, 20, 35, 60, 100, 170, 300, 500, 900, 1500, 2500}) {
    const std::string* best = nullptr;
    size_t best_gap = SIZE_MAX;
    for (const auto& w : en.Words()) {
      const auto it = df.find(w);
      if (it == df.end() || chosen.contains(w)) continue;
      // The larger value comes first because the counts are unsigned and a negative difference
      // would wrap. For a target of 5, counts of 4 and 7 have gaps of 1 and 2, so the word with 4
      // wins; on a tie the earlier word in the list stays.
      const size_t gap = it->second > target ? it->second - target : target - it->second;
      if (gap < best_gap) {
        best_gap = gap;
        best = &w;
      }
    }
    if (best != nullptr) {
      chosen.insert(*best);
      words.push_back({*best, "", false});
    }
  }
  for (const char* w : {"token", "firewall", "deserialization", "honeypot", "kerberos"}) {
    // The insertion fails for a word already picked by its count, so it is not measured twice.
    if (chosen.insert(w).second) words.push_back({w, "", false});
  }
  for (const auto& p : kPlanted)
    words.push_back({std::string(p.word), std::string(p.where), false});
  for (const char* w : {"安全", "防火墙", "跨站脚本", "勒索软件", "吞吐量", "基准测试"}) {
    words.push_back({w, "", true});
  }

  std::printf(
      "search recall of %zu single words against a plain scan of the sources (whole words, case "
      "aside; Chinese as substrings); \"as text\": not only in link destinations or raw HTML, "
      "which the reader does not see either (target: every document found)\n",
      words.size());
  std::printf("  %s %10s %8s %8s %9s\n", Padded("word", 42).c_str(), "documents", "as text",
              "found", "sections");
  RecallResult all;
  // Holds pointers into words, so nothing may be added to words from here on: a reallocation would
  // leave them dangling.
  std::vector<std::pair<const RecallWord*, size_t>> misses;  // word, document
  for (const auto& w : words) {
    const RecallResult r = recall(*conn, w, docs, lowered);
    all.containing += r.containing;
    all.as_text += r.as_text;
    all.found += r.found;
    all.found_as_text += r.found_as_text;
    std::printf("  %s %10zu %8zu %8zu %9zu%s\n", Padded(w.word + " " + w.note, 42).c_str(),
                r.containing, r.as_text, r.found, r.sections,
                r.complete ? "" : "  (not every page answered)");
    for (size_t m : r.missed) misses.emplace_back(&w, m);
  }
  std::printf(
      "  found %zu of %zu documents that contain the words, %zu of the %zu where they stand as "
      "text; %zu missed\n",
      all.found, all.containing, all.found_as_text, all.as_text, all.containing - all.found);
  // Each miss by the places its word stands in, the first few with their lines.
  std::map<std::string, size_t> causes;
  size_t shown = 0;
  for (const auto& [w, i] : misses) {
    std::string places;
    // Never empty here, since recall records a miss only for a document with at least one
    // occurrence and the inputs are the same. That is what makes at[0] below valid.
    const auto at = occurrences(*w, docs[i], lowered[i]);
    for (size_t p : at) {
      const std::string place = PlaceOf(docs[i].source, p);
      if (places.find(place) == std::string::npos) places += (places.empty() ? "" : ", ") + place;
    }
    // The key joins the distinct places in the order they first occur in the document.
    ++causes[places];
    if (shown++ < 8) {
      std::printf("  missed %s in %s (only in %s):\n    %s\n", w->word.c_str(),
                  docs[i].Key().c_str(), places.c_str(), ExcerptAt(docs[i].source, at[0]).c_str());
    }
  }
  for (const auto& [places, n] : causes) {
    std::printf("  misses where the word stands only in %s: %zu\n", places.c_str(), n);
  }

  // The server is stopped before the folder is measured, so that its writes do not change the
  // files during the walk. The size counts allocated blocks, while the Markdown is counted by its
  // length in bytes.
  marrow::bench::StopServer(pid);
  const uint64_t index_bytes = BytesBelow(work + "/var/search", Bytes::kOnDisk);
  std::printf("search index size: %.1f MB on disk for %.1f MB of Markdown; ratio %.2f\n",
              static_cast<double>(index_bytes) / 1e6, static_cast<double>(md_bytes) / 1e6,
              static_cast<double>(index_bytes) / static_cast<double>(md_bytes));
  return 0;
}
