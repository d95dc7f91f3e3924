#include "controller/content_policy.h"

#include <openssl/evp.h>

#include <array>
#include <string>
#include <string_view>

#include "service/markdown/embed_hosts.h"

namespace marrow::controller {

namespace {

// A player's address as a source: "https://host/path" gives "https://host", and a
// scheme-relative "//host/path" gives "host", which takes the page's scheme as the
// address does.
std::string frameSource(std::string_view address) {
  const size_t host = address.find("//");
  std::string_view origin = address.substr(0, address.find('/', host + 2));
  if (origin.starts_with("//")) origin.remove_prefix(2);
  return std::string(origin);
}

// The frames the stored markup holds outside the embed frame: YouTube's and Bilibili's
// players and Quail's widgets (a widget keeps its link's scheme, hence no scheme).
std::string embedFrameSources() {
  const auto& hosts = service::markdown::kEmbedHosts;
  std::string out = frameSource(hosts.youtube_player);
  for (const std::string& source : {frameSource(hosts.bilibili_player), std::string(hosts.quail),
                                    std::string(hosts.quail_dev)}) {
    out += ' ';
    out += source;
  }
  return out;
}

std::string pagePolicy(std::string_view script_sources) {
  std::string policy = "default-src 'self'; script-src ";
  policy += script_sources;
  policy += "; object-src 'none'; base-uri 'none'; form-action 'self'; frame-src 'self' ";
  policy += embedFrameSources();
  policy += "; img-src * data:; style-src 'self' 'unsafe-inline'";
  return policy;
}

// "'sha256-<base64 of the digest>'", the source that lets exactly this script run.
std::string scriptHashSource(std::string_view script) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(script.data(), script.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
      1) {
    return {};  // the page's script is then refused like any other inline one
  }
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
  const int written = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(text.data()), written) + "'";
}

}  // namespace

const std::string& PagePolicy() {
  static const std::string policy = pagePolicy("'self'");
  return policy;
}

std::string PagePolicyWithScript(std::string_view script) {
  const std::string hash = scriptHashSource(script);
  return pagePolicy(hash.empty() ? std::string("'self'") : "'self' " + hash);
}

const std::string& EmbedFramePolicy() {
  // The frame's own page and script come from this site; what the markup loads is the
  // providers' (platform scripts, their frames, fonts and data), over HTTPS.
  static const std::string policy =
      "sandbox allow-scripts allow-popups allow-popups-to-escape-sandbox; default-src 'none'; "
      "script-src 'self' 'unsafe-inline' https:; style-src 'self' 'unsafe-inline' https:; "
      "img-src * data:; font-src https: data:; connect-src https:; frame-src https:; "
      "media-src https:; object-src 'none'; base-uri 'none'; form-action 'none'";
  return policy;
}

void SetPagePolicy(serverkit::http::Context& c) {
  c.Res().headers.Set(std::string(kContentPolicyHeader), PagePolicy());
}

}  // namespace marrow::controller
