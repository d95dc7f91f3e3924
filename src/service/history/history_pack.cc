// The packing of the history's objects: the loose ones a few hundred commits wrote go
// into a pack of their own beside the requests, and once the packs are many, all of
// them into one.
#include <git2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "serverkit/log/log.h"
#include "service/history/history.h"
#include "service/history/history_internal.h"

namespace marrow::service::history_internal {

namespace {

bool isHexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The packs there are, by name ("pack-<id>"), each a .pack and an .idx (and perhaps
// more files of the same name).
std::vector<std::string> packNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/objects/pack", ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("pack-") && name.ends_with(".pack")) {
      out.push_back(name.substr(0, name.size() - std::string_view(".pack").size()));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// libgit2 keeps the packs it has seen open; after some are removed, the repository is
// opened afresh, so that none is looked for again.
Status reopen(History& h) {
  h.odb.reset();
  h.repo.reset();
  auto repo = openRepository(h.dir);
  if (!repo) return Fail(std::move(repo.error()));
  h.repo = std::move(*repo);
  git_odb* odb = nullptr;
  if (git_repository_odb(&odb, h.repo.get()) < 0) {
    h.repo.reset();
    return Fail(gitError("open the history's objects at " + h.dir));
  }
  h.odb.reset(odb);
  return {};
}

// Writes the objects given to a new pack of repo; false when there was nothing to pack.
// threads: how many search for deltas, 0 for one per core.
Result<bool> writePack(git_repository* repo, unsigned threads,
                       const std::function<int(git_packbuilder*)>& insert) {
  git_packbuilder* pb = nullptr;
  if (git_packbuilder_new(&pb, repo) < 0) return Fail(gitError("start packing the history"));
  const PackPtr pack(pb);
  git_packbuilder_set_threads(pack.get(), threads);
  if (insert(pack.get()) < 0) return Fail(gitError("gather the history's objects"));
  if (git_packbuilder_object_count(pack.get()) == 0) return false;
  if (git_packbuilder_write(pack.get(), nullptr, 0, nullptr, nullptr) < 0) {
    return Fail(gitError("write the history's pack"));
  }
  return true;
}

// Removes the files of loose objects, and then their folders that are left empty.
void removeLoose(const std::vector<LooseObject>& loose) {
  std::error_code ec;
  std::vector<std::filesystem::path> folders;
  for (const LooseObject& o : loose) {
    std::filesystem::remove(o.file, ec);
    if (folders.empty() || folders.back() != o.file.parent_path()) {
      folders.push_back(o.file.parent_path());
    }
  }
  for (const auto& folder : folders) std::filesystem::remove(folder, ec);
}

// Puts the loose objects (what the commits since the last pack wrote, and anything a
// failed commit left) into a pack of their own, then removes their files. Each pack
// holds a few hundred commits' changes, delta-compressed against each other, so it
// costs those objects, not the library: some hundreds of milliseconds for 400 saves
// of a 20 KB document, which would be one save's wait. It is done on a thread of its
// own, with a repository of its own, reading files no commit changes: loose objects
// are written once and never again. Only the hand-over takes the history's lock, while
// the main repository is told of the pack; from then on it finds those objects there
// (libgit2 looks in packs first), and their loose files are removed after the lock is
// let go. Closing the history stops a packing under way.
void packLooseAside(const std::stop_token& stop, History& h, const std::string& dir,
                    std::chrono::seconds delay) {
  struct Done {
    History& h;
    ~Done() { h.packing = false; }
  } done{h};
  if (delay.count() > 0) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, delay, [] { return false; });
    if (stop.stop_requested()) return;
  }
  const std::vector<LooseObject> loose = looseObjects(dir);
  if (loose.empty()) return;
  git_repository* r = nullptr;
  if (git_repository_open_bare(&r, dir.c_str()) < 0) {
    MKB_LOG_ERROR("history: {}", gitError("open the history at " + dir).Text());
    return;
  }
  const RepoPtr repo(r);
  // One thread, so the requests keep a core.
  auto written = writePack(repo.get(), 1, [&loose](git_packbuilder* pb) {
    for (const LooseObject& o : loose) {
      if (int rc = git_packbuilder_insert(pb, &o.id, nullptr); rc < 0) return rc;
    }
    return 0;
  });
  if (!written) {
    MKB_LOG_ERROR("history: {}", written.error().Text());
    return;
  }
  std::unique_lock lock(h.mu, std::defer_lock);
  while (!lock.try_lock()) {
    if (stop.stop_requested()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (stop.stop_requested() || !h.odb || h.dir != dir) return;
  if (git_odb_refresh(h.odb.get()) < 0) {
    MKB_LOG_ERROR("history: {}", gitError("read the history's new pack").Text());
    return;
  }
  lock.unlock();
  removeLoose(loose);
}

// Writes every object HEAD reaches into one pack, then removes every other pack and
// loose file: they hold nothing more but leftovers of failed commits. The deltas are
// made afresh over the whole history, which costs seconds for a large library, with
// the lock held, since no commit may name a leftover meanwhile: it is done only once
// the packs are many.
Status packAll(History& h) {
  if (!h.head) return {};
  stopPacker(h);
  const std::vector<std::string> before = packNames(h.dir);
  auto written = writePack(h.repo.get(), 0, [&h](git_packbuilder* pb) {
    git_revwalk* w = nullptr;
    if (int rc = git_revwalk_new(&w, h.repo.get()); rc < 0) return rc;
    const WalkPtr walk(w);
    if (int rc = git_revwalk_push(walk.get(), &*h.head); rc < 0) return rc;
    return git_packbuilder_insert_walk(pb, walk.get());
  });
  if (!written) return Fail(std::move(written.error()));
  const std::vector<std::string> after = packNames(h.dir);
  std::vector<std::string> made;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(made));
  if (made.empty()) return {};  // the same pack as one there is: it stays
  if (git_odb_refresh(h.odb.get()) < 0) return Fail(gitError("read the history's new pack"));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(h.dir + "/objects/pack", ec)) {
    const std::string name = e.path().filename().string();
    if (std::binary_search(before.begin(), before.end(), name.substr(0, name.find('.')))) {
      std::filesystem::remove(e.path(), ec);
    }
  }
  removeLoose(looseObjects(h.dir));
  Status reopened = reopen(h);
  notePacks(h);
  return reopened;
}

}  // namespace

