#include "service/documents/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "model/base/codes.h"
#include "model/ordered_file.h"
#include "serverkit/file/file.h"
#include "serverkit/json/writer.h"
#include "serverkit/log/log.h"
#include "serverkit/utils/quote.h"
#include "service/documents/editor.h"
#include "service/documents/journal.h"
#include "service/library/kind.h"
#include "service/library/paths.h"

namespace marrow::service {

markdown::ConverterOptions StoreConverterOptions;

namespace {

using serverkit::Fail;
using serverkit::Status;
namespace codes = model::base;

// A write that failed: SaveFileFailed, unless a symbolic link led it out of the
// library, which is refused like any other path outside it.
serverkit::Error saveFailed(serverkit::Error err, std::string_view requested) {
  if (serverkit::file::LeadsOut(err)) return PathRefused(requested);
  return std::move(err).WithCode(&codes::SaveFileFailed);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the folder a document was staged in is still the one at its path: a folder
// moved meanwhile took the staged files with it.
bool stillInPlace(const StagedDocument& doc) {
  auto dir = ContentTree().Open(dirPath(doc.folder), O_PATH | O_DIRECTORY);
  struct stat now {};
  struct stat staged {};
  return dir && ::fstat(dir->Get(), &now) == 0 &&
         ::fstat(doc.source->DirectoryFd(), &staged) == 0 && sameFile(now, staged);
}

bool present(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Makes the renames of docs durable before the change is answered: their folders
// synced (those of ranked documents were, with their ordering files), or the whole
// file system once for many.
void syncFolders(const std::vector<StagedDocument*>& docs) {
  constexpr size_t kFoldersSyncedOneByOne = 4;
  std::vector<const StagedDocument*> folders;
  for (const StagedDocument* d : docs) {
    if (std::none_of(folders.begin(), folders.end(),
                     [&](const StagedDocument* f) { return f->folder == d->folder; })) {
      folders.push_back(d);
    }
  }
  if (folders.size() > kFoldersSyncedOneByOne) {
    (void)folders.front()->html->SyncFileSystem();
    return;
  }
  for (const StagedDocument* f : folders) (void)f->html->SyncDirectory();
}

std::string storeNote(const std::vector<StagedDocument*>& docs) {
  std::string out;
  serverkit::json::Writer w(out);
  w.BeginObject().Key("op").String("store").Key("docs").BeginArray();
  for (const StagedDocument* d : docs) {
    w.BeginObject()
        .Key("folder")
        .String(LibraryRelative(dirPath(d->folder)))
        .Key("name")
        .String(d->name)
        .Key("version")
        .String(d->version)
        .Key("html_temp")
        .String(d->html->TempName())
        .Key("html_version")
        .String(d->html_version)
        .Key("top")
        .Bool(d->top)
        .EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

// Runs the recovery of a note now, for a change that stopped between its first and
// last step, and lets the note go once that is done.
void carryThrough(JournalNote& note) {
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(note.Text(), ec);
  std::vector<std::string> touched;
  if (!ec && v.is_object()) {
    if (Status st = RecoverStore(v.as_object(), touched); st) {
      note.Done();
      return;
    } else {
      MKB_LOG_ERROR("failed to carry a store through, left for the next start: {}",
                    st.error().Text());
    }
  }
}

}  // namespace

StoredDocument StoredOf(const StagedDocument& doc, std::string_view source) {
  StoredDocument stored{.folder = LibraryRelative(dirPath(doc.folder)),
                        .name = doc.name,
                        .source = source,
                        .sections = doc.sections ? &*doc.sections : nullptr};
  if (doc.source) {
    (void)::fstatat(doc.source->DirectoryFd(), doc.name.c_str(), &stored.st, AT_SYMLINK_NOFOLLOW);
  }
  return stored;
}

Status CheckStoreName(std::string_view folder, std::string name, StagedDocument& doc) {
  auto source_path = ConfineEntry(folder, name);
  if (!source_path) return Fail(std::move(source_path.error()));
  doc.folder = std::string(folder);
  doc.source_path = std::move(*source_path);
  doc.requested = RequestedPath(folder, name);
  doc.name = std::move(name);
  if (Status st = CheckNewName(doc.requested); !st) return st;
  if (KindOf(doc.name) == EntryKind::kPage) {
    return Fail("file name " + serverkit::utils::Quote(doc.name) +
                    " ends in \".html\", which rendered pages take",
                &codes::BindDataFailed);
  }
  return {};
}

Status ConvertAndStage(std::string_view source, const markdown::ConverterOptions& options,
                       StagedDocument& doc) {
  // A large document's sections would add to the conversion's peak, its tree and HTML
  // held at once: the index reads them from the source once the conversion is gone.
  if (source.size() > kLargeDocument) doc.sections.reset();
  std::string html;
  {
    auto converted =
        markdown::ConvertMarkdown(source, options, doc.sections ? &*doc.sections : nullptr);
    if (!converted) return Fail(std::move(converted.error()).WithCode(&codes::ParseMarkdownFailed));
    html = std::move(*converted);
  }
  doc.version = SourceVersion(source);
  doc.html_version = SourceVersion(html);
  const serverkit::file::Tree& tree = ContentTree();
  const std::string parent = doc.source_path.substr(0, doc.source_path.rfind('/'));
  if (Status st = tree.MkdirAll(parent, 0750); !st) {
    return Fail(saveFailed(std::move(st.error()), doc.requested));
  }
  auto written = utils::StageFileAtomic(tree, doc.source_path, source, 0666);
  if (!written) return Fail(saveFailed(std::move(written.error()), doc.requested));
  doc.source.emplace(std::move(*written));
  auto written_html = utils::StageFileAtomic(tree, htmlPath(doc.folder, doc.name), html, 0755);
  if (!written_html) return Fail(saveFailed(std::move(written_html.error()), doc.requested));
  doc.html.emplace(std::move(*written_html));
  return {};
}

Status SyncStaged(const std::vector<StagedDocument*>& docs) {
  std::vector<StagedDocument*> staged;
  for (StagedDocument* d : docs) {
    if (d->outcome && d->source && d->html) staged.push_back(d);
  }
  if (staged.empty()) return {};
  if (staged.size() == 1) {
    for (const utils::StagedWrite* w : {&*staged[0]->source, &*staged[0]->html}) {
      if (Status st = w->Sync(); !st) {
        staged[0]->outcome = Fail(saveFailed(st.error(), staged[0]->requested));
        return staged[0]->outcome;
      }
    }
    return {};
  }
  if (Status st = staged.front()->html->SyncFileSystem(); !st) {
    for (StagedDocument* d : staged) d->outcome = Fail(saveFailed(st.error(), d->requested));
    return staged.front()->outcome;
  }
  return {};
}

Status PlaceDocuments(const std::vector<StagedDocument*>& docs, const PlaceOptions& options) {
  const auto firstFailure = [&docs]() -> Status {
    for (const StagedDocument* d : docs) {
      if (!d->outcome) return d->outcome;
    }
    return {};
  };
  std::vector<StagedDocument*> todo;
  for (StagedDocument* d : docs) {
    if (!d->outcome || !d->source || !d->html) continue;
    if (!stillInPlace(*d)) {
      d->outcome =
          Fail("folder " + serverkit::utils::Quote(d->folder) + " was moved or removed while " +
                   serverkit::utils::Quote(d->requested) + " was written",
               &codes::BindDataFailed);
      continue;
    }
    todo.push_back(d);
  }
  if (todo.empty()) return firstFailure();
  const auto failAll = [&todo](const serverkit::Error& err) {
    for (StagedDocument* d : todo) d->outcome = Fail(saveFailed(err, d->requested));
  };

  auto note = JournalNote::Write(storeNote(todo));
  if (!note) {
    failAll(note.error());
    return firstFailure();
  }
  std::map<std::string, serverkit::Error> unranked;  // folder: why its ranks cannot be read
  bool carry_through = false;
  {
    model::OrderedFilesChange ranks(ContentTree());
    for (StagedDocument* d : todo) {
      if (!d->top || unranked.contains(d->folder)) continue;
      auto ordered = ranks.Load(orderedPath(d->folder));
      if (!ordered) {
        if (!options.unranked_ok) {
          failAll(ordered.error());
          note->Done();
          return firstFailure();
        }
        unranked.emplace(d->folder, std::move(ordered.error()));
        continue;
      }
      (*ordered)->AddFile(d->name);
    }
    if (Status st = ranks.Stage(); !st) {
      failAll(st.error());
      note->Done();
      return firstFailure();
    }
    // The documents go in, each its source and then its HTML. A new one whose HTML
    // cannot follow its source is taken out again; anything else that stops here is
    // carried through from the note, as it would be after a crash.
    size_t placed = 0;
    for (; placed < todo.size(); ++placed) {
      StagedDocument& d = *todo[placed];
      const int dir = d.source->DirectoryFd();
      const std::string source_name = d.source_path.substr(d.source_path.rfind('/') + 1);
      const bool existed = present(dir, source_name);
      Status st = d.source->Commit();
      if (st) {
        st = d.html->Commit();
        if (!st && !existed) ::unlinkat(dir, source_name.c_str(), 0);
      }
      if (!st) {
        d.outcome = Fail(saveFailed(std::move(st.error()), d.requested));
        d.in_place = existed && present(dir, source_name);
        break;
      }
      d.in_place = true;
    }
    if (placed < todo.size()) {
      for (size_t i = placed + 1; i < todo.size(); ++i) {
        todo[i]->outcome = Fail(serverkit::Error(
            "not written: " + todo[placed]->requested + " before it could not be stored",
            &codes::SaveFileFailed));
      }
      carry_through = true;
    } else if (Status st = ranks.Commit(); !st) {
      failAll(st.error());
      carry_through = true;
    } else {
      syncFolders(todo);
      // Under the ordering lock: no other change can rank anything in these folders
      // between the ranks and the note's removal, so a note found after a crash here
      // finds its ranks as it left them.
      note->Done();
    }
  }
  if (carry_through) carryThrough(*note);
  for (StagedDocument* d : todo) {
    if (auto it = unranked.find(d->folder); it != unranked.end() && d->outcome) {
      d->outcome = Fail(saveFailed(it->second, d->requested));
    }
  }
  return firstFailure();
}

namespace {

struct NotedDocument {
  std::string folder;
  std::string name;
  std::string version;
  std::string html_temp;
  std::string html_version;
  bool top = false;
};

serverkit::Result<std::vector<NotedDocument>> notedDocuments(const boost::json::object& note) {
  const auto* docs = note.if_contains("docs");
  if (docs == nullptr || !docs->is_array()) return Fail("the note lists no documents");
  std::vector<NotedDocument> out;
  for (const boost::json::value& v : docs->as_array()) {
    const auto* o = v.if_object();
    NotedDocument d;
    const auto str = [&](const char* key, std::string& to) {
      const auto* m = o == nullptr ? nullptr : o->if_contains(key);
      if (m == nullptr || !m->is_string()) return false;
      to = std::string(m->as_string());
      return true;
    };
    const auto* top = o == nullptr ? nullptr : o->if_contains("top");
    if (!str("folder", d.folder) || !str("name", d.name) || !str("version", d.version) ||
        !str("html_temp", d.html_temp) || !str("html_version", d.html_version) || top == nullptr ||
        !top->is_bool()) {
      return Fail("a document of the note lacks a member or has one of the wrong type");
    }
    d.top = top->as_bool();
    out.push_back(std::move(d));
  }
  return out;
}

// Puts a document's HTML in place beside its new source: the staged file when it is
// still there or in place already, else a conversion of the source (tweets from cards
// fetched before).
Status finishHtml(const NotedDocument& d, std::string_view source) {
  const serverkit::file::Tree& tree = ContentTree();
  const std::string html = htmlPath(d.folder, d.name);
  auto parent = tree.OpenParent(html);
  if (!parent) return Fail(std::move(parent.error()));
  struct stat st {};
  if (utils::IsTempFileName(d.html_temp) && d.html_temp.find('/') == std::string::npos &&
      ::fstatat(parent->dir.Get(), d.html_temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(st.st_mode)) {
    if (::renameat(parent->dir.Get(), d.html_temp.c_str(), parent->dir.Get(),
                   parent->name.c_str()) != 0) {
      return Fail(serverkit::SystemError("rename", html, errno));
    }
    (void)::fsync(parent->dir.Get());
    return {};
  }
  // The staged file went in already, unless something else took it (a sweep after a
  // start that could not finish this note).
  if (auto in_place = utils::ReadFile(tree, html);
      in_place && SourceVersion(*in_place) == d.html_version) {
    return {};
  }
  markdown::ConverterOptions options;
  options.cached_tweets_only = true;
  auto converted = markdown::ConvertMarkdown(source, options);
  if (!converted) return Fail(std::move(converted.error()));
  return utils::WriteFileAtomic(tree, html, *converted, 0755);
}

// Whether names (in the order they were added) rank 1 to n in reverse, as their
// AddFile one after another left them: then the ranks were written already.
bool rankedAlready(const model::OrderedFile& ordered, const std::vector<std::string>& names) {
  const auto n = static_cast<int64_t>(names.size());
  for (int64_t i = 0; i < n; ++i) {
    if (ordered.RankOf(names[static_cast<size_t>(i)]) != n - i) return false;
  }
  return true;
}

}  // namespace

Status RecoverStore(const boost::json::object& note, std::vector<std::string>& touched) {
  auto docs = notedDocuments(note);
  if (!docs) return Fail(std::move(docs.error()));
  const serverkit::file::Tree& tree = ContentTree();
  // folder: the names that went in and go to the top, in the order they were added
  std::vector<std::pair<std::string, std::vector<std::string>>> to_rank;
  Status failed;
  for (const NotedDocument& d : *docs) {
    auto path = ConfineEntry(d.folder, d.name);
    if (!path) return Fail(std::move(path.error()));
    auto source = utils::ReadFile(tree, *path);
    if (!source || SourceVersion(*source) != d.version) continue;  // it never went in
    touched.push_back(RequestedPath(d.folder, d.name));
    if (Status st = finishHtml(d, *source); !st) {
      failed =
          Fail(Wrap(std::move(st.error()), "failed to finish " + RequestedPath(d.folder, d.name)));
    }
    if (!d.top) continue;
    auto it = std::find_if(to_rank.begin(), to_rank.end(),
                           [&](const auto& f) { return f.first == d.folder; });
    if (it == to_rank.end()) it = to_rank.insert(to_rank.end(), {d.folder, {}});
    it->second.push_back(d.name);
  }
  for (const auto& [folder, names] : to_rank) {
    model::OrderedFilesChange ranks(tree);
    auto ordered = ranks.Load(orderedPath(folder));
    if (!ordered) {
      // A folder without ranks (an upload into a folder made on the way) keeps none.
      MKB_LOG_ERROR("{}", ordered.error().Text());
      continue;
    }
    if (rankedAlready(**ordered, names)) continue;
    for (const std::string& name : names) (*ordered)->AddFile(name);
    Status st = ranks.Stage();
    if (st) st = ranks.Commit();
    if (!st) {
      failed = std::move(st);
      continue;
    }
    touched.push_back(LibraryRelative(orderedPath(folder)));
  }
  return failed;
}

}  // namespace marrow::service
