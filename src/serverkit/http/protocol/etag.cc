/*
 * Hashes content with SHA-256 through OpenSSL's EVP interface and quotes the result as an entity
 * tag. A ContentDigest is started by its constructor, fed by Update and closed by one Finish;
 * DigestOf does all three for a single buffer. An OpenSSL failure is thrown as std::runtime_error.
 */
#include "serverkit/http/protocol/etag.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <string_view>

#include "serverkit/auth/base64url.h"

namespace serverkit::http {

namespace {

// 128 bits at 6 per character round up to 22 characters. Changing this changes every tag, so
// copies cached by clients stop matching.
constexpr size_t kKeptBytes = 16;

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

// Defined here because unique_ptr needs the complete State to delete it.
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
  return auth::Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(md), kKeptBytes));
}

std::string DigestOf(std::string_view bytes) {
  ContentDigest d;
  d.Update(bytes);
  return d.Finish();
}

std::string StrongEtag(std::string_view digest, std::string_view coding) {
  std::string tag;
  // The 3 covers two quotes and the hyphen.
  tag.reserve(digest.size() + coding.size() + 3);
  tag.push_back('"');
  tag.append(digest);
  if (!coding.empty()) tag.append("-").append(coding);
  tag.push_back('"');
  return tag;
}

}  // namespace serverkit::http
