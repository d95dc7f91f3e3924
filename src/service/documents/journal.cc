/*
 * Keeps a note on disk for each change while it is being made, so that one cut short can be
 * carried through later. JournalNote::Write returns once the note is synced, and Done removes it;
 * a note still there when RecoverChanges runs therefore stands for a change that may be
 * incomplete. RecoverChanges takes the notes oldest first, hands each to the recovery function its
 * "op" names, and removes it only when that succeeds.
 */
#include "service/documents/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "serverkit/file/file.h"
#include "serverkit/file/unique_fd.h"
#include "serverkit/log/log.h"
#include "service/documents/delete.h"
#include "service/documents/dir.h"
#include "service/documents/move.h"
#include "service/documents/store.h"
#include "utils/files.h"

namespace marrow::service {

namespace {

using serverkit::Fail;
using serverkit::Result;
using serverkit::Status;
using serverkit::SystemError;
using serverkit::file::UniqueFd;

// noteName ends each name with this and LeftNotes passes over names without it, so the two must
// agree.
constexpr std::string_view kNoteSuffix = ".json";

// mkdir makes one level at a time, so var comes first. A directory that exists already is fine.
Status ensureDir() {
  for (const char* dir : {"var", kJournalDir}) {
    if (::mkdir(dir, 0755) != 0 && errno != EEXIST) return Fail(SystemError("mkdir", dir, errno));
  }
  return {};
}

// Names sort by the time they were written; the random part keeps two changes of the
// same nanosecond apart.
std::string noteName() {
  // One generator per thread needs no lock; the process id in the seed sets processes apart.
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   (static_cast<uint64_t>(::getpid()) << 32)};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Names are sorted as text, so the time is padded with zeros to 20 digits: 5 and 10 would sort
  // the wrong way round without them. A 64-bit nanosecond count has at most 19.
  return fmt::format("{:020d}-{:016x}{}",
                     std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), rng(),
                     kNoteSuffix);
}

