#include "service/markdown/embeds.h"

#include <re2/re2.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "serverkit/http/protocol/urlencoded.h"
#include "serverkit/utils/strings.h"
#include "service/markdown/cmark_ptr.h"
#include "service/markdown/embed_hosts.h"
#include "service/markdown/link.h"
#include "service/markdown/render.h"
#include "service/markdown/tweet.h"

namespace marrow::service::markdown {
namespace {

// Names this extension in the comments it leaves after plain images.
constexpr std::string_view kHintLabel = "marrow-embed";

// What takes an image's place. The image's destination, title and alt text stay with
// the node in the tree; this holds what the markup is built from.
struct EmbedElement {
  // Read only by the two quail builders; the others work from object_id.
  boost::urls::url link;
  // The key renderEmbed chooses a builder by, so a name set in classify must match one there.
  std::string provider;
  // A video id, a chart symbol or the whole destination, depending on the provider. Never empty in
  // an embed that classify returns.
  std::string object_id;
  // The query's value as given; themeName narrows it to "light" or "dark" when it is written.
  std::string theme;
  std::map<std::string, std::string> params;  // "quail-image": title, width, height
};

// For each image exactly one of these holds, or neither (the image stays, silently).
struct Decision {
  std::optional<EmbedElement> embed;
  // Unescaped text; hintComment escapes it.
  std::string hint;
};

std::string escapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscapedHtml(out, s);
  return out;
}

// A double-quoted JavaScript string literal that cannot end the string or the script
// element it stands in: `<` is escaped so neither "</script" nor "<!--" can appear,
// and the line terminators JavaScript knows are escaped as well.
std::string scriptString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\u00";
      serverkit::utils::AppendHexByte(out, c);
    } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xa8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. The extra step of 2 and the
      // loop's own step together pass over all three.
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The message can quote a destination from the document, so it is escaped before it goes inside
// the comment.
std::string hintComment(std::string_view message) {
  std::string out = "\n<!-- ";
  out += kHintLabel;
  out += ": ";
  out += escapeHtml(message);
  out += " -->\n";
  return out;
}

