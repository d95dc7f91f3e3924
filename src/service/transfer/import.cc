/*
 * Brings an archive into the library in two passes that share one ImportPlan, and writes that plan
 * as JSON. Import settles the target folder, then PlanImport reads the whole archive, listing
 * refused and skipped entries in the plan. The planned entries go either to planDryRun, which only
 * asks the library what it holds, or to WriteImport.
 */
#include "service/transfer/import.h"

#include <malloc.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serverkit/json/writer.h"
#include "service/library/changes.h"
#include "service/library/paths.h"
#include "service/library/utf8_locale.h"
#include "service/search/search.h"
#include "service/transfer/import_archive.h"
#include "service/transfer/import_plan.h"
#include "service/transfer/import_write.h"

namespace marrow::service {

namespace {

using serverkit::Fail;
using serverkit::Result;

void appendEntries(serverkit::json::Writer& w, std::string_view key,
                   const std::vector<ImportEntry>& list) {
  w.Key(key).BeginArray();
  for (const ImportEntry& e : list)
    w.BeginObject().Key("path").String(e.path).Key("why").String(e.why).EndObject();
  w.EndArray();
}

void appendNames(serverkit::json::Writer& w, std::string_view key,
                 const std::vector<std::string>& list) {
  w.Key(key).BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

// What the writing would do, against the library as it is: the folders it would make,
// the documents it would add or replace, the ordering files it would apply.
void planDryRun(const ImportRequest& r, const std::vector<Planned>& planned, ImportPlan& plan) {
  // Filled by the first loop and read by OrderToApply in the second: an ordering file may come
  // before the documents it names, so the loops cannot be merged.
  PutNames put;
  for (const Planned& p : planned) {
    // A folder the library has already is not noted in put, so an ordering file naming it gets no
    // entry for it.
    if (p.kind == PlannedKind::kFolder && !LibraryHolds(dirPath(p.path), true)) {
      plan.folders.push_back(p.path);
      NotePut(put, p.path);
    }
    if (p.kind == PlannedKind::kDocument) {
      if (auto* lands = ImportDestination(plan, p, r.replace)) {
        lands->push_back(p.path);
        NotePut(put, p.path);
      }
    }
  }
  // Scratch for OrderToApply, which clears it on each call; only the verdict counts here.
  std::vector<model::OrderedItem> applied;
  for (const Planned& p : planned) {
    if (p.kind == PlannedKind::kOrder &&
        OrderToApply(plan, p, OpenToOrder(p.folder), put, applied)) {
      plan.orders.push_back(p.path);
    }
  }
}

}  // namespace

Result<ImportPlan> Import(const ImportRequest& request) {
  ImportRequest r = request;
  r.target = CleanPath(r.target);
  // The root is "" from here on: the planner tests for an empty target to hold the top to its
  // categories, and ImportPath would turn "." into "./Attacks".
  if (r.target == ".") r.target.clear();
  if (!r.target.empty()) {
    auto dir = ConfineDir(r.target);
    if (!dir) return Fail(std::move(dir.error()));
    if (!LibraryHolds(*dir, true))
      return Fail(ImportRefusal("folder " + r.target + " does not exist"));
  }
  // Set before PlanImport, since libarchive converts entry names by the thread's locale.
  const Utf8ThreadLocale utf8;
  ImportPlan plan;
  plan.dry_run = r.dry_run;
  auto planned = PlanImport(r, plan);
  if (!planned) return Fail(std::move(planned.error()));
  if (r.dry_run) {
    planDryRun(r, *planned, plan);
    return plan;
  }
  const SearchPassHold hold;
  // Thousands of documents at once: what is derived from the library looks at the
  // target again rather than be told each one.
  ChangeInFlight change({r.target});
  // The plan is returned even when the writing stops part-way, so callers must look at done and
  // stopped.
  WriteImport(r, std::move(*planned), plan);
  (void)change.Made(Change{.action = "import", .paths = {r.target}, .bulk = true});
  ::malloc_trim(0);
  return plan;
}

std::string ImportPlanJson(const ImportPlan& plan) {
  std::string out;
  serverkit::json::Writer w(out);
  w.BeginObject().Key("dry_run").Bool(plan.dry_run).Key("done").Bool(plan.done);
  appendNames(w, "folders", plan.folders);
  appendNames(w, "added", plan.added);
  appendNames(w, "replaced", plan.replaced);
  appendNames(w, "orders", plan.orders);
  appendEntries(w, "skipped", plan.skipped);
  appendEntries(w, "refused", plan.refused);
  w.Key("stopped").String(plan.stopped).EndObject();
  return out;
}

}  // namespace marrow::service
