// Commits: one per change, of the index brought in line with the paths it changed. A
// change whose record fails for a passing reason is kept, and goes in as its own commit
// before the next; one that finds the repository damaged starts a new history.
#include <git2.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "serverkit/log/log.h"
#include "service/history/history.h"
#include "service/history/history_internal.h"

namespace marrow::service::history_internal {

namespace {

constexpr const char* kAuthorName = "Marrow-KB";
constexpr const char* kAuthorEmail = "marrow-kb@localhost";
// More than this many kept changes are one record of the whole library.
constexpr size_t kMaxUnrecorded = 64;

// After a failure the index goes back to HEAD's tree, so the next commit holds only
// its own change.
void recover(History& h) {
  if (auto st = loadHead(h); !st) {
    h.index_stale = true;
    MKB_LOG_ERROR("history: {}", st.error().Text());
  }
}

// The commit message of a change: its action, then what it was ("save: Attacks/x.md").
// A change of several paths without words of its own names the first and, below, all.
std::string summaryOf(const Unrecorded& c) {
  std::string summary(c.action);
  if (!c.what.empty()) return summary.append(": ").append(c.what);
  if (c.paths.empty()) return summary;
  summary.append(": ").append(c.paths.front().empty() ? "whole library" : c.paths.front());
  if (c.paths.size() > 1 && c.action == "recovered") {
    summary.append(fmt::format(" and {} more\n", c.paths.size() - 1));
    for (const std::string& p : c.paths) summary.append("\n").append(p);
  }
  return summary;
}

Status applyAndCommit(History& h, const Unrecorded& c, const StoredTexts& stored) {
  if (h.index_stale) {
    if (auto st = loadHead(h); !st) return st;
  }
  for (const std::string& path : c.paths) {
    if (auto st = applyPath(h, path, stored); !st) return st;
  }
  return commitIndex(h, summaryOf(c));
}

// Changes kept by failed records go in first, each as its own commit, in order; the
// first that fails again stays, with those after it. A note when the history had to
// start afresh (which holds them all). What they wrote is read from disk: the texts
// their writers held are gone.
Result<std::string> recordKept(History& h) {
  while (!h.unrecorded.empty()) {
    Status done = applyAndCommit(h, h.unrecorded.front(), {});
    if (!done) {
      const std::string damage = damageAfter(h, done.error());
      if (!damage.empty()) return startAfresh(h, damage);
      recover(h);
      h.error = done.error().Text();
      return std::string();
    }
    h.unrecorded.erase(h.unrecorded.begin());
  }
  return std::string();
}

}  // namespace

Status commitIndex(History& h, std::string_view summary) {
  git_oid tree_id;
  if (git_index_write_tree_to(&tree_id, h.index.get(), h.repo.get()) < 0) {
    return Fail(gitError("write the history's tree"));
  }
  if (h.head && git_oid_equal(&tree_id, &h.head_tree)) return {};
  git_tree* t = nullptr;
  if (git_tree_lookup(&t, h.repo.get(), &tree_id) < 0) {
    return Fail(gitError("read the history's tree"));
  }
  const TreePtr tree(t);
  CommitPtr parent;
  if (h.head) {
    git_commit* c = nullptr;
    if (git_commit_lookup(&c, h.repo.get(), &*h.head) < 0) {
      return Fail(gitError("read the history's last commit"));
    }
    parent.reset(c);
  }
  git_signature* s = nullptr;
  if (git_signature_now(&s, kAuthorName, kAuthorEmail) < 0) {
    return Fail(gitError("make the history's signature"));
  }
  const SignaturePtr sig(s);
  const std::string message = std::string(summary) + "\n";
  const git_commit* parents[] = {parent.get()};
  git_oid id;
  if (git_commit_create(&id, h.repo.get(), "HEAD", sig.get(), sig.get(), nullptr, message.c_str(),
                        tree.get(), parent ? 1 : 0, parents) < 0) {
    return Fail(gitError("commit the history"));
  }
  h.head = id;
  h.head_tree = tree_id;
  if (++h.since_pack >= h.policy.every_commits) packNow(h);
  return {};
}

Result<std::string> record(History& h, Unrecorded change, const StoredTexts& stored) {
  Status done = applyAndCommit(h, change, stored);
  if (done) return std::string();
  const std::string damage = damageAfter(h, done.error());
  if (!damage.empty()) return startAfresh(h, damage);
  recover(h);
  h.error = done.error().Text();
  if (h.unrecorded.size() + 1 >= kMaxUnrecorded) {
    h.unrecorded = {Unrecorded{.action = "outside", .paths = {""}, .what = "whole library"}};
  } else {
    h.unrecorded.push_back(std::move(change));
  }
  MKB_LOG_ERROR("history: {}; kept, to go in with the next change recorded", h.error);
  return Fail(Error(h.error + " (kept: it goes in with the next change recorded)", nullptr,
                    done.error().Errno()));
}

Result<std::string> recordChange(std::string_view action, const std::vector<std::string>& paths,
                                 std::string_view what, const StoredTexts& stored) {
  History& h = history();
  const std::lock_guard lock(h.mu);
  if (auto st = requireOpen(h); !st) return Fail(std::move(st.error()));
  // A path outside the library is the caller's mistake, never kept for later.
  for (const std::string& path : paths) {
    if (outsideLibrary(path)) {
      return Fail(fmt::format("history: path \"{}\" is outside the library", path));
    }
  }
  // A new history, started from the library as it is, holds this change too.
  const auto afresh = [](Result<std::string> note) -> Result<std::string> {
    if (note && !note->empty()) note->append(", with this change");
    return note;
  };
  if (auto st = quickCheck(h); !st) return afresh(startAfresh(h, st.error().Text()));
  auto kept = recordKept(h);
  if (!kept || !kept->empty()) return afresh(std::move(kept));
  auto done = record(
      h, Unrecorded{.action = std::string(action), .paths = paths, .what = std::string(what)},
      stored);
  if (done && h.unrecorded.empty()) h.error.clear();
  return afresh(std::move(done));
}

}  // namespace marrow::service::history_internal

namespace marrow::service {

serverkit::Result<std::string> RecordChange(std::string_view action,
                                            const std::vector<std::string>& paths,
                                            std::string_view what) {
  return history_internal::recordChange(action, paths, what, {});
}

}  // namespace marrow::service