// The first value of a query parameter, decoded ('+' as a blank); empty when absent.
std::string firstParam(const boost::urls::url_view_base& link, std::string_view key) {
  // Split here rather than through link.params(): Boost.URL 1.81 reads past the end of
  // an empty query that a fragment follows ("a.png?#x").
  const auto query = link.encoded_query();
  const serverkit::http::FormValues values =
      serverkit::http::ParseQuery(std::string_view(query.data(), query.size()));
  // An absent key and an empty value look alike to callers, which lets classify go on from "?w="
  // to "width".
  const std::string* value = serverkit::http::FirstValue(values, key);
  return value != nullptr ? *value : std::string();
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// The path without its leading character, trimmed of '/' at both ends.
std::string_view innerPath(std::string_view path) {
  // An empty path must start at 0, because substr throws on a position past the end. "/abc/" gives
  // "abc".
  return trimSlashes(path.substr(path.empty() ? 0 : 1));
}

// Only the exact word "dark" selects dark; "Dark", an empty value or anything else gives light.
// The result is one of two literals, so builders can write it unescaped.
std::string_view themeName(std::string_view theme) { return theme == "dark" ? "dark" : "light"; }

// Accepts "name" or "name/p/post" and nothing longer or shorter. The anchors make PartialMatch
// cover the whole text, so "name/about" fails.
bool isQuailPath(std::string_view inner) {
  static const RE2 kName("^([a-zA-Z0-9_-]+)$");
  static const RE2 kPost("^([a-zA-Z0-9_-]+)/p/([a-zA-Z0-9_-]+)$");
  re2::StringPiece text(inner.data(), inner.size());
  return RE2::PartialMatch(text, kName) || RE2::PartialMatch(text, kPost);
}

// A size hint goes into a style attribute as written, so only a CSS length passes: a
// number with an optional unit of a short list, or "auto". Anything else ("100vw;
// position:fixed") counts as no hint at all.
bool isCssLength(std::string_view value) {
  static const RE2 kLength(
      R"((?i)^(?:(?:[0-9]+(?:\.[0-9]+)?|\.[0-9]+)(?:px|em|rem|%|vw|vh)?|auto)$)");
  return RE2::FullMatch(re2::StringPiece(value.data(), value.size()), kLength);
}

// The first value of key if it is a CSS length, else that of fallback if it is one.
std::string sizeParam(const boost::urls::url_view_base& link, std::string_view key,
                      std::string_view fallback) {
  for (std::string_view name : {key, fallback}) {
    std::string value = firstParam(link, name);
    if (isCssLength(value)) return value;
  }
  return {};
}

Decision classify(std::string_view destination, std::string_view title) {
  auto parsed = ParseLink(destination);
  if (!parsed) {
    std::string message = "failed to parse url: ";
    message += destination;
    message += ", ";
    message += parsed.error().Text();
    return {.hint = std::move(message)};
  }

  const auto& hosts = kEmbedHosts;
  const boost::urls::url& link = *parsed;
  std::string_view host = link.encoded_host_and_port();
  std::string path = link.path();

  EmbedElement embed;
  embed.theme = "light";
  if (host == hosts.youtube && path == "/watch") {
    embed.provider = "youtube";
    embed.object_id = firstParam(link, "v");
  } else if (host == hosts.youtube_short) {
    embed.provider = "youtube";
    embed.object_id = innerPath(path);
  } else if (host == hosts.bilibili && path.starts_with("/video/")) {
    embed.provider = "bilibili";
    embed.object_id =
        trimSlashes(std::string_view(path).substr(std::string_view("/video/").size()));
  } else if (host == hosts.twitter || host == hosts.twitter_mobile || host == hosts.x) {
    embed.provider = "twitter";
    embed.object_id = destination;
    if (std::size_t at = embed.object_id.find(hosts.x);
        host == hosts.x && at != std::string::npos) {
      embed.object_id.replace(at, hosts.x.size(), hosts.twitter);
    }
    embed.theme = firstParam(link, "theme");
  } else if (host == hosts.tradingview || host == hosts.tradingview_bare) {
    embed.provider = "tradingview";
    embed.object_id = firstParam(link, "symbol");
    embed.theme = firstParam(link, "theme");
  } else if (host == hosts.quail || host == hosts.quail_dev) {
    if (!isQuailPath(innerPath(path))) return {};
    embed.provider = "quail-widget";
    embed.object_id = destination;
    embed.theme = firstParam(link, "theme");
  } else {
    std::string width = sizeParam(link, "w", "width");
    std::string height = sizeParam(link, "h", "height");
    if (title.empty() && width.empty() && height.empty()) {
      return {.hint = "regular image: " + std::string(destination)};
    }
    embed.provider = "quail-image";
    embed.object_id = destination;
    if (!title.empty()) embed.params["title"] = title;
    if (!width.empty()) embed.params["width"] = std::move(width);
    if (!height.empty()) embed.params["height"] = std::move(height);
  }

  if (embed.object_id.empty()) return {};
  embed.link = std::move(*parsed);
  return {.embed = std::move(embed)};
}

// Widget ids only need to differ between charts on one page most of the time; the
// generator is shared by concurrent conversions, hence the lock.
int widgetNumber() {
  static std::mutex mutex;
  // Seeded once, on the first call; the language guards that initialisation, and the lock below
  // guards the draws.
  static std::mt19937 generator(static_cast<std::mt19937::result_type>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  std::lock_guard lock(mutex);
  return std::uniform_int_distribution<int>(0, 999)(generator);
}

std::string youtubeMarkup(const EmbedElement& e) {
  std::string out =
      R"(<div class="enclave-object-wrapper"><iframe class="enclave-object youtube-enclave-object" width="100%" height="400" src=")";
  out += kEmbedHosts.youtube_player;
  out += escapeHtml(e.object_id);
  out +=
      R"(" title="YouTube video player" frameborder="0" )"
      R"(allow="accelerometer; autoplay; clipboard-write; encrypted-media; gyroscope; picture-in-picture; web-share" )"
      R"(allowfullscreen></iframe></div>)";
  return out;
}

std::string bilibiliMarkup(const EmbedElement& e) {
  std::string out =
      R"(<div class="enclave-object-wrapper"><iframe class="enclave-object bilibili-enclave-object" width="100%" height="400" src=")";
  out += kEmbedHosts.bilibili_player;
  out += "?bvid=";
  out += escapeHtml(e.object_id);
  // A bare '&' before "page=" is valid HTML: no character reference can start there.
  out +=
      R"(&page=1" scrolling="no" border="0" framespacing="0" allowfullscreen="true" frameborder="no"></iframe></div>)";
  return out;
}

