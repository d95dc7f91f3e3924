// The library after crashes: the program is killed at random moments while clients
// save, upload, move and delete documents, make and remove folders and import an
// archive, then started again, round after round. After every start the library must
// agree with itself and with what was answered: every answered change is there (and a
// change that was not answered is there whole or not at all), every source has the
// HTML its text converts to, every folder its ordering file, every ordering file names
// exactly what its folder holds, nothing temporary is left, the history's last commit
// holds the library as it is, and every document is found by the search index once
// its first pass has ended.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "../support/tar_archive.h"
#include "campaign_checks.h"
#include "library_checks.h"
#include "server_process.h"
#include "service/documents/editor.h"
#include "service/markdown/convert.h"

namespace {

using namespace mkbcli;

#ifdef MKB_SANITIZED
constexpr int kRounds = 12;
#else
constexpr int kRounds = 40;
#endif
constexpr int kClients = 3;
constexpr int kImportDocuments = 300;
constexpr const char* kCommonWord = "campaignword";

// Where a document is, and with what text; or that it is nowhere.
struct Placement {
  bool exists = false;
  std::string folder;
  std::string name;
  std::string text;
};

struct Doc {
  Placement answered;                // what the last answered change left
  std::optional<Placement> pending;  // a change sent and not answered
};

std::string letters(uint64_t n, int width) {
  std::string s(static_cast<size_t>(width), 'a');
  for (int i = width - 1; i >= 0 && n > 0; --i, n /= 26)
    s[static_cast<size_t>(i)] = char('a' + n % 26);
  return s;
}

int codeOf(const Reply& r) {
  if (r.status != 200) return -1;
  const size_t at = r.body.find("\"code\":");
  return at == std::string::npos ? -1 : std::atoi(r.body.c_str() + at + 7);
}

std::string jsonString(std::string_view s) {
  return boost::json::serialize(boost::json::value(boost::json::string(s)));
}

class CampaignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mkb-campaign-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "work");
    const char* seed = std::getenv("MKB_CAMPAIGN_SEED");
    seed_ = seed != nullptr ? std::strtoull(seed, nullptr, 10) : std::random_device{}();
    std::cout << "campaign seed " << seed_ << " (MKB_CAMPAIGN_SEED repeats it)\n";
    server_ = std::make_unique<ServerProcess>(MKB_BINARY, dir_ / "work", FreePort());
    makeArchive();
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir_, ec);
  }

  // The archive every import brings: two folders of small documents.
  void makeArchive() {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < kImportDocuments; ++i) {
      const std::string rel =
          std::string(i % 2 == 0 ? "a" : "b") + "/i" + std::to_string(i) + ".md";
      const std::string text = "# Imported " + std::to_string(i) + "\n\n" + kCommonWord +
                               " imported zz" + letters(static_cast<uint64_t>(i), 6) + "\n";
      files.emplace_back(rel, text);
      import_texts_[rel] = text;
    }
    archive_ = mkbtest::TarOf(files);
  }

  fs::path lib() const { return dir_ / "work" / "static"; }

  Reply post(const std::string& path, const std::string& json) const {
    return Exchange(server_->Port(), "POST", path, json, {auth_, "Content-Type: application/json"});
  }

  // A change of one document, told to the model before it is sent and settled by
  // its answer: answered, refused (then nothing changed), or cut off by the kill.
  bool change(int id, Placement after, const std::function<Reply()>& send) {
    {
      const std::lock_guard lock(mu_);
      docs_[id].pending = after;
    }
    const Reply r = send();
    const std::lock_guard lock(mu_);
    Doc& d = docs_[id];
    if (r.status == 0) return false;  // no answer: the server is gone
    if (codeOf(r) == 0 && r.body.find("\"error\":\"\"") != std::string::npos) {
      d.answered = std::move(after);
      ++answered_;
    } else {
      refusals_.push_back(r.body);
    }
    d.pending.reset();
    return true;
  }

  std::string nextText(int id) {
    const std::lock_guard lock(mu_);
    return "# Document " + std::to_string(id) + "\n\n" + kCommonWord + " zq" +
           letters(static_cast<uint64_t>(id), 6) + "v" + letters(version_++, 4) +
           "\n\nA line of text that says nothing much.\n";
  }

  // One client's work until the server stops answering: its own documents in its own
  // folders, each change one at a time.
  void client(int c, uint64_t seed) {
    std::mt19937_64 rng(seed);
    const std::vector<std::string> folders = {"Attacks/c" + std::to_string(c) + "a",
                                              "Attacks/c" + std::to_string(c) + "b",
                                              "Defenses/c" + std::to_string(c) + "c"};
    const auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int step = 0; step < 100000; ++step) {
      std::vector<int> mine;
      {
        const std::lock_guard lock(mu_);
        for (const auto& [id, d] : docs_) {
          if (id / 1000000 == c + 1 && d.answered.exists) mine.push_back(id);
        }
      }
      const unsigned roll = static_cast<unsigned>(rng() % 100);
      const bool fresh = mine.empty() || roll < 35;
      int id = 0;
      Placement now;
      if (fresh) {
        const std::lock_guard lock(mu_);
        id = (c + 1) * 1000000 + next_id_[c]++;
        docs_[id];
      } else {
        id = mine[pick(mine.size())];
        const std::lock_guard lock(mu_);
        now = docs_[id].answered;
      }
      bool alive = true;
      if (fresh) {
        Placement p{true, folders[pick(folders.size())], "d" + std::to_string(id) + ".md",
                    nextText(id)};
        if (roll % 2 == 0) {
          alive = change(id, p, [&] {
            Multipart form;
            form.Field("full_path", p.folder).File(p.name, p.text);
            return Exchange(server_->Port(), "POST", "/v1/admin/upload", form.Done(),
                            {auth_, form.ContentType()});
          });
        } else {
          alive = change(id, p, [&] {
            return post("/v1/admin/save", R"({"full_path":)" + jsonString(p.folder) +
                                              R"(,"file_name":)" + jsonString(p.name) +
                                              R"(,"text":)" + jsonString(p.text) +
                                              R"(,"version":""})");
          });
        }
      } else if (roll < 55) {
        Placement p = now;
        p.text = nextText(id);
        alive = change(id, p, [&] {
          return post("/v1/admin/save", R"({"full_path":)" + jsonString(p.folder) +
                                            R"(,"file_name":)" + jsonString(p.name) +
                                            R"(,"text":)" + jsonString(p.text) + R"(,"version":)" +
                                            jsonString(marrow::service::SourceVersion(now.text)) +
                                            "}");
        });
      } else if (roll < 65) {
        Placement p = now;
        p.text = nextText(id);
        alive = change(id, p, [&] {
          Multipart form;
          form.Field("full_path", p.folder).File(p.name, p.text);
          return Exchange(server_->Port(), "POST", "/v1/admin/upload", form.Done(),
                          {auth_, form.ContentType()});
        });
      } else if (roll < 85) {
        Placement p = now;
        p.folder = folders[pick(folders.size())];
        p.name = "d" + std::to_string(id) + "m" + std::to_string(rng() % 1000) + ".md";
        alive = change(id, p, [&] {
          return post("/v1/admin/move", R"({"full_path":)" + jsonString(now.folder) +
                                            R"(,"file_name":)" + jsonString(now.name) +
                                            R"(,"to_path":)" + jsonString(p.folder) +
                                            R"(,"to_name":)" + jsonString(p.name) + "}");
        });
      } else if (roll < 95) {
        Placement p = now;
        p.exists = false;
        alive = change(id, p, [&] {
          return post("/v1/admin/delete", R"({"full_path":)" + jsonString(now.folder) +
                                              R"(,"file_name":)" + jsonString(now.name) + "}");
        });
      } else {
        // Folders of its own, each with a folder inside: made, renamed when the new
        // name is free, or deleted when there.
        const std::string name = "c" + std::to_string(c) + "x" + std::to_string(rng() % 3);
        const std::string other = "c" + std::to_string(c) + "x" + std::to_string(rng() % 3);
        Reply r;
        if (!fs::exists(lib() / "Attacks" / name)) {
          r = post("/v1/admin/mkdir",
                   R"({"full_path":)" + jsonString("Attacks/" + name + "/in") + "}");
        } else if (roll % 2 == 0 && !fs::exists(lib() / "Attacks" / other)) {
          r = post("/v1/admin/move", R"({"full_path":"Attacks","file_name":)" + jsonString(name) +
                                         R"(,"to_name":)" + jsonString(other) + "}");
        } else {
          // The folder inside first: a folder that holds entries is not deleted.
          r = post("/v1/admin/delete",
                   R"({"full_path":)" + jsonString("Attacks/" + name) + R"(,"file_name":"in"})");
          if (r.status != 0 && codeOf(r) == 0) {
            r = post("/v1/admin/delete",
                     R"({"full_path":"Attacks","file_name":)" + jsonString(name) + "}");
          }
        }
        alive = r.status != 0;
      }
      if (!alive) return;
    }
  }

  // An import into a folder of its own, made first.
  void importer(int round) {
    const std::string target = "Defenses/imp" + std::to_string(round);
    if (codeOf(post("/v1/admin/mkdir", R"({"full_path":)" + jsonString(target) + "}")) != 0) return;
    {
      const std::lock_guard lock(mu_);
      for (const auto& [rel, text] : import_texts_) {
        Doc& d = imported_[target + "/" + rel];
        const size_t slash = rel.rfind('/');
        d.pending =
            Placement{true, target + "/" + rel.substr(0, slash), rel.substr(slash + 1), text};
      }
    }
    Multipart form;
    form.Field("full_path", target).File("import.tar", archive_);
    const Reply r = Exchange(server_->Port(), "POST", "/v1/admin/import", form.Done(),
                             {auth_, form.ContentType()}, std::chrono::seconds(120));
    if (r.status == 0) return;
    const std::lock_guard lock(mu_);
    const bool whole = codeOf(r) == 0 && r.body.find("\"done\":true") != std::string::npos;
    for (auto& [path, d] : imported_) {
      if (!path.starts_with(target + "/") || !d.pending) continue;
      if (whole) d.answered = *d.pending;
      if (whole || codeOf(r) != 0) d.pending.reset();
    }
  }

  using OnDisk = LibraryState;

  // Everything the library holds, with the checks that need only the disk.
  OnDisk scan() {
    OnDisk disk = ScanLibrary(lib());
    for (const std::string& p : disk.problems) ADD_FAILURE() << p;
    return disk;
  }

  // Each document is where its last answer left it, or whole where its unanswered
  // change would have put it; and no source is there that no change made. Then the
  // model takes what the disk holds.
  void checkAndSettle(const OnDisk& disk) {
    std::set<std::string> claimed;
    const auto settle = [&](const std::string& what, Doc& d) {
      std::vector<Placement> candidates{d.answered};
      if (d.pending) candidates.push_back(*d.pending);
      std::optional<Placement> actual;
      std::set<std::string> looked;
      for (const Placement& c : candidates) {
        if (!c.exists || !looked.insert(c.folder + "/" + c.name).second) continue;
        const auto it = disk.sources.find(c.folder + "/" + c.name);
        if (it != disk.sources.end()) {
          EXPECT_TRUE(it->second == c.text || (d.pending && it->second == d.pending->text) ||
                      it->second == d.answered.text)
              << what << " holds a text no change gave it";
          EXPECT_FALSE(actual) << what << " is in two places";
          actual = Placement{true, c.folder, c.name, it->second};
          claimed.insert(it->first);
        }
      }
      const bool allowed =
          std::any_of(candidates.begin(), candidates.end(), [&](const Placement& c) {
            if (!actual) return !c.exists;
            return c.exists && c.folder == actual->folder && c.name == actual->name &&
                   c.text == actual->text;
          });
      EXPECT_TRUE(allowed) << what << ": the answered change is lost or half there";
      d.answered = actual.value_or(Placement{});
      d.pending.reset();
    };
    for (auto& [id, d] : docs_) settle("document " + std::to_string(id), d);
    for (auto& [path, d] : imported_) settle("imported " + path, d);
    for (const auto& [rel, text] : disk.sources) {
      EXPECT_TRUE(claimed.contains(rel)) << "static/" << rel << " was made by no change";
    }
  }

  void checkAll() {
    const OnDisk disk = scan();
    CheckVar(dir_ / "work" / "var");
    CheckHistory(lib(), dir_ / "work" / "var" / "history", disk);
    CheckSearch(server_->Port(), kCommonWord, disk);
    checkAndSettle(disk);
  }

  fs::path dir_;
  uint64_t seed_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::string auth_;
  std::string archive_;
  std::map<std::string, std::string> import_texts_;
  std::mutex mu_;
  std::map<int, Doc> docs_;
  std::map<std::string, Doc> imported_;
  int next_id_[kClients] = {};
  uint64_t version_ = 0;
  size_t answered_ = 0;
  std::vector<std::string> refusals_;
};

