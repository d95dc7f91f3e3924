/*
 * Mends and judges a bare git repository from outside libgit2, with plain file calls. The sweep
 * deletes lock and temporary files by name, so it must run while nothing writes the repository.
 * Packs are listed with the identity of their files, so that a later listing can be compared with
 * an earlier one, and a listed name can be handed to the pack check. That check goes from sizes
 * and headers to full checksums and stops at the first mismatch. A repository judged broken is
 * renamed with its contents, which leaves its old path free for a new one.
 */
#include "service/history/history_repair.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "serverkit/file/unique_fd.h"

namespace marrow::service {

namespace {

namespace fs = std::filesystem;
using serverkit::Fail;
using serverkit::Result;
using serverkit::Status;
using serverkit::SystemError;
using serverkit::file::UniqueFd;

constexpr size_t kHashSize = 20;  // SHA-1
constexpr off_t kHashBytes = 20;  // the same, as an offset
constexpr size_t kFanout = 256;
// 8 + 256 * 4 = 1032 bytes, the part of an index whose size does not depend on how many objects it
// lists.
constexpr size_t kIdxHeader = 8 + kFanout * 4;  // magic, version, fan-out table
constexpr size_t kPackHeader = 12;              // "PACK", version, object count

// A name that is just ".lock" has five characters and is left alone: there is no file it would be
// the lock of.
bool isLockName(std::string_view name) { return name.size() > 5 && name.ends_with(".lock"); }

// A temporary file libgit2 (or git) makes while it writes an object or a pack.
bool isTemporaryName(std::string_view name) {
  return name.starts_with("tmp_object_git2_") || name.starts_with("pack_git2_") ||
         name.starts_with("tmp_pack_") || name.starts_with("tmp_idx_");
}

// Removes the regular file at p (never a folder), counted in out.
void removeLeftover(const fs::path& p, const std::string& dir, bool lock, HistoryLeftovers& out) {
  // symlink_status looks at the entry itself, so a link is not a regular file here and stays,
  // whatever it points to. The size is read before the removal, since afterwards there is nothing
  // to measure. A file that could not be removed is not counted.
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return;
  const uintmax_t size = fs::file_size(p, ec);
  if (!fs::remove(p, ec)) return;
  if (lock) {
    out.locks.push_back(fs::path(p).lexically_relative(dir).string());
  } else {
    ++out.temporaries;
    // file_size gives -1 as an unsigned number when it fails; added to the sum it would wrap it,
    // so such a file counts as a temporary of no known size.
    if (size != static_cast<uintmax_t>(-1)) out.bytes += size;
  }
}

// The bytes 00 00 01 02 give 258. Each byte is widened before its shift, since a byte of 0x80 or
// more shifted by 24 would not fit a signed int.
uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Reads exactly n bytes or fails: a short read goes on from where it stopped, a read broken off by
// a signal is tried again, and the end of the file before n bytes is an error. pread leaves the
// descriptor's own position alone, so calls may come in any order.
Status readAt(int fd, unsigned char* out, size_t n, off_t at, const std::string& shown) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(SystemError("read", shown, errno));
    if (got == 0) return Fail(fmt::format("{} ends early", shown));
    out += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return {};
}

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Whether the SHA-1 of the file's first `length` bytes is want.
Result<bool> hashIs(int fd, off_t length, const unsigned char* want, const std::string& shown) {
  const std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) != 1) {
    return Fail(fmt::format("failed to checksum {}", shown));
  }
  // The file passes through a 1 MiB buffer, so a large pack is not held in memory: 2.5 MiB are
  // read as 1, 1 and 0.5.
  std::vector<unsigned char> buf(size_t{1} << 20);
  for (off_t at = 0; at < length;) {
    const size_t n = static_cast<size_t>(std::min<off_t>(length - at, std::ssize(buf)));
    if (auto st = readAt(fd, buf.data(), n, at, shown); !st) return Fail(std::move(st.error()));
    if (EVP_DigestUpdate(digest.get(), buf.data(), n) != 1) {
      return Fail(fmt::format("failed to checksum {}", shown));
    }
    at += static_cast<off_t>(n);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int sum_length = 0;
  if (EVP_DigestFinal_ex(digest.get(), sum.data(), &sum_length) != 1 || sum_length != kHashSize) {
    return Fail(fmt::format("failed to checksum {}", shown));
  }
  return std::equal(sum.begin(), sum.begin() + kHashSize, want);
}

Result<UniqueFd> openRegular(const std::string& path, off_t* size) {
  // O_NOFOLLOW refuses a link in place of the file, and O_NONBLOCK keeps a FIFO there from holding
  // up the open until someone writes to it. The type and size then come from the open descriptor,
  // so they belong to the file that will be read even if the path is replaced.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return Fail(SystemError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(SystemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("{} is not a file", path));
  *size = st.st_size;
  return fd;
}

