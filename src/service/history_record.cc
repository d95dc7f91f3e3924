/*
 * Passes library changes to RecordChange only while one process-wide flag is on; a failure there
 * is logged, and RecordAfter also returns it as text, so callers carry on either way.
 */
#include "service/history_record.h"

#include <atomic>

#include "serverkit/log/log.h"
#include "service/history.h"
#include "service/paths.h"

namespace marrow::service {

namespace {

std::atomic<bool> in_use{false};

}  // namespace

void UseHistory(bool on) { in_use.store(on); }

bool UsingHistory() { return in_use.load(); }

std::string LibraryRelative(std::string_view disk_path) {
  if (disk_path == kContentRoot) return {};
  // The slash test stops a sibling sharing the prefix from being cut: with root "static",
  // "static/a.md" gives "a.md", while "static2/a.md" comes back unchanged.
  if (disk_path.starts_with(kContentRoot) && disk_path.size() > kContentRoot.size() &&
      disk_path[kContentRoot.size()] == '/') {
    disk_path.remove_prefix(kContentRoot.size() + 1);
  }
  return std::string(disk_path);
}

void RecordBefore(const std::vector<std::string>& paths) {
  if (!UsingHistory()) return;
  if (auto st = RecordChange("outside", paths); !st) {
    MKB_LOG_ERROR("failed to keep the state before a change in the history: {}", st.error().Text());
  }
}

std::string RecordAfter(std::string_view action, const std::vector<std::string>& paths,
                        std::string_view what) {
  if (!UsingHistory()) return {};
  if (auto st = RecordChange(action, paths, what); !st) {
    std::string text =
        "failed to record the " + std::string(action) + " in the history: " + st.error().Text();
    // Logged as well as returned, because a caller may discard the result.
    MKB_LOG_ERROR("{}", text);
    return text;
  }
  return {};
}

}  // namespace marrow::service
