// The repository's opening and its checks: what a killed process left removed, the
// repository checked, and one found damaged (at opening, or by a record or a read while
// the server runs) set aside for a new one started from the library.
#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "serverkit/log/log.h"
#include "service/history/history.h"
#include "service/history/history_fault.h"
#include "service/history/history_internal.h"
#include "service/history/history_repair.h"

namespace marrow::service::history_internal {

namespace {

constexpr std::string_view kCutShort =
    "a read of one of its packs ran past the pack's end: the pack was cut short";

// Whether the repository at dir is whole, read through a handle of its own, so that
// nothing libgit2 keeps in memory counts: every pack against its index (whole: every
// byte of it), HEAD and its commit (want_head: there must be one), every tree that
// commit reaches, and every object those trees name, a loose one read up to its
// header. The objects of older commits are not read: that is the packs' checksums'
// part, and the reads' own.
Status checkRepository(const std::string& dir, bool whole, bool want_head,
                       std::vector<PackIdentity>* read_whole = nullptr) {
  auto packs = ListPacks(dir);
  if (!packs) return Fail(std::move(packs.error()));
  if (read_whole != nullptr && *read_whole == *packs) whole = false;
  for (const PackIdentity& p : *packs) {
    if (auto st = CheckPack(dir, p.name, whole); !st) return st;
  }
  if (whole && read_whole != nullptr) *read_whole = *packs;
  git_repository* r = nullptr;
  if (git_repository_open_bare(&r, dir.c_str()) < 0) return Fail(gitError("open " + dir, true));
  const RepoPtr repo(r);
  // Read when a commit updates HEAD (whether to keep a log of it).
  git_config* config = nullptr;
  if (git_repository_config_snapshot(&config, repo.get()) < 0) {
    return Fail(gitError("read the configuration", true));
  }
  git_config_free(config);
  const int unborn = git_repository_head_unborn(repo.get());
  if (unborn < 0) return Fail(gitError("read HEAD", true));
  if (unborn == 1) {
    if (want_head) return Fail("HEAD names no commit");
    return {};
  }
  git_oid head;
  if (git_reference_name_to_id(&head, repo.get(), "HEAD") < 0)
    return Fail(gitError("read HEAD", true));
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo.get(), &head) < 0) {
    return Fail(gitError("read commit " + hexOf(head), true));
  }
  const CommitPtr commit(c);
  git_tree* t = nullptr;
  if (git_commit_tree(&t, commit.get()) < 0) {
    return Fail(gitError("read the tree of commit " + hexOf(head), true));
  }
  const TreePtr tree(t);
  git_odb* o = nullptr;
  if (git_repository_odb(&o, repo.get()) < 0) return Fail(gitError("open the objects", true));
  const OdbPtr odb(o);
  std::unordered_set<std::string> loose;
  for (const LooseObject& l : looseObjects(dir)) {
    loose.emplace(reinterpret_cast<const char*>(l.id.id), GIT_OID_RAWSZ);
  }
  struct Walk {
    git_odb* odb;
    const std::unordered_set<std::string>* loose;
    std::optional<Error> failure;
  } walk{odb.get(), &loose, {}};
  // The walk reads every tree below; each file's object must be there.
  const int rc = git_tree_walk(
      tree.get(), GIT_TREEWALK_PRE,
      [](const char* root, const git_tree_entry* e, void* payload) {
        auto& w = *static_cast<Walk*>(payload);
        if (git_tree_entry_type(e) != GIT_OBJECT_BLOB) return 0;
        const git_oid* id = git_tree_entry_id(e);
        const std::string path = std::string(root) + git_tree_entry_name(e);
        if (w.loose->contains(std::string(reinterpret_cast<const char*>(id->id), GIT_OID_RAWSZ))) {
          size_t length = 0;
          git_object_t type = GIT_OBJECT_INVALID;
          if (git_odb_read_header(&length, &type, w.odb, id) < 0 || type != GIT_OBJECT_BLOB) {
            w.failure = gitError("read " + path + " (object " + hexOf(*id) + ")", true);
            return -1;
          }
        } else if (git_odb_exists_ext(w.odb, id, GIT_ODB_LOOKUP_NO_REFRESH) != 1) {
          w.failure = Error(fmt::format("the object of {} ({}) is missing", path, hexOf(*id)));
          return -1;
        }
        return 0;
      },
      &walk);
  if (walk.failure) return Fail(std::move(*walk.failure));
  if (rc < 0) return Fail(gitError("read the trees of commit " + hexOf(head), true));
  if (TakeHistoryFault()) return Fail(std::string(kCutShort));
  return {};
}