// The identity of the file at path; false when nothing is there.
bool identify(const std::string& path, FileIdentity* out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  *out = FileIdentity{.device = st.st_dev,
                      .inode = st.st_ino,
                      .size = st.st_size,
                      .mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
  return true;
}

}  // namespace

// Goes over the top folder, then refs and logs at every depth, then objects and its direct
// subfolders. A folder that is missing or cannot be read ends its own pass only, without an error,
// so the result tells what was removed and not that everything was reached.
HistoryLeftovers SweepHistoryLeftovers(const std::string& dir) {
  HistoryLeftovers out;
  std::error_code ec;
  // HEAD.lock, config.lock, packed-refs.lock, index.lock ... at the top.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (isLockName(it->path().filename().string())) removeLeftover(it->path(), dir, true, out);
  }
  for (const char* sub : {"refs", "logs"}) {
    ec.clear();
    for (auto it = fs::recursive_directory_iterator(fs::path(dir) / sub, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (isLockName(it->path().filename().string())) removeLeftover(it->path(), dir, true, out);
    }
  }
  // Objects being written sit in objects/ (loose ones) and objects/pack/ (a pack and its
  // index); the index of a pack is written through a lock file too.
  ec.clear();
  for (auto it = fs::directory_iterator(fs::path(dir) / "objects", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (isTemporaryName(name)) {
      removeLeftover(it->path(), dir, false, out);
      continue;
    }
    // Besides pack and info, only folders with two-character names are entered: loose objects lie
    // in folders named by the first two digits of their id.
    if (name != "pack" && name != "info" && name.size() != 2) continue;
    std::error_code sub_ec;
    if (!it->is_directory(sub_ec)) continue;
    for (auto f = fs::directory_iterator(it->path(), sub_ec);
         !sub_ec && f != fs::directory_iterator(); f.increment(sub_ec)) {
      const std::string file = f->path().filename().string();
      if (isTemporaryName(file)) {
        removeLeftover(f->path(), dir, false, out);
      } else if (isLockName(file)) {
        // Only a lock in objects/info is listed by name. One in objects/pack or in a loose
        // object's folder is part of an object being written, so it is counted with the
        // temporaries and their bytes.
        removeLeftover(f->path(), dir, name == "info", out);
      }
    }
  }
  return out;
}

Result<std::vector<PackIdentity>> ListPacks(const std::string& dir) {
  const std::string folder = dir + "/objects/pack";
  std::vector<PackIdentity> out;
  std::error_code ec;
  auto it = fs::directory_iterator(folder, ec);
  if (ec) return Fail(SystemError("open", folder, ec.value()));
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("pack-") || !name.ends_with(".pack")) continue;
    PackIdentity p{.name = name.substr(0, name.size() - std::string_view(".pack").size()),
                   .pack = {},
                   .idx = {}};
    if (!identify(it->path().string(), &p.pack)) continue;  // gone meanwhile
    (void)identify(folder + "/" + p.name + ".idx", &p.idx);
    // A pack whose index is missing is listed all the same, its idx keeping size -1, so the loss
    // of an index shows as a change.
    out.push_back(std::move(p));
  }
  // A listing that broke off partway is an error, as a partial list would look like packs having
  // gone.
  if (ec) return Fail(SystemError("readdirent", folder, ec.value()));
  // Directories are read in no fixed order; sorting by name lets two listings be compared element
  // by element.
  std::sort(out.begin(), out.end(),
            [](const PackIdentity& a, const PackIdentity& b) { return a.name < b.name; });
  return out;
}

