#include "service/history/history_fault.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

namespace marrow::service {

namespace {

// The guarded directories, as the kernel names them (real paths). A slot, once
// filled, never changes: the handler reads them without a lock.
constexpr size_t kSlots = 64;
struct Slot {
  std::atomic<bool> ready{false};
  size_t length = 0;
  char path[PATH_MAX] = {};
};
Slot slots[kSlots];
// More directories than slots (a test process opening one history per test): any
// mapping below an objects/pack folder counts, the only mappings libgit2 makes.
std::atomic<bool> every_pack{false};
std::atomic<bool> faulted{false};
std::mutex registering;
struct sigaction previous {};
uintptr_t page_size = 4096;

bool contains(const char* text, size_t length, const char* word) {
  const size_t n = std::strlen(word);
  for (size_t i = 0; i + n <= length; ++i) {
    if (std::memcmp(text + i, word, n) == 0) return true;
  }
  return false;
}

bool guardedPath(const char* path, size_t length) {
  for (const Slot& s : slots) {
    if (!s.ready.load(std::memory_order_acquire)) break;
    if (length > s.length && std::memcmp(path, s.path, s.length) == 0 &&
        contains(path + s.length, length - s.length, "/objects/")) {
      return true;
    }
  }
  return every_pack.load(std::memory_order_relaxed) && contains(path, length, "/objects/pack/");
}

bool hexValue(char c, unsigned* v) {
  if (c >= '0' && c <= '9') {
    *v = static_cast<unsigned>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    *v = static_cast<unsigned>(c - 'a' + 10);
  } else {
    return false;
  }
  return true;
}

// One line of /proc/self/maps ("start-end perms offset dev inode path"): whether it
// covers addr; if so, end is its end and guarded whether its file is one of ours.
bool lineCovers(const char* line, size_t length, uintptr_t addr, uintptr_t* end, bool* guarded) {
  uintptr_t start = 0;
  size_t i = 0;
  unsigned v = 0;
  for (; i < length && hexValue(line[i], &v); ++i) start = start * 16 + v;
  if (i >= length || line[i] != '-') return false;
  uintptr_t stop = 0;
  for (++i; i < length && hexValue(line[i], &v); ++i) stop = stop * 16 + v;
  if (addr < start || addr >= stop) return false;
  *end = stop;
  // No field before the path holds a '/'; mappings without a file have none.
  const char* path = static_cast<const char*>(std::memchr(line + i, '/', length - i));
  *guarded = path != nullptr && guardedPath(path, length - static_cast<size_t>(path - line));
  return true;
}

// Finds the mapping that holds addr. This runs in the signal handler: it makes only
// calls that are safe there (open, read, close) and uses memory of its own stack.
bool findMapping(uintptr_t addr, uintptr_t* end, bool* guarded) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  char line[PATH_MAX + 256];
  size_t used = 0;
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t k = 0; k < n && !found; ++k) {
      if (chunk[k] != '\n') {
        if (used < sizeof line) line[used++] = chunk[k];
        continue;
      }
      found = lineCovers(line, used, addr, end, guarded);
      used = 0;
    }
    if (found) break;
  }
  ::close(fd);
  return found;
}

void passOn(int sig, siginfo_t* info, void* context) {
  if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
    previous.sa_sigaction(sig, info, context);
    return;
  }
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
      previous.sa_handler != nullptr) {
    previous.sa_handler(sig);
    return;
  }
  // The default action: a fault happens again when the handler returns, a signal sent
  // is raised again, and either ends the process as it would have without the guard.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(SIGBUS);
}

void onBusError(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (info != nullptr && info->si_code == BUS_ADRERR) {
    const auto addr = reinterpret_cast<uintptr_t>(info->si_addr);
    uintptr_t end = 0;
    bool guarded = false;
    if (findMapping(addr, &end, &guarded) && guarded) {
      // The faulting page and the rest of the mapping after it. On Linux mmap is its
      // system call and nothing more, as safe here as the calls above.
      const uintptr_t offset = addr & (page_size - 1);
      void* const page = static_cast<char*>(info->si_addr) - offset;
      const size_t rest = end - (addr - offset);
      if (::mmap(page, rest, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == page) {
        faulted.store(true);
        errno = saved_errno;
        return;
      }
    }
  }
  errno = saved_errno;
  passOn(sig, info, context);
}

}  // namespace

serverkit::Status GuardHistoryMappings(std::string_view dir) {
  const std::lock_guard lock(registering);
  static const int installed = [] {
    page_size = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction on {};
    on.sa_sigaction = onBusError;
    on.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&on.sa_mask);
    return ::sigaction(SIGBUS, &on, &previous) == 0 ? 0 : errno;
  }();
  if (installed != 0)
    return serverkit::Fail(serverkit::SystemError("sigaction", "SIGBUS", installed));
  char real[PATH_MAX];
  const std::string path(dir);
  if (::realpath(path.c_str(), real) == nullptr) {
    return serverkit::Fail(serverkit::SystemError("realpath", path, errno));
  }
  const size_t length = std::strlen(real);
  for (Slot& s : slots) {
    if (s.ready.load(std::memory_order_acquire)) {
      if (s.length == length && std::memcmp(s.path, real, length) == 0) return {};
      continue;
    }
    std::memcpy(s.path, real, length + 1);
    s.length = length;
    s.ready.store(true, std::memory_order_release);
    return {};
  }
  every_pack.store(true);
  return {};
}

bool TakeHistoryFault() { return faulted.exchange(false); }

}  // namespace marrow::service