// Opens (or creates, where nothing is) the repository at h.dir and reads HEAD into the
// index. One that was there is checked (its packs only against their indexes: a read
// of every pack whole would cost a large history seconds at every start).
Status openAt(History& h) {
  struct stat st {};
  const bool there = ::lstat(h.dir.c_str(), &st) == 0;
  std::error_code ec;
  const bool made = !there || (S_ISDIR(st.st_mode) && std::filesystem::is_empty(h.dir, ec));
  auto repo = openRepository(h.dir);
  if (!repo) return Fail(std::move(repo.error()));
  h.repo = std::move(*repo);
  git_odb* odb = nullptr;
  git_index* index = nullptr;
  if (git_repository_odb(&odb, h.repo.get()) < 0) {
    return Fail(gitError("open the history's objects at " + h.dir));
  }
  h.odb.reset(odb);
  if (git_index_new(&index) < 0) return Fail(gitError("make the history's index"));
  h.index.reset(index);
  if (auto loaded = loadHead(h); !loaded) return loaded;
  if (!made) {
    if (auto checked = checkRepository(h.dir, false, h.head.has_value()); !checked) {
      return checked;
    }
  }
  notePacks(h);
  return {};
}

// A new history starts from the library as it is.
Status importLibrary(History& h) {
  Status imported = applyPath(h, "", {});
  if (imported) {
    imported = commitIndex(h, fmt::format("import: {} files", git_index_entrycount(h.index.get())));
  }
  if (!imported) return imported;
  MKB_LOG_INFO("history: imported {} files into {}", git_index_entrycount(h.index.get()), h.dir);
  notePacks(h);
  return {};
}

void noteSetAside(History& h, const std::string& to, const std::string& damage) {
  h.set_aside = to;
  h.set_aside_error = damage;
  MKB_LOG_ERROR("history {} is damaged ({}); set aside as {}, a new one starts from the library",
                h.dir, damage, to);
}

}  // namespace

// What can change under a running server without any call of a record failing, looked
// at before each: a pack cut short, written over or removed (a record writes new
// objects and reads few old ones), a fault on a pack's mapping. A pack that is new, or
// whose size or time changed, is checked against its index.
Status quickCheck(History& h) {
  if (TakeHistoryFault()) return Fail(std::string(kCutShort));
  auto packs = ListPacks(h.dir);
  if (!packs) return Fail(std::move(packs.error()));
  for (const PackIdentity& known : h.packs) {
    if (std::none_of(packs->begin(), packs->end(),
                     [&](const PackIdentity& p) { return p.name == known.name; })) {
      return Fail(fmt::format("{}/objects/pack/{}.pack is gone", h.dir, known.name));
    }
  }
  for (const PackIdentity& p : *packs) {
    const auto known = std::find_if(h.packs.begin(), h.packs.end(),
                                    [&](const PackIdentity& k) { return k.name == p.name; });
    if (known != h.packs.end() && *known == p) continue;
    if (auto st = CheckPack(h.dir, p.name, false); !st) return st;
  }
  h.packs = std::move(*packs);
  return {};
}

// Why a failed record or read says the repository is damaged; empty when the failure
// had a passing reason: a file of the library that could not be read (the error of a
// system call there), or one of the repository's (the disk full) where everything the
// history stands on reads whole.
std::string damageAfter(History& h, const Error& err) {
  if (TakeHistoryFault()) return std::string(kCutShort);
  if (err.Errno() != 0 || !h.repo) return {};
  auto checked = checkRepository(h.dir, true, h.head.has_value(), &h.read_whole);
  if (checked) return {};
  // Descriptors or memory running out say nothing of the repository.
  const int sys_errno = checked.error().Errno();
  if (sys_errno == EMFILE || sys_errno == ENFILE || sys_errno == ENOMEM) return {};
  return checked.error().Text();
}

// Sets the damaged repository aside and starts a new one from the library; the value
// says so, for whoever is told.
Result<std::string> startAfresh(History& h, const std::string& damage) {
  close(h);
  h.unrecorded.clear();
  auto moved = SetAsideHistory(h.dir);
  if (!moved) {
    h.error = fmt::format("{} is damaged ({}) and could not be set aside: {}", h.dir, damage,
                          moved.error().Text());
    MKB_LOG_ERROR("history: {}", h.error);
    return Fail(h.error);
  }
  noteSetAside(h, *moved, damage);
  Status opened = openAt(h);
  if (opened) opened = importLibrary(h);
  if (!opened) {
    close(h);
    h.error = Wrap(std::move(opened.error()), "failed to start a new history").Text();
    MKB_LOG_ERROR("history: {}", h.error);
    return Fail(fmt::format("the history was damaged ({}) and is set aside as {}; {}", damage,
                            *moved, h.error));
  }
  h.error.clear();
  return fmt::format(
      "the history was damaged ({}): it is set aside as {} and a new one started from the "
      "library",
      damage, *moved);
}

