#pragma once

#include <vector>

#include "service/transfer/import.h"
#include "service/transfer/import_plan.h"

namespace marrow::service {

// The import's second pass: the archive read again and what the plan holds written,
// the folders first, then the documents as uploads store them, then the ordering
// files. What was written goes into plan; a failure part-way stops the writing, with
// its reason in plan.stopped, and plan.done tells whether all of it was written.
void WriteImport(const ImportRequest& r, std::vector<Planned> planned, ImportPlan& plan);

}  // namespace marrow::service
