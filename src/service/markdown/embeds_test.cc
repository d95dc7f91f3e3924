/*
 * Parses small Markdown documents with cmark, runs ApplyEmbeds over the tree and compares the
 * rendered HTML with the markup expected for each link. Most tests need no network. The tweet
 * tests start an OEmbedServer on loopback, whose Options() carries its address into the converter
 * settings. The server thread records a request and answers it while the test thread waits inside
 * render(), and the test then reads the record through Requests(). Expected tweet markup comes
 * from okCard() and errorCard(), so both outcomes are spelled in one place.
 */
#include "service/markdown/embeds.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "service/markdown/cmark_ptr.h"

namespace marrow::service::markdown {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Parses with cmark, applies the embeds and renders with cmark's own HTML renderer,
// which writes custom inline nodes the same way the converter's renderer does.
std::string render(std::string_view markdown, const ConverterOptions& options = {}) {
  // The length goes along with the pointer, so the view needs no terminating NUL. The NodePtr owns
  // the whole tree, including the nodes ApplyEmbeds puts into it.
  NodePtr doc(cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT));
  // This rewrites the tree in place, so it has to run between parsing and rendering. With default
  // options a tweet link would go to the public oEmbed address, which is why the tweet tests pass
  // their own.
  ApplyEmbeds(doc.get(), options);
  // CMARK_OPT_UNSAFE keeps raw HTML and link destinations that the renderer would otherwise leave
  // out. The buffer it returns belongs to the caller, hence the std::free deleter.
  std::unique_ptr<char, decltype(&std::free)> html(cmark_render_html(doc.get(), CMARK_OPT_UNSAFE),
                                                   &std::free);
  // Copied into a std::string here, before the buffer and the tree are released on return.
  return html.get();
}

// Counts matches, overlapping ones too, because the search resumes one character after the last
// hit: "aa" is found twice in "aaa".
std::size_t count(const std::string& haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos;
       pos = haystack.find(needle, pos + 1))
    ++n;
  return n;
}

const std::string kYouTubeAllow =
    "accelerometer; autoplay; clipboard-write; encrypted-media; gyroscope; picture-in-picture; "
    "web-share";

// The alt text keeps its emphasis because the image's child nodes move into the embed node, whose
// markup is written on exit and so comes after them. Of the query just "v" is read, so "t=1"
// leaves no trace.
TEST(EmbedsTest, YouTubePlayerFollowsTheAltText) {
  EXPECT_EQ(
      render("![My *video*](https://www.youtube.com/watch?v=abc&t=1)"),
      "<p>My <em>video</em><div class=\"enclave-object-wrapper\"><iframe class=\"enclave-object "
      "youtube-enclave-object\" width=\"100%\" height=\"400\" "
      "src=\"https://www.youtube.com/embed/abc\" "
      "title=\"YouTube video player\" frameborder=\"0\" allow=\"" +
          kYouTubeAllow + "\" allowfullscreen></iframe></div></p>\n");
}

// The id is what follows "/video/" with slashes trimmed at both ends, so the closing '/' of the
// link does not reach the bvid parameter.
TEST(EmbedsTest, BilibiliPlayer) {
  EXPECT_EQ(render("![](https://www.bilibili.com/video/BV1ab2c3d4e5/)"),
            "<p><div class=\"enclave-object-wrapper\"><iframe class=\"enclave-object "
            "bilibili-enclave-object\" "
            "width=\"100%\" height=\"400\" "
            "src=\"//player.bilibili.com/player.html?bvid=BV1ab2c3d4e5&page=1\" "
            "scrolling=\"no\" border=\"0\" framespacing=\"0\" allowfullscreen=\"true\" "
            "frameborder=\"no\">"
            "</iframe></div></p>\n");
}

