#include "serverkit/http/protocol/etag.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace serverkit::http {

namespace {

constexpr size_t kKeptBytes = 16;

std::string base64url(const unsigned char* bytes, size_t n) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((n * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | bytes[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

}  // namespace

struct ContentDigest::State {
  EVP_MD_CTX* ctx = nullptr;
};

ContentDigest::ContentDigest() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Only memory exhaustion makes these fail; nothing sensible could go on.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 unavailable");
  }
}

ContentDigest::~ContentDigest() { EVP_MD_CTX_free(state_->ctx); }

void ContentDigest::Update(std::string_view bytes) {
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
}

std::string ContentDigest::Finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state_->ctx, md, &len) != 1 || len < kKeptBytes) {
    throw std::runtime_error("SHA-256 final failed");
  }
  return base64url(md, kKeptBytes);
}

std::string DigestOf(std::string_view bytes) {
  ContentDigest d;
  d.Update(bytes);
  return d.Finish();
}

std::string StrongEtag(std::string_view digest, std::string_view coding) {
  std::string tag;
  tag.reserve(digest.size() + coding.size() + 3);
  tag.push_back('"');
  tag.append(digest);
  if (!coding.empty()) tag.append("-").append(coding);
  tag.push_back('"');
  return tag;
}

}  // namespace serverkit::http
