/*
 * Keeps a visit count in memory and carries it to and from an eight-byte file. LoadPV returns what
 * it read without touching PV, so its caller has to store the result; SavePV takes its value from
 * PV.
 */
#include "service/library/pv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "serverkit/file/file.h"
#include "serverkit/file/unique_fd.h"
#include "serverkit/log/log.h"
#include "service/library/paths.h"
#include "utils/files.h"
#include "utils/flags/settings.h"

namespace marrow::service {

std::atomic<uint64_t> PV{0};

namespace {
// Covers both reading PV and writing the file; otherwise a save holding an older count could
// finish last and replace a newer one.
std::mutex save_mu;
}  // namespace

serverkit::Result<uint64_t> LoadPV() {
  auto exists = serverkit::file::FileExists(kPvPath);
  if (!exists) return serverkit::Fail(exists.error());
  if (!*exists) return 0;
  auto opened = ContentTree().Open(kPvPath, O_RDONLY);
  if (!opened) return serverkit::Fail(std::move(opened.error()));
  const serverkit::file::UniqueFd fd = std::move(*opened);
  unsigned char buf[8];
  size_t got = 0;
  // One read may give fewer bytes than asked for, so this goes on until eight are in or the file
  // ends.
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd.Get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return serverkit::Fail(serverkit::SystemError("read", kPvPath, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof buf) {
    return serverkit::Fail(
        fmt::format("visit counter {} holds {} bytes, expected 8; fix or remove it", kPvPath, got));
  }
  uint64_t count = 0;
  // Starts from the highest byte: a file beginning 02 01, then six zeros, gives 0x0102, or 258.
  for (int i = 7; i >= 0; --i) count = (count << 8) | buf[i];
  return count;
}

void SavePV() {
  // The counter file is the primary's; a read-only instance only reads it.
  if (utils::flags::ReadOnly) return;
  std::lock_guard lock(save_mu);
  // Read under the lock: a later save always writes a count at least as new.
  const uint64_t count = PV.load();
  std::string bytes(8, '\0');
  for (int i = 0; i < 8; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<char>((count >> (8 * i)) & 0xFF);
  if (auto st = utils::WriteFileAtomic(ContentTree(), kPvPath, bytes, 0777); !st) {
    MKB_LOG_ERROR("{}", st.error().Text());
  }
}

}  // namespace marrow::service