// Which row of the provider table a link lands on, told by a piece of its markup.
TEST(EmbedsTest, ChoosesTheProviderByHostAndPath) {
  // Doubles as the text to look for and as a marker: rows holding this value get the extra check
  // at the end of the loop that the image itself is still there.
  const std::string hint = "<!-- marrow-embed: regular image: ";
  struct Case {
    std::string destination;
    std::string has;  // empty: the image stays with no hint at all
  };
  const Case cases[] = {
      {"https://www.youtube.com/watch?v=abc&v=def", "youtube.com/embed/abc\""},
      {"https://www.youtube.com/watch", ""},
      {"https://www.youtube.com/watch?v=", ""},
      {"https://www.youtube.com/embed/abc?v=abc", hint},
      {"https://WWW.YOUTUBE.COM/watch?v=abc", hint},
      {"https://www.youtube.com:443/watch?v=abc", hint},
      {"https://youtu.be/abc/", "youtube.com/embed/abc\""},
      {"ftp://youtu.be//a%20b//?v=x", "youtube.com/embed/a b\""},
      {"https://youtu.be", ""},
      {"https://youtu.be///", ""},
      {"https://www.bilibili.com/video/", ""},
      {"https://www.bilibili.com/list/BV1", hint},
      {"https://tradingview.com/chart/", ""},
      {"https://www.tradingview.com/chart/?symbol=", ""},
      {"https://quail.ink/name", "height=\"96px\""},
      {"https://dev.quail.ink/name/p/post-1/", "height=\"128px\""},
      {"https://quail.ink/name/other/x", ""},
      {"https://quail.ink/", ""},
      {"www.youtube.com/watch?v=abc", hint},
      {"https://example.com/a.png", hint},
  };
  for (const auto& c : cases) {
    std::string html = render("![alt](<" + c.destination + ">)");
    if (c.has.empty()) {
      EXPECT_THAT(html, HasSubstr("<img src=")) << c.destination;
      // An image that stays silently must leave no comment of any kind, so the check is for the
      // bare comment opener and not for the hint's wording.
      EXPECT_THAT(html, Not(HasSubstr("<!--"))) << c.destination;
    } else {
      EXPECT_THAT(html, HasSubstr(c.has)) << c.destination;
    }
    if (c.has == hint) {
      EXPECT_THAT(html, HasSubstr("<img src=")) << c.destination;
    }
  }
}

// The address is rebuilt from scheme, host and path: "HTTPS" is lowered, while "x=1" and "#top"
// are dropped. A path containing "/p/" gets the height 128, others 96. Any theme but "dark"
// becomes "light", as "blue" does below.
TEST(EmbedsTest, QuailWidgetBuildsItsAddressFromTheLink) {
  EXPECT_EQ(
      render("![](HTTPS://quail.ink/name/p/post?x=1&theme=dark#top)"),
      "<p><div class=\"enclave-object-wrapper normal-wrapper\"><div class=\"enclave-object "
      "quail-enclave-object "
      "normal-object no-border\"><iframe src=\"https://quail.ink/name/p/post/widget?theme=dark\" "
      "data-theme=\"dark\" width=\"100%\" height=\"128px\" title=\"Quail Widget\" "
      "frameborder=\"0\" "
      "allow=\"web-share\" allowfullscreen></iframe></div></div></p>\n");
  EXPECT_THAT(
      render("![](https://dev.quail.ink/name?theme=blue)"),
      HasSubstr("src=\"https://dev.quail.ink/name/widget?theme=light\" data-theme=\"light\""));
}

// The original alt text stays as inline content in front of the wrapper, while the new img takes
// its alt attribute from the title, as does the caption.
TEST(EmbedsTest, CaptionedImages) {
  EXPECT_EQ(render("![alt](cat.png \"Cat\")"),
            "<p>alt\n<div class=\"quail-image-wrapper\" style=\"width: auto; height: auto\"><img "
            "src=\"cat.png\" "
            "alt=\"Cat\" style=\"width: auto; height: auto\" class=\"quail-image\" />"
            "<div class=\"quail-image-caption\">Cat</div></div>\n</p>\n");

  struct Case {
    std::string markdown;
    std::string style;
    std::string src;
  };
  // The short names win over the long ones: w=2 beats width=1. An empty w is no length, so
  // width=50%25 is used, decoded to "50%". The src is the parsed link's own text, which is why the
  // blank in "my pic.png" comes out as %20. A YouTube host with a path other than "/watch" is
  // treated as an image and can carry a size.
  const Case cases[] = {
      {"![](pic.png?w=300px&h=200px)", "width: 300px; height: 200px",
       "pic.png?w=300px&amp;h=200px"},
      {"![](pic.png?width=1&w=2&height=3&h=4)", "width: 2; height: 4",
       "pic.png?width=1&amp;w=2&amp;height=3&amp;h=4"},
      {"![](pic.png?w=&width=50%25)", "width: 50%; height: auto", "pic.png?w=&amp;width=50%25"},
      {"![](<my pic.png?h=9>)", "width: auto; height: 9", "my%20pic.png?h=9"},
      {"![](https://www.youtube.com/x?h=1)", "width: auto; height: 1",
       "https://www.youtube.com/x?h=1"},
  };
  for (const auto& c : cases) {
    std::string html = render(c.markdown);
    EXPECT_THAT(html, HasSubstr("<img src=\"" + c.src + "\" alt=\"\" style=\"" + c.style + "\""))
        << c.markdown << "\n"
        << html;
    // Without a title the caption element is still written, just empty.
    EXPECT_THAT(html, HasSubstr("<div class=\"quail-image-caption\"></div>")) << c.markdown;
  }
}