// write may take only part of the data, so the rest is sent again until none is left. A return of
// 0 becomes EIO, as retrying it could loop for ever.
Status writeAll(int fd, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(SystemError("write", shown, n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

JournalNote::JournalNote(std::string path, std::string text)
    : path_(std::move(path)), text_(std::move(text)) {}

// The source's path is emptied explicitly, which a plain string move does not promise, so that
// Done on the moved-from note removes nothing.
JournalNote::JournalNote(JournalNote&& other) noexcept
    : path_(std::exchange(other.path_, {})), text_(std::move(other.text_)) {}

Result<JournalNote> JournalNote::Write(std::string_view text) {
  if (Status st = ensureDir(); !st) return Fail(Wrap(std::move(st.error()), "failed to journal"));
  // A note is written once under a name of its own, so it needs no temporary file: one
  // cut short by a crash does not parse, and names a change that had not begun.
  std::string path;
  UniqueFd fd;
  // Only a name already taken is worth another try, with a new name each time; any other error
  // ends the loop at once.
  for (int attempt = 0; attempt < 4 && !fd; ++attempt) {
    path = std::string(kJournalDir) + "/" + noteName();
    fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd && errno != EEXIST) break;
  }
  if (!fd) return Fail(Wrap(SystemError("open", path, errno), "failed to journal"));
  Status st = writeAll(fd.Get(), text, path);
  // The file is synced before its directory. Syncing the file alone does not make its name
  // durable, and after a crash the note could be missing.
  if (st && ::fsync(fd.Get()) != 0) st = Fail(SystemError("sync", path, errno));
  if (st) {
    const UniqueFd dir(::open(kJournalDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir || ::fsync(dir.Get()) != 0) st = Fail(SystemError("sync", kJournalDir, errno));
  }
  // The caller gets an error and no note, so the file must not stay for recovery to find.
  if (!st) {
    ::unlink(path.c_str());
    return Fail(Wrap(std::move(st.error()), "failed to journal"));
  }
  return JournalNote(std::move(path), std::string(text));
}

void JournalNote::Done() {
  if (path_.empty()) return;
  RemoveNote(path_);
  // Clearing the path makes a second call do nothing.
  path_.clear();
}

Result<std::vector<LeftNote>> LeftNotes() {
  std::vector<LeftNote> notes;
  const UniqueFd dir(::open(kJournalDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    // No journal directory means that no change was ever noted: an empty list, not an error.
    if (errno == ENOENT) return notes;
    return Fail(SystemError("open", kJournalDir, errno));
  }
  auto names = serverkit::file::ListDir(dir.Get(), kJournalDir);
  if (!names) return Fail(std::move(names.error()));
  // The time leads each name, so this order is oldest first, the order in which the changes are
  // replayed.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    const std::string path = std::string(kJournalDir) + "/" + name;
    if (utils::IsTempFileName(name)) continue;
    if (!name.ends_with(kNoteSuffix)) continue;
    auto text = utils::ReadFile(path);
    // One unreadable note fails the whole list, so later changes are not replayed past it.
    if (!text) return Fail(std::move(text.error()));
    notes.push_back({path, std::move(*text)});
  }
  return notes;
}

// A note that is gone already counts as removed. Other failures are only logged, and the next
// RecoverChanges finds the note again.
void RemoveNote(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    MKB_LOG_ERROR("failed to remove {}: {}", path, serverkit::ErrnoText(errno));
  }
}

std::vector<std::string> RecoverChanges() {
  std::vector<std::string> touched;
  // A move written down by an earlier version of the server.
  if (Status st = RecoverMove(touched); !st) MKB_LOG_ERROR("{}", st.error().Text());
  auto notes = LeftNotes();
  if (!notes) {
    MKB_LOG_ERROR("failed to read the journal of changes: {}", notes.error().Text());
    return touched;
  }
  for (const LeftNote& note : *notes) {
    // With an error code, parse reports bad text through ec and does not throw for it, so a
    // truncated note cannot end the recovery.
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(note.text, ec);
    // Points into v, so it is valid only within this turn of the loop.
    const boost::json::string* op = nullptr;
    if (!ec && v.is_object()) {
      if (const auto* m = v.as_object().if_contains("op"); m != nullptr && m->is_string()) {
        op = &m->as_string();
      }
    }
    if (op == nullptr) {
      // Cut short while it was written: its change had not begun.
      MKB_LOG_INFO("Dropped the unfinished note {} of a change that had not begun.", note.path);
      RemoveNote(note.path);
      continue;
    }
    const auto& o = v.as_object();
    // A recovery that adds no path changed nothing, so it is not logged below, though its note is
    // still removed.
    const size_t before = touched.size();
    Status st;
    if (*op == "store") {
      st = RecoverStore(o, touched);
    } else if (*op == "delete") {
      st = RecoverDelete(o, touched);
    } else if (*op == "mkdir") {
      st = RecoverMkdir(o, touched);
    } else if (*op == "move") {
      st = RecoverMoveNote(o, touched);
    } else {
      // An unknown op is a failure, not a cut-off note, so its note is kept.
      st = Fail(fmt::format("unknown change \"{}\"", std::string_view(*op)));
    }
    if (!st) {
      MKB_LOG_ERROR("failed to carry through the change of {}, left for the next start: {}",
                    note.path, st.error().Text());
      continue;
    }
    if (touched.size() > before) {
      MKB_LOG_INFO("Carried through a change ({}) cut short before: {}", std::string_view(*op),
                   note.path);
    }
    // If the server stops before this point, the note stays and the same change is carried through
    // again at the next start.
    RemoveNote(note.path);
  }
  std::sort(touched.begin(), touched.end());
  // Several notes can touch one path; unique drops only neighbours, hence the sort before it.
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  return touched;
}

}  // namespace marrow::service
