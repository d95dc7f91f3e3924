// The request fields that pick a representation, on arbitrary text: Accept-Encoding
// and the conditional fields with entity tags. The input is "FIELD\nVALUE" cut at
// the first newline; the field is the value of Accept-Encoding, the rest the value of
// If-None-Match, If-Match and If-Range alike.
// Invariants: nothing crashes; a tag always matches itself listed alone, weakly and
// strongly; a weak comparison matches whatever a strong one does; a spliced answer
// decodes to its prefix and tail.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "serverkit/http/protocol/conditional.h"
#include "serverkit/http/protocol/content_coding.h"
#include "serverkit/http/protocol/etag.h"
#include "serverkit/http/request.h"
#include "serverkit/testing/content_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = serverkit::http;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view accept = in.substr(0, nl);
  const std::string_view tags = nl == std::string_view::npos ? "" : in.substr(nl + 1);

  const http::Coding coding = http::NegotiateCoding(accept);
  const std::string etag = http::StrongEtag(http::DigestOf(tags), http::CodingName(coding));
  if (!http::EtagListMatches(etag, etag, false) || !http::EtagListMatches(etag, etag, true)) {
    std::abort();
  }
  if (http::EtagListMatches(tags, etag, false) && !http::EtagListMatches(tags, etag, true)) {
    std::abort();
  }
  http::Headers headers;
  headers.Add("If-None-Match", std::string(tags));
  headers.Add("If-Match", std::string(tags));
  (void)http::CheckPreconditions("GET", headers, 0, etag);
  (void)http::IfRangeAllows(tags, 0, etag);

  if (coding != http::Coding::kIdentity) {
    auto prefix = http::SplicedPrefix::Make(coding, accept);
    if (!prefix) std::abort();
    const auto decoded = serverkit::testing::Decode(coding, prefix->Finish(tags));
    if (!decoded || *decoded != std::string(accept) + std::string(tags)) std::abort();
  }
  return 0;
}
