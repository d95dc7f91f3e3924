/*
 * Turns a cmark tree into HTML appended to the caller's string, writing a fixed comment in place
 * of raw HTML. RenderHtml hands the tree to an HtmlRenderer, which writes opening markup on a
 * node's enter event and closing markup on its exit event; between the two events of an image,
 * alt_of_ diverts its description into the alt attribute. Text passes through AppendEscapedHtml,
 * while link and image destinations are first tested by IsUnsafeDestination. Heading identifiers
 * are read through node user data, so the strings it points to must be set before rendering and
 * live until it ends.
 */
#include "service/markdown/render.h"

#include <array>
#include <cstring>

#include "serverkit/utils/strings.h"
#include "service/markdown/cmark_ptr.h"
#include "service/markdown/html_block.h"

namespace marrow::service::markdown {
namespace {

constexpr std::string_view kOmitted = "<!-- raw HTML omitted -->";

// Bytes a destination keeps as they are; the reference renderer's set: letters,
// digits and -_.+!*(),%#@?=;:/$~ . "&" and "'" become entities, the rest %XX.
constexpr std::array<bool, 256> makeHrefSafe() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("-_.+!*(),%#@?=;:/$~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kHrefSafe = makeHrefSafe();

constexpr std::array<bool, 256> makeHtmlSpecial() {
  std::array<bool, 256> t{};
  t['&'] = t['<'] = t['>'] = t['"'] = true;
  return t;
}
constexpr std::array<bool, 256> kHtmlSpecial = makeHtmlSpecial();

// Copies runs of kept bytes whole and rewrites the single byte that ends each run. "%" is a kept
// byte, so escapes already present are not encoded twice: "a b&c%20" becomes "a%20b&amp;c%20".
void appendEscapedHref(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = i;
    while (i < s.size() && kHrefSafe[static_cast<unsigned char>(s[i])]) ++i;
    out.append(s.data() + run, i - run);
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i++]);
    if (c == '&') {
      out += "&amp;";
    } else if (c == '\'') {
      out += "&#x27;";
    } else {
      out += '%';
      serverkit::utils::AppendHexByteUpper(out, c);
    }
  }
}

// A string_view must not be built from a null pointer, so null becomes an empty view here.
std::string_view view(const char* s) { return s ? std::string_view(s) : std::string_view(); }

// Whether a paragraph is written without <p>: it sits directly in an item of a
// tight list.
bool inTightList(cmark_node* paragraph) {
  // Exactly two levels up are examined. A paragraph in a block quote inside a tight item has the
  // quote as its parent and the item as its grandparent, so it keeps its <p>.
  cmark_node* item = cmark_node_parent(paragraph);
  cmark_node* list = item ? cmark_node_parent(item) : nullptr;
  return list && cmark_node_get_type(list) == CMARK_NODE_LIST && cmark_node_get_list_tight(list);
}

class HtmlRenderer {
 public:
  explicit HtmlRenderer(std::string& out) : out_(out) {}

