/*
 * Gathers git objects in memory and stores them as packs instead of one loose file each. Add
 * queues what is neither queued nor stored yet, and writePack runs once the queue reaches
 * kPackBytes and again from Finish. It compresses the entries on up to four threads, then hands
 * header, entries and checksum to libgit2. Objects still queued are not in the database until
 * Finish succeeds, so it has to follow the last Add.
 */
#include "service/history/pack_writer.h"

#include <git2/sys/odb_backend.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "serverkit/utils/cores.h"

namespace marrow::service {

namespace {

using serverkit::Error;
using serverkit::Fail;
using serverkit::Status;

// Call it right after the failing libgit2 call, since a later one may replace the last error.
Error packError(std::string_view doing) {
  const git_error* e = git_error_last();
  return Error(std::string(doing) + ": " + (e != nullptr ? e->message : "unknown error"));
}

void appendBigEndian32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}

struct WritepackFree {
  void operator()(git_odb_writepack* w) const { w->free(w); }
};
struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Status PackWriter::Add(const git_oid& id, git_object_t type, std::string_view data) {
  std::string raw(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
  // Without a refresh, a miss doesn't make libgit2 rescan its packs for every new object.
  if (ids_.contains(raw) || git_odb_exists_ext(odb_, &id, GIT_ODB_LOOKUP_NO_REFRESH) == 1) {
    return {};
  }
  ids_.insert(std::move(raw));
  pending_.push_back({type, std::string(data), {}});
  pending_bytes_ += data.size();
  // Counts uncompressed bytes after adding, so a pack can pass the threshold by its last object.
  if (pending_bytes_ >= kPackBytes) return writePack();
  return {};
}

namespace {

// A pack entry: its header (its type, then its size in base 128, least significant
// group first, four bits of it in the first byte), then the object zlib-compressed,
// at the fastest level: a pack merge compresses again, with deltas.
bool encodeEntry(git_object_t type, std::string_view data, std::string& out) {
  // A blob (type 3) of 300 bytes: the low four bits are 12, giving 0x3c, and 18 is left. So 0xbc
  // goes out with the continuation bit, then 0x12; 18 * 16 + 12 is 300.
  uint64_t size = data.size();
  auto byte = static_cast<unsigned char>((static_cast<unsigned>(type) << 4) | (size & 0x0f));
  size >>= 4;
  while (size != 0) {
    out.push_back(static_cast<char>(byte | 0x80));
    byte = static_cast<unsigned char>(size & 0x7f);
    size >>= 7;
  }
  out.push_back(static_cast<char>(byte));
  const size_t at = out.size();
  // Room for the worst case; compress2 sets length to the bytes used, and the second resize cuts
  // the rest.
  uLongf length = compressBound(data.size());
  out.resize(at + length);
  if (compress2(reinterpret_cast<Bytef*>(out.data() + at), &length,
                reinterpret_cast<const Bytef*>(data.data()), data.size(), Z_BEST_SPEED) != Z_OK) {
    return false;
  }
  out.resize(at + length);
  return true;
}

}  // namespace

Status PackWriter::Finish() { return writePack(); }

Status PackWriter::writePack() {
  if (pending_.empty()) return {};
  // The entries are compressed on several threads, each into its own place.
  const size_t threads = std::min<size_t>({pending_.size(), serverkit::utils::UsableCores(), 4});
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    // fetch_add gives each index to one thread, so no two touch the same entry and no lock is
    // needed.
    for (size_t i; (i = next.fetch_add(1)) < pending_.size();) {
      Pending& p = pending_[i];
      if (!encodeEntry(p.type, p.data, p.entry)) failed = true;
      // Frees the raw bytes at once, so they don't all stay in memory beside the compressed ones.
      p.data = std::string();
    }
  };
  {
    // The jthreads join at the end of this block, so failed and the entries are read only after
    // all work is done.
    std::vector<std::jthread> helpers;
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
  }
  if (failed) return Fail(Error("compress an object for the history's pack"));
  const auto count = static_cast<uint32_t>(pending_.size());
  std::string body;
  size_t body_size = 0;
  for (const Pending& p : pending_) body_size += p.entry.size();
  body.reserve(body_size);
  for (const Pending& p : pending_) body.append(p.entry);
  // The queue, its byte count and its ids are reset together, before the write, and stay empty if
  // a later step fails.
  pending_.clear();
  pending_bytes_ = 0;
  ids_.clear();

  std::string head = "PACK";
  appendBigEndian32(head, 2);  // the version
  appendBigEndian32(head, count);
  // The trailer is the SHA-1 of everything before it.
  std::array<unsigned char, EVP_MAX_MD_SIZE> sum{};
  unsigned int sum_length = 0;
  const std::unique_ptr<EVP_MD_CTX, DigestFree> digest(EVP_MD_CTX_new());
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(digest.get(), head.data(), head.size()) != 1 ||
      EVP_DigestUpdate(digest.get(), body.data(), body.size()) != 1 ||
      EVP_DigestFinal_ex(digest.get(), sum.data(), &sum_length) != 1) {
    return Fail(Error("checksum the history's pack"));
  }
  git_odb_writepack* w = nullptr;
  if (git_odb_write_pack(&w, odb_, nullptr, nullptr) < 0) return Fail(packError("write a pack"));
  const std::unique_ptr<git_odb_writepack, WritepackFree> pack(w);
  git_indexer_progress stats{};
  // The pack joins the database only at commit; on an earlier return, WritepackFree releases the
  // writer.
  if (pack->append(pack.get(), head.data(), head.size(), &stats) < 0 ||
      pack->append(pack.get(), body.data(), body.size(), &stats) < 0 ||
      pack->append(pack.get(), sum.data(), sum_length, &stats) < 0 ||
      pack->commit(pack.get(), &stats) < 0) {
    return Fail(packError("write a pack"));
  }
  written_ += count;
  return {};
}

}  // namespace marrow::service