// A size goes into a style attribute, so only a CSS length counts; anything else is as
// if the hint were not there (with a title the image is still captioned).
TEST(EmbedsTest, SizeHintsAreCssLengthsOnly) {
  struct Case {
    std::string value;  // as written in the link
    std::string width;  // in the style; "auto" when refused
  };
  // Values are judged after decoding: "50%25" passes as "50%", while "%2012px" becomes " 12px" and
  // fails on the leading blank. Units match in either case and are kept as written, as in "10VH".
  // A decimal point needs a digit after it, so ".5rem" passes and "1.px" does not.
  const Case cases[] = {
      {"0", "0"},
      {"300", "300"},
      {"12px", "12px"},
      {"1.5em", "1.5em"},
      {".5rem", ".5rem"},
      {"50%25", "50%"},
      {"10vw", "10vw"},
      {"10VH", "10VH"},
      {"auto", "auto"},
      {"12pt", "auto"},
      {"-5px", "auto"},
      {"1e3px", "auto"},
      {"1.px", "auto"},
      {"px", "auto"},
      {"%2012px", "auto"},
      {"1px%202px", "auto"},
      {"calc(100%25)", "auto"},
      {"100vw;position:fixed;top:0", "auto"},
      {"auto;z-index:9", "auto"},
  };
  for (const auto& c : cases) {
    // The title keeps a refused width visible: the image still becomes a captioned one, and its
    // style shows "auto".
    const std::string html = render("![](p.png?w=" + c.value + " \"T\")");
    EXPECT_THAT(html, HasSubstr("style=\"width: " + c.width + "; height: auto\" class"))
        << c.value << "\n"
        << html;
  }
  // A refused hint gives way to the other name, and without any hint left the image
  // stays a plain one.
  EXPECT_THAT(render("![](p.png?w=9pt&width=9px&h=1;x&height=2;x)"),
              HasSubstr("style=\"width: 9px; height: auto\" class"));
  EXPECT_THAT(render("![](p.png?w=100vw;position:fixed)"),
              HasSubstr("<!-- marrow-embed: regular image: p.png?w=100vw;position:fixed -->"));
}

// The hint is a node of its own after the image, with a line break on both sides, so the following
// " y" keeps its blank. "1:2" cannot be parsed because a scheme must start with a letter, and a
// relative address may not have a colon in its first segment.
TEST(EmbedsTest, HintsAfterImagesThatStay) {
  EXPECT_EQ(
      render("![a *b*](a.png)"),
      "<p><img src=\"a.png\" alt=\"a b\" />\n<!-- marrow-embed: regular image: a.png -->\n</p>\n");
  EXPECT_EQ(render("x ![](1:2) y"),
            "<p>x <img src=\"1:2\" alt=\"\" />\n<!-- marrow-embed: failed to parse url: 1:2, colon "
            "in the first path "
            "segment of a relative address -->\n y</p>\n");
}

// Three youtu.be links become players and the two png images get hints, across a paragraph, a
// heading and a link inside a quoted list item.
TEST(EmbedsTest, EveryImageInEveryContainer) {
  std::string html = render(
      "![one](https://youtu.be/1) text ![two](https://youtu.be/2)![three](3.png)\n\n"
      "# ![h](h.png)\n\n"
      "> - [![l](https://youtu.be/4)](https://example.com)\n");
  EXPECT_EQ(count(html, "youtube-enclave-object"), 3u) << html;
  EXPECT_EQ(count(html, "<!-- marrow-embed: regular image:"), 2u) << html;
  // Offsets in the output stand for document order. A player that is missing gives npos, the
  // largest value, and fails the comparison.
  std::size_t one = html.find("embed/1\""), two = html.find("embed/2\""),
              three = html.find("regular image: 3.png");
  EXPECT_TRUE(one < two && two < three) << html;
  EXPECT_THAT(html, HasSubstr("two<div class=\"enclave-object-wrapper\">"));
  EXPECT_THAT(
      html,
      HasSubstr(
          "<h1><img src=\"h.png\" alt=\"h\" />\n<!-- marrow-embed: regular image: h.png -->\n"));
  // An embed inside a link stays inside it, with the alt text "l" first.
  EXPECT_THAT(html,
              HasSubstr("<a href=\"https://example.com\">l<div class=\"enclave-object-wrapper\">"));
}

