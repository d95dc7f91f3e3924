#pragma once

#include <git2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "serverkit/error/error.h"
#include "service/history/history.h"
#include "service/history/history_repair.h"

// What the history's files share, and nothing outside the history room includes: the
// one History of the process, the libgit2 handles it owns, and the steps each file
// gives the others. Each step takes the History with its lock held.
//
//   history.cc           libgit2 set up, its handles and errors, the History itself
//   history_open.cc      opening, the checks of the repository, setting it aside
//   history_index.cc     the index kept in memory, brought in line with the disk
//   history_commit.cc    commits, and changes kept when their record failed
//   history_pack.cc      the packing of loose objects beside the requests
//   history_versions.cc  the versions of a document, one's text, the deleted ones
//   history_record.cc    how the library's changes reach it (its derived state)
namespace marrow::service {
class PackWriter;
}  // namespace marrow::service

namespace marrow::service::history_internal {

using serverkit::Error;
using serverkit::Fail;
using serverkit::Result;
using serverkit::Status;
using serverkit::SystemError;

// Every libgit2 handle is owned by one of these.
template <auto Free>
struct GitFree {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
using RepoPtr = std::unique_ptr<git_repository, GitFree<&git_repository_free>>;
using IndexPtr = std::unique_ptr<git_index, GitFree<&git_index_free>>;
using TreePtr = std::unique_ptr<git_tree, GitFree<&git_tree_free>>;
using TreeEntryPtr = std::unique_ptr<git_tree_entry, GitFree<&git_tree_entry_free>>;
using CommitPtr = std::unique_ptr<git_commit, GitFree<&git_commit_free>>;
using BlobPtr = std::unique_ptr<git_blob, GitFree<&git_blob_free>>;
using SignaturePtr = std::unique_ptr<git_signature, GitFree<&git_signature_free>>;
using OdbPtr = std::unique_ptr<git_odb, GitFree<&git_odb_free>>;
using PackPtr = std::unique_ptr<git_packbuilder, GitFree<&git_packbuilder_free>>;
using WalkPtr = std::unique_ptr<git_revwalk, GitFree<&git_revwalk_free>>;

// The last libgit2 error, with what was being done: "failed to commit the history: ...".
// keep_errno: the error of the system call that failed, if it was one, goes with it.
Error gitError(std::string_view doing, bool keep_errno = false);
std::string hexOf(const git_oid& id);
// Sets libgit2 up, once per process.
[[nodiscard]] Status initGit();

// A change that could not be recorded for a passing reason (a full disk, a file that
// could not be read), kept to go in before the next change.
struct Unrecorded {
  std::string action;
  std::vector<std::string> paths;
  std::string what;
};

// The text of documents a change wrote, by path relative to the content root: what the
// record takes for them instead of reading them back.
using StoredTexts = std::unordered_map<std::string, std::string_view>;

struct History {
  std::mutex mu;  // every operation holds it: the repository and the index are not shared
  std::string dir;
  RepoPtr repo;
  OdbPtr odb;
  // What the administrator sees of it (HistoryState): why it is not open, or why the
  // last record did not go in; where a damaged repository went, and why.
  std::string error;
  std::string set_aside;
  std::string set_aside_error;
  std::vector<Unrecorded> unrecorded;
  // The packs as last checked, to see before each record whether one changed; and as
  // they were when last read whole after a failure, which is not done again for the
  // same packs.
  std::vector<PackIdentity> packs;
  std::vector<PackIdentity> read_whole;
  // HEAD's tree, held in memory and changed path by path, so a commit of one file
  // writes only the trees on that file's path.
  IndexPtr index;
  bool index_stale = false;  // set when a failure left it out of line with head
  std::optional<git_oid> head;
  git_oid head_tree{};
  PackingPolicy policy;
  size_t since_pack = 0;       // commits made since the objects were last packed
  PackWriter* pack = nullptr;  // where new blobs go while a folder is recorded whole
  // Packs the loose objects beside the requests (history_pack.cc). The last member, so
  // it is stopped and joined before the others go.
  std::atomic<bool> packing{false};
  std::jthread packer;
};

History& history();
[[nodiscard]] Status requireOpen(const History& h);

// The parts of a path between its slashes.
std::vector<std::string_view> splitPath(std::string_view path);

// history_open.cc
[[nodiscard]] Result<RepoPtr> openRepository(const std::string& dir);
void close(History& h);
// The packs as they are now are those the next record compares with.
void notePacks(History& h);
// Whether anything changed under the running server since the last record.
[[nodiscard]] Status quickCheck(History& h);
// Why a failed record or read says the repository is damaged; empty when it had a
// passing reason.
std::string damageAfter(History& h, const Error& err);
// Sets the damaged repository aside and starts a new one from the library; the value
// says so, for whoever is told.
[[nodiscard]] Result<std::string> startAfresh(History& h, const std::string& damage);
// After a read failed: a repository found damaged is set aside, and the error says so.
Error afterReadFailure(History& h, Error err);

// history_index.cc
// Reads HEAD (again) and puts its tree in the index; no head leaves the index empty.
[[nodiscard]] Status loadHead(History& h);
// Whether a path (as a caller gives it) lies outside the content root.
bool outsideLibrary(std::string_view requested);
// Brings the index in line with the disk at path (relative to the content root),
// taking the documents in stored from there rather than from their files.
[[nodiscard]] Status applyPath(History& h, std::string_view requested, const StoredTexts& stored);

// history_commit.cc
// Commits the index, unless its tree is HEAD's already.
[[nodiscard]] Status commitIndex(History& h, std::string_view summary);
// Records a change. One that fails on a damaged repository starts a new history (and
// says so); one that fails for a passing reason is kept for the next record.
[[nodiscard]] Result<std::string> record(History& h, Unrecorded change,
                                         const StoredTexts& stored = {});
// RecordChange, with the text of the documents the change wrote.
[[nodiscard]] Result<std::string> recordChange(std::string_view action,
                                               const std::vector<std::string>& paths,
                                               std::string_view what, const StoredTexts& stored);

// history_pack.cc
// The loose objects (one file each, objects/xx/<38 hex digits>), by id, with their
// files.
struct LooseObject {
  git_oid id;
  std::filesystem::path file;
};
std::vector<LooseObject> looseObjects(const std::string& dir);
// Packs the loose objects after delay, beside the requests; or all the packs into one,
// at once, when they are many.
void packNow(History& h, std::chrono::seconds delay = {});
// Stops a packing under way, with the history's lock held.
void stopPacker(History& h);

}  // namespace marrow::service::history_internal