std::string twitterMarkup(const EmbedElement& e, const ConverterOptions& options) {
  std::string out = R"(<div class="enclave-object-wrapper normal-wrapper">)";
  if (options.cached_tweets_only) {
    if (auto kept = CachedTweetCard(e.object_id, themeName(e.theme))) {
      out += R"(<div class="enclave-object twitter-enclave-object normal-object no-border">)";
      out += *kept;
    } else {
      // No card yet: the tweet as a link, until a save fetches its card.
      out +=
          R"(<div class="enclave-object twitter-enclave-object normal-object placeholder">Tweet: <a href=")";
      out += escapeHtml(e.object_id);
      out += R"(">)";
      out += escapeHtml(e.object_id);
      out += "</a>";
    }
    out += "</div></div>";
    return out;
  }
  auto card = FetchTweetCard(e.object_id, themeName(e.theme), options);
  if (card) {
    out += R"(<div class="enclave-object twitter-enclave-object normal-object no-border">)";
    out += *card;  // the service's own markup, stored as received
  } else {
    out +=
        R"(<div class="enclave-object twitter-enclave-object normal-object error">Failed to load tweet from )";
    out += escapeHtml(e.object_id);
  }
  out += "</div></div>";
  return out;
}

std::string tradingviewMarkup(const EmbedElement& e) {
  // Drawn once and used twice: the script finds its container by this id, so the div and
  // container_id must agree.
  std::string id = "tradingview_" + std::to_string(widgetNumber());
  std::string out = R"(<div class="enclave-object-wrapper auto-resize">)"
                    R"(<div class="enclave-object tradingview-enclave-object no-border">)"
                    "<!-- TradingView Widget BEGIN -->\n"
                    R"(<div class="tradingview-widget-container" style="height:100%;width:100%">)"
                    "\n<div id=\"";
  out += id;
  out += R"(" style="height:calc(100% - 32px);width:100%"></div>)";
  out += "\n<div class=\"tradingview-widget-copyright\"><a href=\"";
  out += kEmbedHosts.tradingview_home;
  out +=
      R"(" rel="noopener nofollow" target="_blank"><span class="blue-text">Track all markets on TradingView</span></a></div>)";
  out += "\n<script type=\"application/javascript\" src=\"";
  out += kEmbedHosts.tradingview_script;
  out +=
      "\"></script>\n<script type=\"application/javascript\">\nnew "
      "TradingView.widget({\"autosize\": true, \"symbol\": ";
  // Browsers do not decode character references inside a script element, so the symbol needs
  // JavaScript escaping here and not escapeHtml.
  out += scriptString(e.object_id);
  out += R"(, "interval": "D", "timezone": "Etc/UTC", "theme": ")";
  out += themeName(e.theme);
  out +=
      R"(", "style": "1", "locale": "en", "enable_publishing": false, "allow_symbol_change": true, "container_id": ")";
  out += id;
  out += "\"});\n</script>\n</div>\n<!-- TradingView Widget END --></div></div>";
  return out;
}

std::string quailWidgetMarkup(const EmbedElement& e) {
  const std::string scheme = serverkit::utils::AsciiLowered(e.link.scheme());
  std::string path = e.link.path();
  std::string_view theme = themeName(e.theme);
  std::string src =
      scheme + "://" + std::string(e.link.encoded_host_and_port()) + path + "/widget?theme=";
  src += theme;

  std::string out =
      R"(<div class="enclave-object-wrapper normal-wrapper">)"
      R"(<div class="enclave-object quail-enclave-object normal-object no-border"><iframe src=")";
  out += escapeHtml(src);
  out += R"(" data-theme=")";
  out += theme;
  out += R"(" width="100%" height=")";
  // A post gets a frame 128 pixels high, a bare name 96.
  out += path.find("/p/") != std::string::npos ? "128" : "96";
  out +=
      R"(px" title="Quail Widget" frameborder="0" allow="web-share" allowfullscreen></iframe></div></div>)";
  return out;
}