Result<RepoPtr> openRepository(const std::string& dir) {
  git_repository* r = nullptr;
  struct stat st {};
  const bool there = ::lstat(dir.c_str(), &st) == 0;
  if (!there && errno != ENOENT) {
    return Fail(Wrap(SystemError("lstat", dir, errno), "failed to open the history"));
  }
  std::error_code ec;
  if (!there || (S_ISDIR(st.st_mode) && std::filesystem::is_empty(dir, ec) && !ec)) {
    git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    opts.flags =
        GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH | GIT_REPOSITORY_INIT_NO_REINIT;
    if (git_repository_init_ext(&r, dir.c_str(), &opts) < 0) {
      return Fail(gitError("create the history at " + dir));
    }
    MKB_LOG_INFO("history: created {}", dir);
    return RepoPtr(r);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("failed to open the history: {} is not a directory", dir));
  }
  if (git_repository_open_bare(&r, dir.c_str()) < 0) {
    return Fail(gitError("open the history at " + dir));
  }
  return RepoPtr(r);
}

void close(History& h) {
  stopPacker(h);
  h.packs.clear();
  h.read_whole.clear();
  h.since_pack = 0;
  h.index.reset();
  h.odb.reset();
  h.repo.reset();
  h.head.reset();
  h.index_stale = false;
}

// The packs as they are now are those the next record compares with.
void notePacks(History& h) {
  auto packs = ListPacks(h.dir);
  h.packs = packs ? std::move(*packs) : std::vector<PackIdentity>();
}

// After a read failed: a repository found damaged is set aside, and the error says so.
Error afterReadFailure(History& h, Error err) {
  if (err.Code() != nullptr || !h.repo) return err;
  const std::string damage = damageAfter(h, err);
  if (damage.empty()) return err;
  auto note = startAfresh(h, damage);
  return Error(fmt::format("{}; {}", err.Text(), note ? *note : note.error().Text()));
}

}  // namespace marrow::service::history_internal

namespace marrow::service {

serverkit::Status OpenHistory(std::string_view dir, const std::vector<std::string>& recovered) {
  using namespace history_internal;
  if (auto st = initGit(); !st) return st;
  History& h = history();
  const std::lock_guard lock(h.mu);
  close(h);
  h.dir = std::string(dir);
  h.error.clear();
  h.set_aside.clear();
  h.set_aside_error.clear();
  h.unrecorded.clear();
  struct stat st {};
  const bool there = ::lstat(h.dir.c_str(), &st) == 0;
  if (there && S_ISDIR(st.st_mode)) {
    // No other process writes it, and this one has not started to.
    const HistoryLeftovers left = SweepHistoryLeftovers(h.dir);
    if (!left.locks.empty() || left.temporaries > 0) {
      std::string locks;
      for (const std::string& l : left.locks) locks.append(locks.empty() ? "" : ", ").append(l);
      MKB_LOG_INFO(
          "history: removed {} stale lock files{}{}{} and {} temporary files ({} bytes) left "
          "by an interrupted write",
          left.locks.size(), locks.empty() ? "" : " (", locks, locks.empty() ? "" : ")",
          left.temporaries, left.bytes);
    }
  }
  serverkit::Status opened = openAt(h);
  if (!opened && there) {
    close(h);
    auto moved = SetAsideHistory(h.dir);
    if (!moved) {
      h.error = fmt::format("{}; {}", opened.error().Text(), moved.error().Text());
      return Fail(Wrap(Error(h.error), "history " + h.dir));
    }
    noteSetAside(h, *moved, opened.error().Text());
    opened = openAt(h);
  }
  const bool fresh = opened && !h.head;
  if (fresh) opened = importLibrary(h);
  if (!opened) {
    close(h);
    h.error = opened.error().Text();
    return Fail(Wrap(std::move(opened.error()), "history " + h.dir));
  }
  if (auto guarded = GuardHistoryMappings(h.dir); !guarded) {
    MKB_LOG_ERROR("history: a pack cut short while the server runs would end it: {}",
                  guarded.error().Text());
  }
  if (!fresh) {
    // What changed since the last commit: the changes the start-up finished or undid,
    // then everything else (a change on disk before its commit, an edit made outside).
    // Failures are kept for the next record, or start a new history, as for any record.
    if (!recovered.empty()) {
      (void)record(h, Unrecorded{.action = "recovered", .paths = recovered, .what = {}});
    }
    if (h.repo) {
      (void)record(h, Unrecorded{.action = "outside", .paths = {""}, .what = "found at start"});
    }
  }
  if (!h.repo) return Fail(Error("history " + h.dir + ": " + h.error));
  // Not while the server starts and its first requests come in.
  if (looseObjects(h.dir).size() > h.policy.loose_at_open) packNow(h, h.policy.after_open);
  return {};
}

}  // namespace marrow::service