  // The iterator reports a leaf such as text or a code block once, on enter, but a container
  // twice, even an empty one. That is why enter() writes leaves completely and exit() has no case
  // for them.
  void Render(cmark_node* root) {
    IterPtr iter(cmark_iter_new(root));
    cmark_event_type event;
    while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
      cmark_node* node = cmark_iter_get_node(iter.get());
      if (alt_of_ != nullptr) {
        // The image's enter event has already passed when alt_of_ is set, so meeting the same node
        // again means its exit. Clearing alt_of_ then lets that event reach exit(), which finishes
        // the tag.
        if (node != alt_of_) {
          writeAltText(node);
          continue;
        }
        alt_of_ = nullptr;
      }
      if (event == CMARK_EVENT_ENTER) {
        enter(node);
      } else {
        exit(node);
      }
    }
  }

 private:
  // A line break unless the output is empty or already ends with one.
  void cr() {
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
  }

  void escaped(const char* s) { AppendEscapedHtml(out_, view(s)); }

  // Inside an image only the plain text of its description is written, as the alt.
  void writeAltText(cmark_node* node) {
    // Containers inside the description fall to the default and add nothing, while their text
    // arrives as separate events. A nested image is handled the same way, so the outer one stays
    // in alt_of_: ![a *b* ![c](d)](e) gets the alt text "a b c". Inline HTML is written escaped
    // here, not replaced by the comment, because this is an attribute value.
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
        escaped(cmark_node_get_literal(node));
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out_ += ' ';
        break;
      default:
        break;
    }
  }

  // A refused destination leaves the attribute empty, as in href="", and the link text or image
  // description is still written.
  void destination(cmark_node* node) {
    const std::string_view url = view(cmark_node_get_url(node));
    if (!IsUnsafeDestination(url)) appendEscapedHref(out_, url);
  }

  void title(cmark_node* node) {
    const char* t = cmark_node_get_title(node);
    // Closes the value of the attribute before it and leaves its own open, so the caller's final
    // "\"> fits with or without a title: <a href="u, then " title="t, then ">.
    if (t != nullptr && *t != '\0') {
      out_ += "\" title=\"";
      escaped(t);
    }
  }

  void enter(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_BLOCK_QUOTE:
        cr();
        out_ += "<blockquote>\n";
        break;
      case CMARK_NODE_LIST: {
        cr();
        // The start attribute is written only for ordered lists that begin at a number other than
        // 1, which is the HTML default; a list starting at 0 or 3 gets it.
        const int start = cmark_node_get_list_start(node);
        if (cmark_node_get_list_type(node) == CMARK_BULLET_LIST) {
          out_ += "<ul>\n";
        } else if (start == 1) {
          out_ += "<ol>\n";
        } else {
          out_ += "<ol start=\"";
          out_ += std::to_string(start);
          out_ += "\">\n";
        }
        break;
      }
      case CMARK_NODE_ITEM:
        cr();
        out_ += "<li>";
        break;
      case CMARK_NODE_CODE_BLOCK: {
        cr();
        const std::string_view info = view(cmark_node_get_fence_info(node));
        if (info.empty()) {
          out_ += "<pre><code>";
        } else {
          out_ += "<pre><code class=\"language-";
          // Only the first word of the info string names the language: "cpp numbered" gives
          // language-cpp. With no blank, find_first_of returns npos and substr takes the whole
          // string.
          AppendEscapedHtml(out_, info.substr(0, info.find_first_of(" \t\n\v\f\r")));
          out_ += "\">";
        }
        escaped(cmark_node_get_literal(node));
        out_ += "</code></pre>\n";
        break;
      }
      case CMARK_NODE_HTML_BLOCK:
        cr();
        out_ += kOmitted;
        if (HtmlBlockClosesOnLaterLine(view(cmark_node_get_literal(node)))) {
          out_ += '\n';
          out_ += kOmitted;
        }
        cr();
        break;
      case CMARK_NODE_CUSTOM_BLOCK:
        cr();
        // The text goes out verbatim, so whoever creates a custom node must already have escaped
        // whatever needs it.
        out_ += view(cmark_node_get_on_enter(node));
        cr();
        break;
      case CMARK_NODE_PARAGRAPH:
        if (!inTightList(node)) {
          cr();
          out_ += "<p>";
        }
        break;
      case CMARK_NODE_HEADING: {
        cr();
        out_ += "<h";
        // A single digit is enough, as CommonMark heading levels run from 1 to 6.
        out_ += static_cast<char>('0' + cmark_node_get_heading_level(node));
        // User data on a heading must be null or point to a std::string, since the cast cannot
        // check it. With null, both the id here and the anchor in exit() are left out.
        if (const auto* id = static_cast<const std::string*>(cmark_node_get_user_data(node))) {
          out_ += " id=\"";
          AppendEscapedHtml(out_, *id);
          out_ += '"';
        }
        out_ += '>';
        break;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        cr();
        out_ += "<hr>\n";
        break;
      case CMARK_NODE_TEXT:
        escaped(cmark_node_get_literal(node));
        break;
      case CMARK_NODE_SOFTBREAK:
        out_ += '\n';
        break;
      case CMARK_NODE_LINEBREAK:
        out_ += "<br>\n";
        break;
      case CMARK_NODE_CODE:
        out_ += "<code>";
        escaped(cmark_node_get_literal(node));
        out_ += "</code>";
        break;
      case CMARK_NODE_HTML_INLINE:
        out_ += kOmitted;
        break;
      case CMARK_NODE_CUSTOM_INLINE:
        out_ += view(cmark_node_get_on_enter(node));
        break;
      case CMARK_NODE_EMPH:
        out_ += "<em>";
        break;
      case CMARK_NODE_STRONG:
        out_ += "<strong>";
        break;
      case CMARK_NODE_LINK:
        out_ += "<a href=\"";
        destination(node);
        title(node);
        out_ += "\">";
        break;
      case CMARK_NODE_IMAGE:
        out_ += "<img src=\"";
        destination(node);
        out_ += "\" alt=\"";
        // Set last, so that the next events go to writeAltText. The alt value stays open until
        // exit() adds the title and the closing quote.
        alt_of_ = node;
        break;
      default:
        break;
    }
  }

  void exit(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_BLOCK_QUOTE:
        cr();
        out_ += "</blockquote>\n";
        break;
      case CMARK_NODE_LIST:
        out_ += cmark_node_get_list_type(node) == CMARK_BULLET_LIST ? "</ul>\n" : "</ol>\n";
        break;
      case CMARK_NODE_ITEM:
        // No cr() comes first, so a tight item stays on one line, as in <li>a</li>.
        out_ += "</li>\n";
        break;
      case CMARK_NODE_CUSTOM_BLOCK:
        cr();
        out_ += view(cmark_node_get_on_exit(node));
        cr();
        break;
      case CMARK_NODE_PARAGRAPH:
        // Must be the same test as in enter(), or the <p> tags would not pair up.
        if (!inTightList(node)) out_ += "</p>\n";
        break;
      case CMARK_NODE_HEADING: {
        if (const auto* id = static_cast<const std::string*>(cmark_node_get_user_data(node))) {
          // The identifier is escaped exactly as in the id attribute, not percent-encoded, so link
          // and target match. A level 2 "Intro" becomes <h2 id="intro">Intro <a class="anchor"
          // href="#intro">#</a></h2>.
          out_ += " <a class=\"anchor\" href=\"#";
          AppendEscapedHtml(out_, *id);
          out_ += "\">#</a>";
        }
        out_ += "</h";
        out_ += static_cast<char>('0' + cmark_node_get_heading_level(node));
        out_ += ">\n";
        break;
      }
      case CMARK_NODE_CUSTOM_INLINE:
        out_ += view(cmark_node_get_on_exit(node));
        break;
      case CMARK_NODE_EMPH:
        out_ += "</em>";
        break;
      case CMARK_NODE_STRONG:
        out_ += "</strong>";
        break;
      case CMARK_NODE_LINK:
        out_ += "</a>";
        break;
      case CMARK_NODE_IMAGE:
        title(node);
        out_ += "\">";
        break;
      default:
        break;
    }
  }

  // The caller's string, which must outlive the renderer; cr() also reads its last character to
  // decide on a line break.
  std::string& out_;
  // The image whose description is being written as its alt text, if any.
  cmark_node* alt_of_ = nullptr;
};

}  // namespace