// No value from the document may end the attribute, element, comment or script it is
// written into.
TEST(EmbedsTest, DocumentValuesCannotBreakOut) {
  // The backslashes are Markdown escapes, needed because a bare '>' would end the destination.
  // They are gone once parsed, so the embed code sees real angle brackets. The one "-->" allowed
  // is the hint's own end.
  std::string hint = render(R"(![](<a.png?x="--\>\<script\>alert(1)\</script\>>))");
  EXPECT_EQ(count(hint, "-->"), 1u) << hint;
  EXPECT_THAT(hint, Not(HasSubstr("<script")));
  EXPECT_THAT(hint, HasSubstr("regular image: a.png?x=&quot;--&gt;&lt;script&gt;"));

  // A failed parse puts the raw destination into its message, so this path to the comment needs
  // the same escaping.
  std::string failed = render(R"(![](<1:--\>\<b\>>))");
  EXPECT_EQ(count(failed, "-->"), 1u) << failed;
  EXPECT_THAT(failed, HasSubstr("failed to parse url: 1:--&gt;&lt;b&gt;, "));

  // Both sizes are refused, so neither reaches the style, and the title alone makes this a
  // captioned image. In the src, quotes and angle brackets are percent-encoded by link parsing and
  // '&' is then HTML-escaped, while the title is HTML-escaped.
  std::string caption = render(R"(![](<p.png?w=1"\>\<b\>&h=--\>> "T\"><i>x</i>"))");
  EXPECT_THAT(caption, Not(HasSubstr("<b>")));
  EXPECT_THAT(caption, Not(HasSubstr("<i>")));
  EXPECT_THAT(caption, HasSubstr("style=\"width: auto; height: auto\""));
  EXPECT_THAT(caption, HasSubstr("alt=\"T&quot;&gt;&lt;i&gt;x&lt;/i&gt;\""));
  EXPECT_THAT(caption, HasSubstr("<img src=\"p.png?w=1%22%3E%3Cb%3E&amp;h=--%3E\""));

  std::string video = render(R"(![](<https://youtu.be/"\>\<script\>>))");
  EXPECT_THAT(video, HasSubstr("embed/&quot;&gt;&lt;script&gt;\""));

  // The decoded symbol holds a quote, two tags, a backslash, U+2028 and a newline, one for each
  // kind of escape a script string needs.
  std::string chart = render(
      R"(![](<https://www.tradingview.com/?symbol="\</script\>\<script\>alert(1)//\\%E2%80%A8%0A>))");
  // The two closing tags are the markup's own, one for the loader script and one for the widget
  // script; a third would come from the symbol.
  EXPECT_EQ(count(chart, "</script>"), 2u) << chart;
  EXPECT_THAT(chart,
              HasSubstr(R"("symbol": "\"\u003c/script>\u003cscript>alert(1)//\\\u2028\u000a",)"));
}

TEST(EmbedsTest, TradingViewChart) {
  std::string html =
      render("![](https://www.tradingview.com/chart/?symbol=NASDAQ%3AAAPL&theme=dark)");
  EXPECT_THAT(html, HasSubstr(R"("symbol": "NASDAQ:AAPL",)"));
  EXPECT_THAT(html, HasSubstr(R"("theme": "dark",)"));
  EXPECT_THAT(html, HasSubstr("<!-- TradingView Widget BEGIN -->"));
  EXPECT_THAT(html, HasSubstr("<!-- TradingView Widget END -->"));
  EXPECT_THAT(html, HasSubstr("src=\"https://s3.tradingview.com/tv.js\""));
  EXPECT_THAT(
      html,
      HasSubstr("<p><div class=\"enclave-object-wrapper auto-resize\"><div class=\"enclave-object "
                "tradingview-enclave-object no-border\">"));

  // The container and the script name the same id, drawn from 0..999.
  std::smatch m;
  // The number is drawn at random, so the id is captured from the container and then looked for in
  // the script.
  ASSERT_TRUE(std::regex_search(html, m, std::regex(R"re(<div id="(tradingview_(\d+))")re")))
      << html;
  EXPECT_THAT(html, HasSubstr("\"container_id\": \"" + m[1].str() + "\""));
  EXPECT_LE(std::stoi(m[2].str()), 999);

  // An unknown theme and an absent one both end up as "light".
  for (const char* light :
       {"https://tradingview.com/?symbol=X&theme=blue", "https://tradingview.com/?symbol=X"}) {
    EXPECT_THAT(render(std::string("![](") + light + ")"), HasSubstr(R"("theme": "light",)"))
        << light;
  }
}

// A loopback stand-in for the oEmbed service. It records each request head and
// answers every one with the same canned response, or never answers when that is
// empty, holding the connection open until it is destroyed.
class OEmbedServer {
 public:
  // The port is left at zero so that the system picks a free one, which getsockname then reads
  // back. The socket is listening before the constructor returns, so a client can connect at once.
  // The thread starts last, when every member it uses has its value.
  explicit OEmbedServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the thread's waits, the join makes sure it is done with the
  // socket, and the descriptor is closed after that.
  ~OEmbedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The thread holds a pointer to this object and the destructor closes the descriptor, so a copy
  // could not work.
  OEmbedServer(const OEmbedServer&) = delete;
  OEmbedServer& operator=(const OEmbedServer&) = delete;

  ConverterOptions Options(
      std::chrono::milliseconds deadline = std::chrono::milliseconds(5000)) const {
    // cached_tweets_only keeps its default of false, so a render with these options really asks
    // the server.
    return {.oembed_url = "http://127.0.0.1:" + std::to_string(port_) + "/oembed",
            .tweet_deadline = deadline};
  }
  // Returns a copy made under the lock, since the server thread may still be appending.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  static std::string Reply(int status, std::string_view body) {
    // Content-Length is taken from the body, so cases with cut-off JSON are still complete HTTP
    // answers and test the JSON handling alone.
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
  }

 private:
  // Waits for `fd` to become readable, giving up when the server stops.
  bool readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      // The 20 ms timeout bounds how long the destructor waits for the flag to be noticed. A
      // hang-up also counts as readable; the read that follows then reports the end.
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Serves one connection at a time; others wait in the listen backlog.
  void serve() {
    while (readable(fd_)) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::string head;
      char buf[4096];
      // A request head may arrive in pieces, so reading goes on until its closing blank line, the
      // client's hang-up or the stop flag.
      while (head.find("\r\n\r\n") == std::string::npos && readable(client)) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer is written, so a test whose render got a reply finds its
        // request in the list.
        requests_.push_back(head);
      }
      if (response_.empty()) {
        // The silent server: it drops whatever else arrives and keeps the connection open until
        // the client gives up or the server stops.
        while (readable(client) && ::read(client, buf, sizeof buf) > 0) {
        }
      } else {
        (void)!::write(client, response_.data(), response_.size());
      }
      ::close(client);
    }
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  // Set by the test thread and read by the server thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards requests_; mutable so that the const Requests() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

