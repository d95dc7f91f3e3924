#include "serverkit/http/file_digest.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "serverkit/http/protocol/etag.h"
#include "serverkit/utils/lru_cache.h"

namespace serverkit::http {

namespace {

struct Identity {
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime;
  timespec ctime;

  bool operator==(const Identity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct IdentityHash {
  size_t operator()(const Identity& id) const {
    size_t h = std::hash<uint64_t>{}(id.ino);
    for (const uint64_t v :
         {static_cast<uint64_t>(id.dev), static_cast<uint64_t>(id.size),
          static_cast<uint64_t>(id.mtime.tv_nsec), static_cast<uint64_t>(id.ctime.tv_nsec),
          static_cast<uint64_t>(id.ctime.tv_sec)}) {
      h = h * 1099511628211u ^ std::hash<uint64_t>{}(v);
    }
    return h;
  }
};

// About 16,000 files' digests, the least recently used going first.
constexpr size_t kEntryBytes = 64;
constexpr size_t kBudget = 16384 * kEntryBytes;
// File times come from a clock that advances in steps of a few milliseconds; a file
// whose change time is this close to now may yet be written again with the same times.
constexpr time_t kSettleSeconds = 2;

utils::LruCache<Identity, std::string, IdentityHash>& digests() {
  static utils::LruCache<Identity, std::string, IdentityHash> cache(kBudget);
  return cache;
}

}  // namespace

Result<std::string> FileDigest(int fd, const struct stat& st) {
  const Identity id{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  if (const auto kept = digests().Get(id)) return *kept;
  ContentDigest digest;
  std::vector<char> buf(size_t{64} << 10);
  off_t pos = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SystemError("read", "file", errno));
    if (n == 0) break;
    digest.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    pos += n;
  }
  std::string out = digest.Finish();
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (pos == st.st_size && now.tv_sec - st.st_ctim.tv_sec > kSettleSeconds &&
      now.tv_sec - st.st_mtim.tv_sec > kSettleSeconds) {
    digests().Put(id, std::make_shared<const std::string>(out), kEntryBytes);
  }
  return out;
}

}  // namespace serverkit::http
