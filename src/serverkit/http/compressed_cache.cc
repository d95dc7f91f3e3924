/*
 * Looks up compressed content in one process-wide cache and compresses it on a miss. Both
 * functions build a key, try the cache, and otherwise make the form, store it with its compressed
 * size and hand it out. A failure returns before Put, so errors are not kept.
 */
#include "serverkit/http/compressed_cache.h"

#include <variant>

#include "serverkit/utils/lru_cache.h"

namespace serverkit::http {

namespace {

using Form = std::variant<std::string, SplicedPrefix>;

utils::LruCache<std::string, Form>& cache() {
  static utils::LruCache<std::string, Form> c(kCompressedBudget);
  return c;
}

// kind keeps the two forms apart: for one digest and coding, '/' marks whole content and '+' a
// prefix.
std::string key(std::string_view digest, Coding coding, char kind) {
  std::string k(digest);
  k.push_back(kind);
  k.append(CodingName(coding));
  return k;
}

}  // namespace

Result<std::shared_ptr<const std::string>> CompressedBytes(
    std::string_view digest, Coding coding, const std::function<Result<std::string>()>& read) {
  const std::string k = key(digest, coding, '/');
  if (auto kept = cache().Get(k)) {
    if (const auto* bytes = std::get_if<std::string>(kept.get())) {
      // Points at the string inside the variant but shares ownership of the whole Form, so it
      // stays valid after the cache drops the entry.
      return std::shared_ptr<const std::string>(kept, bytes);
    }
  }
  auto content = read();
  if (!content) return Fail(std::move(content.error()));
  auto encoded = Encode(coding, *content, true);
  if (!encoded) return Fail(std::move(encoded.error()));
  // Taken before the move below, which leaves the string's size unspecified.
  const size_t bytes = encoded->size();
  auto form = std::make_shared<const Form>(std::move(*encoded));
  cache().Put(k, form, bytes);
  return std::shared_ptr<const std::string>(form, &std::get<std::string>(*form));
}

Result<std::shared_ptr<const SplicedPrefix>> CompressedPrefix(std::string_view digest,
                                                              Coding coding,
                                                              std::string_view prefix) {
  // A hit does not look at prefix, so the digest has to change whenever prefix does.
  const std::string k = key(digest, coding, '+');
  if (auto kept = cache().Get(k)) {
    if (const auto* spliced = std::get_if<SplicedPrefix>(kept.get())) {
      return std::shared_ptr<const SplicedPrefix>(kept, spliced);
    }
  }
  auto made = SplicedPrefix::Make(coding, prefix);
  if (!made) return Fail(std::move(made.error()));
  const size_t bytes = made->CompressedSize();
  auto form = std::make_shared<const Form>(std::move(*made));
  cache().Put(k, form, bytes);
  return std::shared_ptr<const SplicedPrefix>(form, &std::get<SplicedPrefix>(*form));
}

}  // namespace serverkit::http