const std::string kCard = R"(<blockquote class="twitter-tweet"><p>hi &amp; bye</p></blockquote>)";
// Holds kCard as a JSON string: \" and <\/p> are JSON escapes and decode away, while &amp; has to
// survive because the card's markup is stored as received.
const std::string kAnswer =
    R"({"url":"https://twitter.com/a/status/1","author_name":"a","html":"<blockquote class=\"twitter-tweet\"><p>hi &amp; bye<\/p><\/blockquote>","type":"rich"})";

std::string okCard() {
  return "<div class=\"enclave-object-wrapper normal-wrapper\"><div class=\"enclave-object "
         "twitter-enclave-object "
         "normal-object no-border\">" +
         kCard + "</div></div>";
}

// The address is inserted as given, so a caller must pass it already HTML-escaped, as the last
// test does.
std::string errorCard(std::string_view tweet) {
  return "<div class=\"enclave-object-wrapper normal-wrapper\"><div class=\"enclave-object "
         "twitter-enclave-object "
         "normal-object error\">Failed to load tweet from " +
         std::string(tweet) + "</div></div>";
}

TEST(EmbedsTest, TweetCardFromOEmbed) {
  OEmbedServer server(OEmbedServer::Reply(200, kAnswer));
  // The host x.com is rewritten to twitter.com before the request. "theme=dark" then shows up
  // twice in it: once from the tweet's own query and once as the theme the converter adds.
  EXPECT_EQ(render("![A tweet](https://x.com/a/status/1?s=20&theme=dark)", server.Options()),
            "<p>A tweet" + okCard() + "</p>\n");
  auto requests = server.Requests();
  // Must be an ASSERT, since the next line indexes the list.
  ASSERT_EQ(requests.size(), 1u);
  const std::string& head = requests[0];
  // The tweet address goes into the query as written, its own query running on.
  EXPECT_THAT(head, ::testing::StartsWith(
                        "GET /oembed?url=https://twitter.com/a/status/1?s=20&theme=dark&theme=dark "
                        "HTTP/1.1\r\n"));
  for (const char* header :
       {"Access-Control-Allow-Origin: *\r\n", "Access-Control-Allow-Methods: GET\r\n",
        "Access-Control-Allow-Headers: Content-Type\r\n", "Content-Type: application/json\r\n"}) {
    EXPECT_THAT(head, HasSubstr(header));
  }
}