std::vector<LooseObject> looseObjects(const std::string& dir) {
  std::vector<LooseObject> out;
  std::error_code ec;
  for (const auto& sub : std::filesystem::directory_iterator(dir + "/objects", ec)) {
    const std::string prefix = sub.path().filename().string();
    if (prefix.size() != 2 || !isHexDigits(prefix) || !sub.is_directory(ec)) continue;
    for (auto it = std::filesystem::directory_iterator(sub.path(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      const std::string rest = it->path().filename().string();
      if (rest.size() != GIT_OID_HEXSZ - 2 || !isHexDigits(rest)) continue;  // a temporary
      LooseObject o{.id = {}, .file = it->path()};
      if (git_oid_fromstr(&o.id, (prefix + rest).c_str()) == 0) out.push_back(std::move(o));
    }
  }
  return out;
}

// The packer never waits for the history's lock while asked to stop, so this may hold it.
void stopPacker(History& h) {
  if (!h.packer.joinable()) return;
  h.packer.request_stop();
  h.packer.join();
}

void packNow(History& h, std::chrono::seconds delay) {
  h.since_pack = 0;
  if (packNames(h.dir).size() >= h.policy.max_packs) {
    if (auto st = packAll(h); !st) MKB_LOG_ERROR("history: {}", st.error().Text());
    return;
  }
  if (h.packing) return;                     // the next time, then
  if (h.packer.joinable()) h.packer.join();  // done
  h.packing = true;
  h.packer = std::jthread(packLooseAside, std::ref(h), h.dir, delay);
}

}  // namespace marrow::service::history_internal

namespace marrow::service {

void SetPackingPolicy(const PackingPolicy& policy) {
  history_internal::History& h = history_internal::history();
  const std::lock_guard lock(h.mu);
  h.policy = policy;
}

bool WaitForPacking(std::chrono::milliseconds limit) {
  const history_internal::History& h = history_internal::history();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (h.packing) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace marrow::service