std::string quailImageMarkup(const EmbedElement& e) {
  // Escapes whichever value it returns, so the strings built from it go into the attributes and
  // the caption without further escaping.
  auto param = [&](const char* key, std::string_view fallback) {
    auto it = e.params.find(key);
    return escapeHtml(it != e.params.end() ? std::string_view(it->second) : fallback);
  };
  std::string title = param("title", "");
  // Wrapper and image share this style: "?w=300px" alone gives "width: 300px; height: auto".
  std::string style = "width: " + param("width", "auto") + "; height: " + param("height", "auto");

  std::string out = "\n<div class=\"quail-image-wrapper\" style=\"";
  out += style;
  out += "\"><img src=\"";
  // The whole link, with any size parameters still in its query.
  out += escapeHtml(e.link.buffer());
  out += "\" alt=\"";
  out += title;
  out += "\" style=\"";
  out += style;
  out += "\" class=\"quail-image\" /><div class=\"quail-image-caption\">";
  out += title;
  out += "</div></div>\n";
  return out;
}

std::string renderEmbed(const EmbedElement& e, const ConverterOptions& options) {
  if (e.provider == "youtube") return youtubeMarkup(e);
  if (e.provider == "bilibili") return bilibiliMarkup(e);
  if (e.provider == "twitter") return twitterMarkup(e, options);
  if (e.provider == "tradingview") return tradingviewMarkup(e);
  if (e.provider == "quail-widget") return quailWidgetMarkup(e);
  // What is left is "quail-image", the one other provider classify sets.
  return quailImageMarkup(e);
}

// A string_view must not be built from a null pointer, so null reads as empty text.
std::string_view nodeText(const char* text) { return text != nullptr ? text : ""; }

void applyToImage(cmark_node* image, const ConverterOptions& options) {
  // The decision owns copies of all it needs, so it does not depend on the image node, which is
  // freed below.
  Decision decision =
      classify(nodeText(cmark_node_get_url(image)), nodeText(cmark_node_get_title(image)));

  if (decision.embed) {
    std::string markup = renderEmbed(*decision.embed, options);
    NodePtr embed(cmark_node_new(CMARK_NODE_CUSTOM_INLINE));
    // On failure the new node is freed by its pointer and the image stays in the tree.
    if (!embed || cmark_node_set_on_exit(embed.get(), markup.c_str()) == 0) return;
    // Swap first, move the alt text after: if the swap were refused the image would
    // still be whole.
    if (cmark_node_replace(image, embed.get()) == 0) return;
    // The swap unlinks the image without freeing it, so it needs an owner from here on.
    NodePtr replaced(image);
    // The tree owns the new node now; keeping it in the pointer as well would free it twice.
    cmark_node* node = embed.release();
    // Appending a child unlinks it from the image, so the first child is a new one on each pass
    // until none is left. The image must be empty before it is freed, since freeing it frees
    // everything below it, including nested images still waiting in ApplyEmbeds' list.
    while (cmark_node* child = cmark_node_first_child(image)) {
      cmark_node_append_child(node, child);
    }
    return;
  }

  if (!decision.hint.empty()) {
    NodePtr hint(cmark_node_new(CMARK_NODE_CUSTOM_INLINE));
    if (!hint || cmark_node_set_on_enter(hint.get(), hintComment(decision.hint).c_str()) == 0)
      return;
    // Once inserted, the comment node belongs to the tree; if the insertion is refused, the
    // pointer still owns and frees it.
    if (cmark_node_insert_after(image, hint.get()) != 0) (void)hint.release();
  }
}

}  // namespace

void ApplyEmbeds(cmark_node* document, const ConverterOptions& options) {
  // Collected first: replacing nodes while an iterator stands on them is not safe.
  // Images inside a replaced image's alt text stay valid, they only change parent.
  std::vector<cmark_node*> images;
  {
    // The inner block ends the iterator's life before the first node is replaced. Without an
    // iterator the document is left unchanged.
    IterPtr iter(cmark_iter_new(document));
    if (!iter) return;
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      // An image is visited on entry and again on exit. Taking both would list it twice, and the
      // second turn would work on a node already freed.
      if (event == CMARK_EVENT_ENTER && cmark_node_get_type(node) == CMARK_NODE_IMAGE)
        images.push_back(node);
    }
  }
  // An outer image comes before the ones in its alt text, so nested images are handled after they
  // have moved to their new parent.
  for (cmark_node* image : images) applyToImage(image, options);
}

}  // namespace marrow::service::markdown
