// Reading the history: the versions of a document, its text at one of them, and the
// documents deleted since. Each walks back from HEAD reading only the trees on the path
// it asks about, and a read that fails on a damaged repository sets it aside.
#include <git2.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "model/base/codes.h"
#include "serverkit/file/file.h"
#include "service/history/history.h"
#include "service/history/history_internal.h"
#include "service/library/paths.h"

namespace marrow::service::history_internal {

namespace {

// How far back DeletedDocuments looks.
constexpr size_t kDeletedLookBack = 5000;
constexpr size_t kCommitIdDigits = 40;

// The commit's action: its message's first word, before the colon.
std::string actionOf(const git_commit* c) {
  const char* m = git_commit_message(c);
  const std::string_view msg = m == nullptr ? "" : m;
  return std::string(msg.substr(0, msg.find_first_of(":\n ")));
}

Result<CommitPtr> lookUpCommit(git_repository* repo, const git_oid& id) {
  git_commit* c = nullptr;
  if (git_commit_lookup(&c, repo, &id) < 0) return Fail(gitError("read commit " + hexOf(id)));
  return CommitPtr(c);
}

// The first parent, none for the first commit.
Result<CommitPtr> parentOf(const git_commit* c) {
  if (git_commit_parentcount(c) == 0) return CommitPtr();
  git_commit* p = nullptr;
  if (git_commit_parent(&p, c, 0) < 0) {
    return Fail(gitError("read the parent of commit " + hexOf(*git_commit_id(c))));
  }
  return CommitPtr(p);
}

Result<TreePtr> treeOf(const git_commit* c) {
  git_tree* t = nullptr;
  if (git_commit_tree(&t, c) < 0) {
    return Fail(gitError("read the tree of commit " + hexOf(*git_commit_id(c))));
  }
  return TreePtr(t);
}

// The ids of the entries along a path in one commit's tree, the file's last. A level
// whose id is that of the same level in `newer` (the same path in another commit) holds
// the same below it: the rest is copied without reading more trees.
struct PathIds {
  std::vector<git_oid> ids;  // as far as the path is there
  bool file = false;         // the whole path is there and ends in a file
};

Result<PathIds> pathIds(git_repository* repo, const git_commit* c,
                        const std::vector<std::string>& parts, const PathIds* newer) {
  PathIds out;
  auto root = treeOf(c);
  if (!root) return Fail(std::move(root.error()));
  TreePtr tree = std::move(*root);
  for (size_t i = 0; i < parts.size(); ++i) {
    const git_tree_entry* e = git_tree_entry_byname(tree.get(), parts[i].c_str());
    if (e == nullptr) return out;
    const git_oid* id = git_tree_entry_id(e);
    out.ids.push_back(*id);
    const bool last = i + 1 == parts.size();
    const git_object_t type = git_tree_entry_type(e);
    if (newer != nullptr && i < newer->ids.size() && git_oid_equal(id, &newer->ids[i])) {
      out.ids = newer->ids;
      out.file = newer->file;
      return out;
    }
    if (last) {
      out.file = type == GIT_OBJECT_BLOB;
      return out;
    }
    if (type != GIT_OBJECT_TREE) return out;
    git_tree* sub = nullptr;
    if (git_tree_lookup(&sub, repo, id) < 0) return Fail(gitError("read tree " + hexOf(*id)));
    tree.reset(sub);
  }
  return out;
}

bool sameFile(const PathIds& a, const PathIds& b) {
  if (a.file != b.file) return false;
  return !a.file || git_oid_equal(&a.ids.back(), &b.ids.back());
}

Result<uint64_t> blobSize(History& h, const git_oid& id) {
  size_t len = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (git_odb_read_header(&len, &type, h.odb.get(), &id) < 0) {
    return Fail(gitError("read object " + hexOf(id)));
  }
  return len;
}

// Calls removed(path, blob) for every file that older holds and newer (null: an empty
// tree) does not, below prefix. Subtrees with the same id on both sides are skipped
// unread, so a commit costs the trees on the paths it changed. (libgit2's tree diff
// reads both trees whole, which over thousands of commits of a large library is
// seconds.)
template <typename Removed>
Status removedFiles(git_repository* repo, const git_tree* older, const git_tree* newer,
                    const std::string& prefix, const Removed& removed) {
  for (size_t i = 0, n = git_tree_entrycount(older); i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(older, i);
    const char* name = git_tree_entry_name(e);
    const git_tree_entry* now = newer == nullptr ? nullptr : git_tree_entry_byname(newer, name);
    if (now != nullptr && git_oid_equal(git_tree_entry_id(e), git_tree_entry_id(now))) continue;
    const std::string path = prefix + name;
    const git_object_t type = git_tree_entry_type(e);
    const bool now_same_type = now != nullptr && git_tree_entry_type(now) == type;
    if (type == GIT_OBJECT_BLOB) {
      if (!now_same_type) {
        if (auto st = removed(path, *git_tree_entry_id(e)); !st) return st;
      }
      continue;
    }
    if (type != GIT_OBJECT_TREE) continue;
    git_tree* sub = nullptr;
    if (git_tree_lookup(&sub, repo, git_tree_entry_id(e)) < 0) {
      return Fail(gitError("read tree " + hexOf(*git_tree_entry_id(e))));
    }
    const TreePtr older_sub(sub);
    TreePtr newer_sub;
    if (now_same_type) {
      if (git_tree_lookup(&sub, repo, git_tree_entry_id(now)) < 0) {
        return Fail(gitError("read tree " + hexOf(*git_tree_entry_id(now))));
      }
      newer_sub.reset(sub);
    }
    if (auto st = removedFiles(repo, older_sub.get(), newer_sub.get(), path + "/", removed); !st) {
      return st;
    }
  }
  return {};
}

bool isCommitId(std::string_view id) {
  if (id.size() != kCommitIdDigits) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

Result<std::vector<DocumentVersion>> documentVersions(History& h, std::string_view full_path,
                                                      std::string_view file_name, size_t limit) {
  if (auto st = requireOpen(h); !st) return Fail(std::move(st.error()));
  std::vector<DocumentVersion> versions;
  if (!h.head || limit == 0) return versions;
  const std::string path = serverkit::file::JoinPath({full_path, file_name});
  std::vector<std::string> parts;
  for (const std::string_view p : splitPath(path)) parts.emplace_back(p);
  auto newer = lookUpCommit(h.repo.get(), *h.head);
  if (!newer) return Fail(std::move(newer.error()));
  auto newer_ids = pathIds(h.repo.get(), newer->get(), parts, nullptr);
  if (!newer_ids) return Fail(std::move(newer_ids.error()));
  // A version is a commit whose file differs from its parent's; newer is compared with
  // the commit before it, the first commit with nothing.
  auto emit = [&](const git_commit* c, const PathIds& ids) -> Status {
    DocumentVersion v{.id = hexOf(*git_commit_id(c)),
                      .time = static_cast<int64_t>(git_commit_time(c)),
                      .action = actionOf(c),
                      .size = 0,
                      .deleted = !ids.file};
    if (ids.file) {
      auto size = blobSize(h, ids.ids.back());
      if (!size) return Fail(std::move(size.error()));
      v.size = *size;
    }
    versions.push_back(std::move(v));
    return {};
  };
  while (versions.size() < limit) {
    auto older = parentOf(newer->get());
    if (!older) return Fail(std::move(older.error()));
    if (!*older) {
      if (newer_ids->file) {
        if (auto st = emit(newer->get(), *newer_ids); !st) return Fail(std::move(st.error()));
      }
      break;
    }
    auto older_ids = pathIds(h.repo.get(), older->get(), parts, &*newer_ids);
    if (!older_ids) return Fail(std::move(older_ids.error()));
    if (!sameFile(*newer_ids, *older_ids)) {
      if (auto st = emit(newer->get(), *newer_ids); !st) return Fail(std::move(st.error()));
    }
    newer = std::move(older);
    newer_ids = std::move(older_ids);
  }
  return versions;
}

Result<std::string> documentAt(History& h, std::string_view id, std::string_view full_path,
                               std::string_view file_name) {
  if (auto st = requireOpen(h); !st) return Fail(std::move(st.error()));
  git_oid oid;
  if (git_oid_fromstrn(&oid, id.data(), id.size()) < 0) {
    return Fail(gitError("read history id " + std::string(id)));
  }
  git_commit* c = nullptr;
  if (const int rc = git_commit_lookup(&c, h.repo.get(), &oid); rc < 0) {
    if (rc == GIT_ENOTFOUND) {
      return Fail(fmt::format("the history has no commit {}", id), &model::base::UnknownError);
    }
    return Fail(gitError("read commit " + std::string(id)));
  }
  const CommitPtr commit(c);
  auto tree = treeOf(commit.get());
  if (!tree) return Fail(std::move(tree.error()));
  const std::string path = serverkit::file::JoinPath({full_path, file_name});
  git_tree_entry* e = nullptr;
  const int rc = git_tree_entry_bypath(&e, tree->get(), path.c_str());
  const TreeEntryPtr entry(e);
  if (rc == GIT_ENOTFOUND || (rc == 0 && git_tree_entry_type(entry.get()) != GIT_OBJECT_BLOB)) {
    return Fail(fmt::format("commit {} of the history has no document {}", id, path),
                &model::base::UnknownError);
  }
  if (rc < 0) return Fail(gitError("find " + path + " in commit " + std::string(id)));
  git_blob* b = nullptr;
  if (git_blob_lookup(&b, h.repo.get(), git_tree_entry_id(entry.get())) < 0) {
    return Fail(gitError("read " + path + " in commit " + std::string(id)));
  }
  const BlobPtr blob(b);
  return std::string(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                     static_cast<size_t>(git_blob_rawsize(blob.get())));
}

Result<std::vector<DeletedDocument>> deletedDocuments(History& h, size_t limit) {
  if (auto st = requireOpen(h); !st) return Fail(std::move(st.error()));
  std::vector<DeletedDocument> out;
  if (!h.head || limit == 0) return out;
  // What HEAD holds is the index, when it is in line.
  if (h.index_stale) {
    if (auto st = loadHead(h); !st) return Fail(std::move(st.error()));
  }
  std::unordered_set<std::string> seen;
  auto commit = lookUpCommit(h.repo.get(), *h.head);
  if (!commit) return Fail(std::move(commit.error()));
  for (size_t n = 0; n < kDeletedLookBack && out.size() < limit; ++n) {
    auto parent = parentOf(commit->get());
    if (!parent) return Fail(std::move(parent.error()));
    if (!*parent) break;
    auto tree = treeOf(commit->get());
    if (!tree) return Fail(std::move(tree.error()));
    auto parent_tree = treeOf(parent->get());
    if (!parent_tree) return Fail(std::move(parent_tree.error()));
    Status compared = removedFiles(
        h.repo.get(), parent_tree->get(), tree->get(), "",
        [&](const std::string& path, const git_oid& blob) -> Status {
          const size_t slash = path.rfind('/');
          const std::string_view name = slash == std::string::npos
                                            ? std::string_view(path)
                                            : std::string_view(path).substr(slash + 1);
          if (out.size() >= limit || name == kOrderedFileName || !seen.insert(path).second) {
            return {};
          }
          if (git_index_get_bypath(h.index.get(), path.c_str(), 0) != nullptr) return {};
          auto size = blobSize(h, blob);
          if (!size) return Fail(std::move(size.error()));
          out.push_back(DeletedDocument{
              .full_path = slash == std::string::npos ? std::string() : path.substr(0, slash),
              .file_name = std::string(name),
              .id = hexOf(*git_commit_id(parent->get())),
              .time = static_cast<int64_t>(git_commit_time(commit->get())),
              .size = *size});
          return {};
        });
    if (!compared) return Fail(std::move(compared.error()));
    commit = std::move(parent);
  }
  return out;
}

// A read that fails on a damaged repository sets it aside (afterReadFailure).
template <typename T>
Result<T> checkedRead(History& h, Result<T> got) {
  if (!got) return Fail(afterReadFailure(h, std::move(got.error())));
  return got;
}

}  // namespace

}  // namespace marrow::service::history_internal

namespace marrow::service {

serverkit::Result<std::vector<DocumentVersion>> DocumentVersions(std::string_view full_path,
                                                                 std::string_view file_name,
                                                                 size_t limit) {
  using namespace history_internal;
  History& h = history();
  const std::lock_guard lock(h.mu);
  return checkedRead(h, documentVersions(h, full_path, file_name, limit));
}

serverkit::Result<std::string> DocumentAt(std::string_view id, std::string_view full_path,
                                          std::string_view file_name) {
  using namespace history_internal;
  if (!isCommitId(id)) {
    return serverkit::Fail(fmt::format("history id \"{}\" is not a commit id", id),
                           &model::base::BindDataFailed);
  }
  History& h = history();
  const std::lock_guard lock(h.mu);
  return checkedRead(h, documentAt(h, id, full_path, file_name));
}

serverkit::Result<std::vector<DeletedDocument>> DeletedDocuments(size_t limit) {
  using namespace history_internal;
  History& h = history();
  const std::lock_guard lock(h.mu);
  return checkedRead(h, deletedDocuments(h, limit));
}

}  // namespace marrow::service