// The mobile host is sent unchanged, and a link without a scheme still matches by host. The added
// theme is "light" for "blue" and "dark" for "dark".
TEST(EmbedsTest, TweetsAreFetchedInDocumentOrder) {
  OEmbedServer server(OEmbedServer::Reply(200, kAnswer));
  std::string html = render(
      "![](https://mobile.twitter.com/a/status/1?theme=blue)\n\n- "
      "![](//twitter.com/b/status/2?theme=dark)\n",
      server.Options());
  EXPECT_EQ(count(html, okCard()), 2u) << html;
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[0],
              HasSubstr("?url=https://mobile.twitter.com/a/status/1?theme=blue&theme=light HTTP"));
  EXPECT_THAT(requests[1], HasSubstr("?url=//twitter.com/b/status/2?theme=dark&theme=dark HTTP"));
}

// The status is not looked at; the body alone decides.
TEST(EmbedsTest, TweetAnswers) {
  struct Case {
    std::string reply;
    bool ok;
  };
  // A card needs a JSON object with a non-empty string under "html". The rows break this one way
  // at a time: cut-off JSON, key absent, empty text, a number, an array, no body.
  const Case cases[] = {
      {OEmbedServer::Reply(404, kAnswer), true},
      {OEmbedServer::Reply(200, R"({"html":"<blockquote)"), false},
      {OEmbedServer::Reply(200, R"({"url":"u"})"), false},
      {OEmbedServer::Reply(200, R"({"html":""})"), false},
      {OEmbedServer::Reply(200, R"({"html":7})"), false},
      {OEmbedServer::Reply(200, R"(["html"])"), false},
      {OEmbedServer::Reply(500, ""), false},
  };
  for (const auto& c : cases) {
    OEmbedServer server(c.reply);
    std::string html = render("![](https://twitter.com/a/status/1)", server.Options());
    EXPECT_EQ(html,
              "<p>" + (c.ok ? okCard() : errorCard("https://twitter.com/a/status/1")) + "</p>\n")
        << c.reply;
  }
}

TEST(EmbedsTest, TweetFailuresLeaveTheErrorCard) {
  {
    OEmbedServer silent("");
    auto start = std::chrono::steady_clock::now();
    std::string html =
        render("![](https://x.com/a/status/1)", silent.Options(std::chrono::milliseconds(300)));
    // The limit is loose for slow machines but below the default deadline of 5 s, so passing shows
    // that the 300 ms were honoured.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(html, "<p>" + errorCard("https://twitter.com/a/status/1") + "</p>\n");
    EXPECT_THAT(
        silent.Requests(),
        ::testing::ElementsAre(HasSubstr("?url=https://twitter.com/a/status/1&theme=light")));
  }

  ConverterOptions closed;
  {
    OEmbedServer gone(OEmbedServer::Reply(200, kAnswer));
    // The options hold just the address text, so they outlive the server. Once the block ends
    // nothing listens on that port and a connection fails.
    closed = gone.Options();
  }
  EXPECT_EQ(render("![](https://twitter.com/a/status/1)", closed),
            "<p>" + errorCard("https://twitter.com/a/status/1") + "</p>\n");
  // An address the client refuses to send fails the same way, and its text stays
  // text in the card.
  EXPECT_EQ(render(R"(![](<https://twitter.com/a/"\>\<b\>x y>))", closed),
            "<p>" + errorCard("https://twitter.com/a/&quot;&gt;&lt;b&gt;x y") + "</p>\n");
}

}  // namespace
}  // namespace marrow::service::markdown
