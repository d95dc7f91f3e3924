#include "service/library/document_lock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace marrow::service {

namespace {

// The paths every change under way holds. Few changes run at once, so a list that is
// searched whole is enough.
struct Held {
  std::mutex mu;
  std::condition_variable released;
  std::vector<const std::vector<std::string>*> changes;
};

Held& held() {
  static Held h;
  return h;
}

// The same entry, or one inside the other.
bool overlaps(std::string_view a, std::string_view b) {
  if (a.size() > b.size()) std::swap(a, b);
  return b.starts_with(a) && (b.size() == a.size() || b[a.size()] == '/');
}

bool unheld(const Held& h, const std::vector<std::string>& wanted) {
  return std::none_of(h.changes.begin(), h.changes.end(), [&](const std::vector<std::string>* c) {
    return std::any_of(c->begin(), c->end(), [&](const std::string& p) {
      return std::any_of(wanted.begin(), wanted.end(),
                         [&](const std::string& w) { return overlaps(p, w); });
    });
  });
}

}  // namespace

DocumentLock::DocumentLock(std::string_view entryPath)
    : DocumentLock(std::vector<std::string>{std::string(entryPath)}) {}

DocumentLock::DocumentLock(std::vector<std::string> entryPaths) : held_(std::move(entryPaths)) {
  Held& h = held();
  std::unique_lock lock(h.mu);
  h.released.wait(lock, [&] { return unheld(h, held_); });
  h.changes.push_back(&held_);
}

DocumentLock::~DocumentLock() {
  Held& h = held();
  {
    const std::lock_guard lock(h.mu);
    h.changes.erase(std::find(h.changes.begin(), h.changes.end(), &held_));
  }
  h.released.notify_all();
}

}  // namespace marrow::service