Status CheckPack(const std::string& dir, const std::string& name, bool whole) {
  const std::string base = dir + "/objects/pack/" + name;
  const std::string idx_path = base + ".idx";
  const std::string pack_path = base + ".pack";
  off_t idx_size = 0;
  off_t pack_size = 0;
  auto idx = openRegular(idx_path, &idx_size);
  if (!idx) return Fail(std::move(idx.error()));
  auto pack = openRegular(pack_path, &pack_size);
  if (!pack) return Fail(std::move(pack.error()));

  // The index: "\377tOc", version 2, the fan-out table whose last entry counts the
  // objects; then per object its id, CRC and offset, the offsets past 2 GiB, the pack's
  // checksum and its own.
  if (idx_size < static_cast<off_t>(kIdxHeader + 2 * kHashSize)) {
    return Fail(fmt::format("{} is cut short ({} bytes)", idx_path, idx_size));
  }
  std::array<unsigned char, kIdxHeader> head{};
  if (auto st = readAt(idx->Get(), head.data(), head.size(), 0, idx_path); !st) return st;
  if (std::string_view(reinterpret_cast<const char*>(head.data()), 4) != "\377tOc" ||
      bigEndian32(head.data() + 4) != 2) {
    return Fail(fmt::format("{} is not a pack index", idx_path));
  }
  // Entry i counts the objects whose id begins with a byte of at most i, so the entries cannot
  // fall from one to the next, and the last is the total.
  uint32_t previous = 0;
  for (size_t i = 0; i < kFanout; ++i) {
    const uint32_t at = bigEndian32(head.data() + 8 + i * 4);
    if (at < previous) return Fail(fmt::format("{} is damaged (its fan-out table)", idx_path));
    previous = at;
  }
  const uint64_t objects = previous;
  const uint64_t least = kIdxHeader + objects * (kHashSize + 8) + 2 * kHashSize;
  // Three objects need 1032 + 3 * 28 + 40 = 1156 bytes, and up to three 8-byte long offsets may
  // follow: 1156, 1164, 1172 and 1180 pass, 1160 does not. The first test must stay first, or the
  // subtraction in the last could wrap.
  if (static_cast<uint64_t>(idx_size) < least ||
      static_cast<uint64_t>(idx_size) > least + objects * 8 ||
      (static_cast<uint64_t>(idx_size) - least) % 8 != 0) {
    return Fail(fmt::format("{} is cut short or overlong ({} bytes for {} objects)", idx_path,
                            idx_size, objects));
  }
  std::array<unsigned char, 2 * kHashSize> sums{};
  if (auto st = readAt(idx->Get(), sums.data(), sums.size(), idx_size - 2 * kHashBytes, idx_path);
      !st) {
    return st;
  }

  // The pack: "PACK", version 2 or 3, as many objects, at least one byte each, and
  // its checksum last.
  if (pack_size < static_cast<off_t>(kPackHeader + kHashSize + objects)) {
    return Fail(fmt::format("{} is cut short ({} bytes)", pack_path, pack_size));
  }
  std::array<unsigned char, kPackHeader> pack_head{};
  if (auto st = readAt(pack->Get(), pack_head.data(), pack_head.size(), 0, pack_path); !st) {
    return st;
  }
  const uint32_t version = bigEndian32(pack_head.data() + 4);
  if (std::string_view(reinterpret_cast<const char*>(pack_head.data()), 4) != "PACK" ||
      (version != 2 && version != 3)) {
    return Fail(fmt::format("{} is not a pack", pack_path));
  }
  if (bigEndian32(pack_head.data() + 8) != objects) {
    return Fail(fmt::format("{} holds {} objects, its index {}", pack_path,
                            bigEndian32(pack_head.data() + 8), objects));
  }
  std::array<unsigned char, kHashSize> trailer{};
  if (auto st =
          readAt(pack->Get(), trailer.data(), trailer.size(), pack_size - kHashBytes, pack_path);
      !st) {
    return st;
  }
  // This ties the two files together: an index of another pack is found out here even if both
  // count the same number of objects.
  if (!std::equal(trailer.begin(), trailer.end(), sums.begin())) {
    return Fail(fmt::format("{} does not end in the checksum its index names", pack_path));
  }
  // Up to here 1032 + 40 + 12 + 20 = 1104 bytes were read, however large the pack is.
  if (!whole) return {};
  auto pack_ok = hashIs(pack->Get(), pack_size - kHashBytes, trailer.data(), pack_path);
  if (!pack_ok) return Fail(std::move(pack_ok.error()));
  if (!*pack_ok) return Fail(fmt::format("{} is damaged (its checksum differs)", pack_path));
  // The index's own checksum covers everything before it, the pack's checksum included, so only
  // the last 20 bytes are left out.
  auto idx_ok = hashIs(idx->Get(), idx_size - kHashBytes, sums.data() + kHashSize, idx_path);
  if (!idx_ok) return Fail(std::move(idx_ok.error()));
  if (!*idx_ok) return Fail(fmt::format("{} is damaged (its checksum differs)", idx_path));
  return {};
}

Result<std::string> SetAsideHistory(const std::string& dir) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  // The stamp has the form 20240102T030405Z, 16 characters and the closing NUL.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = dir + ".broken-" + stamp;
  for (int n = 1; n < 1000; ++n) {
    const std::string to = n == 1 ? base : fmt::format("{}-{}", base, n);
    struct stat st {};
    // lstat also finds a link that points nowhere, so its name counts as taken. The names tried
    // are the base, then base-2 up to base-999; without this test rename could replace an empty
    // folder or a file already there.
    if (::lstat(to.c_str(), &st) == 0) continue;
    if (::rename(dir.c_str(), to.c_str()) != 0) {
      return Fail(Wrap(SystemError("rename", dir, errno), "failed to set the history aside"));
    }
    return to;
  }
  return Fail(fmt::format("failed to set the history aside: every name {}-N is taken", base));
}

}  // namespace marrow::service
