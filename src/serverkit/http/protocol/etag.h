#pragma once

#include <memory>
#include <string>
#include <string_view>

// Entity tags derived from content: the same bytes give the same tag on every
// instance and after every restart, whatever the file's inode or time.
namespace serverkit::http {

// SHA-256 over everything given, of which the first 128 bits are kept: ample to tell
// versions of one resource apart.
class ContentDigest {
 public:
  ContentDigest();
  ~ContentDigest();
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;

  void Update(std::string_view bytes);
  // 22 characters of base64url; the digest cannot be updated afterwards.
  std::string Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of bytes, as ContentDigest gives it.
std::string DigestOf(std::string_view bytes);

// A strong entity tag: "digest" or, for a content coding, "digest-coding", quoted.
std::string StrongEtag(std::string_view digest, std::string_view coding = {});

}  // namespace serverkit::http
