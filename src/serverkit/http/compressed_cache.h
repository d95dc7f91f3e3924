#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "serverkit/error/error.h"
#include "serverkit/http/protocol/content_coding.h"

namespace serverkit::http {

// Compressed forms of content, kept in memory by the content's digest (protocol/etag.h)
// and the coding, all under one byte budget (kCompressedBudget), the least recently
// used going first. Content that changes gets another digest, so nothing kept is ever
// stale; what is no longer asked for ages out.
inline constexpr size_t kCompressedBudget = size_t{64} << 20;

// The content with this digest, compressed in coding: kept, or made now from what
// read gives (the content itself) and kept.
[[nodiscard]] Result<std::shared_ptr<const std::string>> CompressedBytes(
    std::string_view digest, Coding coding, const std::function<Result<std::string>()>& read);

// The same for an answer whose end changes with each request: prefix compressed once,
// to be finished with each request's tail (SplicedPrefix::Finish).
[[nodiscard]] Result<std::shared_ptr<const SplicedPrefix>> CompressedPrefix(
    std::string_view digest, Coding coding, std::string_view prefix);

}  // namespace serverkit::http
