#include "serverkit/auth/hmac.h"

#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "serverkit/auth/salt.h"

namespace serverkit::auth {

namespace {

constexpr std::string_view kMarkKeyLabel = "serverkit/auth: administrator token mark, v1";

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

EVP_MAC* hmacAlgorithm() {
  // Fetched once and kept for the life of the process.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// What each keyed context in ThreadMacs is keyed with.
enum MacSlot : size_t { kSaltSha256, kSaltSha384, kSaltSha512, kMarkKey, kMacSlots };

// HMAC contexts keyed once and reused, one set per thread. Keying costs about as much
// as the MAC of a whole token, so it happens once per thread and salt rather than once
// per call; each call only resets the keyed state. A changed salt rekeys them all.
struct ThreadMacs {
  uint64_t generation = 0;  // the salt generation the contexts are keyed for
  std::array<MacCtx, kMacSlots> ctx;
};

ThreadMacs& threadMacs() {
  thread_local ThreadMacs macs;
  const uint64_t generation = JwtSaltGeneration();
  if (macs.generation != generation) {
    for (auto& c : macs.ctx) c.reset();
    macs.generation = generation;
  }
  return macs;
}

// HMAC with md over data into out (EVP_MAX_MD_SIZE bytes) with ctx, which is keyed with
// key when it is not keyed yet; the MAC's length, 0 on failure.
size_t macInto(MacCtx& ctx, const EVP_MD* md, std::string_view key, std::string_view data,
               unsigned char* out) {
  if (!ctx) {
    if (hmacAlgorithm() == nullptr) return 0;
    ctx.reset(EVP_MAC_CTX_new(hmacAlgorithm()));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(EVP_MD_get0_name(md)), 0),
        OSSL_PARAM_construct_end()};
    // A null key would mean "keep the previous key": an empty salt still needs an
    // address.
    static const unsigned char kEmpty = 0;
    const unsigned char* k =
        key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
    if (!ctx || EVP_MAC_init(ctx.get(), k, key.size(), params) != 1) {
      ctx.reset();
      return 0;
    }
  } else if (EVP_MAC_init(ctx.get(), nullptr, 0, nullptr) != 1) {
    ctx.reset();
    return 0;
  }
  size_t len = 0;
  if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1 ||
      EVP_MAC_final(ctx.get(), out, &len, EVP_MAX_MD_SIZE) != 1) {
    ctx.reset();
    return 0;
  }
  return len;
}

// The mark's key, HMAC(salt, label). Derived once per salt for the whole process; each
// thread keys its own context with a copy.
std::string markKey() {
  static std::mutex mu;
  static uint64_t derived_for = 0;
  static std::string key;
  std::lock_guard lock(mu);
  const uint64_t generation = JwtSaltGeneration();
  if (derived_for != generation) {
    key = SaltHmac(EVP_sha256(), kMarkKeyLabel);
    derived_for = key.empty() ? 0 : generation;
  }
  return key;
}

}  // namespace

const EVP_MD* HmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

size_t SaltHmacInto(const EVP_MD* md, std::string_view data, unsigned char* out) {
  const MacSlot slot = md == EVP_sha256()   ? kSaltSha256
                       : md == EVP_sha384() ? kSaltSha384
                                            : kSaltSha512;
  return macInto(threadMacs().ctx[slot], md, JwtSalt(), data, out);
}

std::string SaltHmac(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  const size_t len = SaltHmacInto(md, data, out);
  return std::string(reinterpret_cast<const char*>(out), len);
}

size_t MarkHmacInto(std::string_view data, unsigned char* out) {
  MacCtx& ctx = threadMacs().ctx[kMarkKey];
  std::string key;
  if (!ctx) {
    key = markKey();
    if (key.empty()) return 0;
  }
  return macInto(ctx, EVP_sha256(), key, data, out);
}

}  // namespace serverkit::auth