TEST_F(CampaignTest, EveryPromiseHoldsAfterKillsAtRandomMoments) {
  ASSERT_TRUE(server_->Start(server_->DefaultEnv())) << server_->Out();
  auth_ = server_->AdminAuthorization();
  ASSERT_FALSE(auth_.empty());
  for (int c = 0; c < kClients; ++c) {
    for (const char* f : {"Attacks/c%da", "Attacks/c%db", "Defenses/c%dc"}) {
      char folder[64];
      std::snprintf(folder, sizeof folder, f, c);
      ASSERT_EQ(codeOf(post("/v1/admin/mkdir", R"({"full_path":")" + std::string(folder) + "\"}")),
                0);
    }
  }
  std::mt19937_64 rng(seed_);
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of seed " + std::to_string(seed_));
    const bool import_round = round % 5 == 2;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) clients.emplace_back([this, c, s = rng()] { client(c, s); });
    if (import_round) clients.emplace_back([this, round] { importer(round); });
    const auto wait =
        std::chrono::milliseconds(import_round ? 100 + rng() % 1500 : 20 + rng() % 600);
    std::this_thread::sleep_for(wait);
    server_->Kill();
    for (std::thread& t : clients) t.join();

    ASSERT_TRUE(server_->Start(server_->DefaultEnv())) << server_->Out();
    auth_ = server_->AdminAuthorization();
    ASSERT_FALSE(auth_.empty());
    checkAll();
    if (HasFailure()) {
      std::cout << "stopped after round " << round << "; the working directory stays at " << dir_
                << "\n";
      return;
    }
  }
  std::cout << answered_ << " changes answered, " << refusals_.size() << " refused\n";
  for (size_t i = 0; i < std::min<size_t>(refusals_.size(), 5); ++i)
    std::cout << "  " << refusals_[i] << "\n";
  EXPECT_GT(answered_, static_cast<size_t>(kRounds));
}

}  // namespace
