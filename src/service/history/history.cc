#include "service/history/history.h"

#include <git2.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "service/history/history_internal.h"

namespace marrow::service::history_internal {

Error gitError(std::string_view doing, bool keep_errno) {
  const int sys_errno = errno;
  const git_error* e = git_error_last();
  if (e != nullptr && e->message != nullptr) {
    return Error(fmt::format("failed to {}: {}", doing, e->message), nullptr,
                 keep_errno && e->klass == GIT_ERROR_OS ? sys_errno : 0);
  }
  // A failed system call libgit2 gave no words to (a write past a file size limit).
  return Error(fmt::format("failed to {}: {}", doing,
                           sys_errno != 0 ? serverkit::ErrnoText(sys_errno) : "unknown error"));
}

std::string hexOf(const git_oid& id) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return buf;
}

// libgit2 is set up once per process. Its objects are synced to disk before a commit
// is reported done, and no user or system git configuration changes what it writes.
// Every object a tree or commit of ours names was written by us just before, so the
// check that it exists (which reads the header of every entry of every tree written:
// some 150 loose objects for one saved document, most of a commit's cost) is left out.
Status initGit() {
  static const int rc = [] {
    int r = git_libgit2_init();
    if (r < 0) return r;
    r = git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
    if (r >= 0) r = git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
    for (const auto level :
         {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL}) {
      if (r >= 0) r = git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
    }
    return r;
  }();
  if (rc < 0) return Fail(gitError("set up libgit2"));
  return {};
}

History& history() {
  static History h;
  return h;
}

Status requireOpen(const History& h) {
  if (h.repo) return {};
  if (h.error.empty()) return Fail("the history is not open");
  return Fail("the history is not open: " + h.error);
}

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace marrow::service::history_internal

namespace marrow::service {

HistoryState GetHistoryState() {
  history_internal::History& h = history_internal::history();
  const std::lock_guard lock(h.mu);
  HistoryState state{.open = h.repo != nullptr,
                     .error = {},
                     .set_aside = h.set_aside,
                     .set_aside_error = h.set_aside_error};
  if (!h.repo) {
    state.error = h.error.empty() ? "the history is not open" : h.error;
  } else if (!h.unrecorded.empty()) {
    state.error = fmt::format("{} changes wait to be recorded: {}", h.unrecorded.size(), h.error);
  }
  return state;
}

}  // namespace marrow::service