// Prefixes are compared without regard to ASCII case. A data: address passes only with a listed
// image type followed directly by ";": "data:image/png;base64,..." passes, while
// "data:image/bmp;..." and "data:image/png,..." are refused. Relative addresses and schemes not
// named here pass.
bool IsUnsafeDestination(std::string_view url) {
  if (serverkit::utils::StartsWithFoldAscii(url, "data:")) {
    if (!serverkit::utils::StartsWithFoldAscii(url, "data:image/")) return true;
    // 11 is the length of "data:image/", which the test above has just matched.
    const std::string_view type = url.substr(11);
    for (std::string_view safe : {"png;", "gif;", "jpeg;", "webp;", "svg+xml;"}) {
      if (serverkit::utils::StartsWithFoldAscii(type, safe)) return false;
    }
    return true;
  }
  return serverkit::utils::StartsWithFoldAscii(url, "javascript:") ||
         serverkit::utils::StartsWithFoldAscii(url, "vbscript:") ||
         serverkit::utils::StartsWithFoldAscii(url, "file:");
}

// The single quote is not escaped, so an attribute value written with this must stand in double
// quotes.
void AppendEscapedHtml(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t run = i;
    while (i < s.size() && !kHtmlSpecial[static_cast<unsigned char>(s[i])]) ++i;
    out.append(s.data() + run, i - run);
    if (i == s.size()) break;
    switch (s[i++]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      // Only the characters marked in kHtmlSpecial reach the switch, which leaves the double quote
      // for this branch. A character added to that table needs its own case, or it would come out
      // as &quot;.
      default:
        out += "&quot;";
        break;
    }
  }
}

// Existing content of out is kept. If it does not end with a line break, a leading block such as a
// heading adds one first through cr().
void RenderHtml(cmark_node* document, std::string& out) { HtmlRenderer(out).Render(document); }

}  // namespace marrow::service::markdown
