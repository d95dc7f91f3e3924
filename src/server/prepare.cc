#include "server/prepare.h"

#include <string>
#include <vector>
#include "routes/routes.h"

#include "serverkit/file/file.h"
#include "serverkit/file/tree.h"
#include "serverkit/flags/settings.h"
#include "serverkit/log/log.h"
#include "serverkit/routes/routes.h"
#include "service/documents/dir.h"
#include "service/documents/journal.h"
#include "service/history/history.h"
#include "service/history/history_record.h"
#include "service/library/paths.h"
#include "service/library/pv.h"
#include "service/search/search.h"
#include "utils/files.h"
#include "utils/flags/settings.h"

namespace marrow::server {

serverkit::Status initDir() {
  for (const char* category : {"Attacks", "Defenses"}) {
    const std::string path = std::string(service::kContentRoot) + "/" + category;
    auto exists = serverkit::file::DirExists(path);
    if (!exists) return serverkit::Fail(exists.error());
    if (*exists) continue;
    if (auto st = service::CreateDir(category); !st) return serverkit::Fail(st.error());
  }
  return {};
}

namespace {

const serverkit::file::Tree& varTree() {
  static const serverkit::file::Tree tree("var");
  return tree;
}

// Writes replace files through hidden temporary files; a process killed in the middle
// leaves them behind, and nothing else would ever remove them.
// The server's own state beside the library is written the same way.
void sweepTempFiles() {
  for (const serverkit::file::Tree* tree : {&service::ContentTree(), &varTree()}) {
    if (auto swept = utils::RemoveTempFiles(*tree); !swept) {
      MKB_LOG_ERROR("failed to remove temporary files left by interrupted writes: {}",
                    swept.error().Text());
    } else if (swept->files > 0) {
      MKB_LOG_INFO("Removed {} temporary files ({} bytes) left by interrupted writes below {}.",
                   swept->files, swept->bytes, tree->Root());
    }
  }
}

}  // namespace

serverkit::Status prepare() {
  auto& depth = utils::flags::DirDepth;
  if (depth < 2) {
    MKB_LOG_INFO("Directory depth should >= 2, now {}, make it 10.", depth);
    depth = 10;
  }
  if (utils::flags::ReadOnly) {
    // The library belongs to the primary: a read-only instance creates no category
    // and sweeps no temporary file, which may be one of the primary's writes going on.
    MKB_LOG_INFO(
        "Read-only instance: administrator and login routes answer 403, nothing "
        "below {}/ is written.",
        service::kContentRoot);
  } else {
    // Changes cut short by a crash are finished or undone before anything else touches
    // the library; the history records what they changed.
    const std::vector<std::string> recovered = service::RecoverChanges();
    if (auto st = initDir(); !st) return st;
    sweepTempFiles();
    // Every change from here on is kept; a library without history starts one with its
    // state as it is. The library works without it, and says so.
    auto opened = service::OpenHistory(service::kHistoryPath, recovered);
    if (!opened) {
      MKB_LOG_ERROR("history {} cannot be used, changes are not kept: {}", service::kHistoryPath,
                    opened.error().Text());
    }
    service::UseHistory(static_cast<bool>(opened));
    // The search index is brought up to date in the background while the server
    // already answers. Only the primary writes it.
    service::StartSearchIndexer();
  }
  auto pv = service::LoadPV();
  if (!pv) return serverkit::Fail(pv.error());
  service::PV.store(*pv);
  namespace sf = serverkit::flags;
  serverkit::routes::Run(sf::ServerPort, sf::SslCertPath, sf::SslKeyPath, sf::TrustedProxies,
                         routes::getRoutes);
}

}  // namespace marrow::server
