// A deterministic Markdown corpus for the benchmarks: headings of every level (titles
// repeat, some are Chinese), paragraphs with inline markup, nested lists, block quotes,
// code, raw HTML, link references and images, among them the video, chart and
// publishing-service links that become embeds. No tweet links: those would make the
// converter wait on the network. Its words come from a lexicon: by default a small
// vocabulary with some Chinese among it, which is the converter benchmarks' corpus; a
// benchmark that searches the text gives one of realistic frequencies (vocabulary.h).
//
// The generator has its own random source so that the same size gives the same bytes
// on every machine and standard library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marrow::bench {

// Turns a seed, a target size and a word source into one Markdown string. GenerateCorpus makes a
// CorpusWriter, which appends whole sections until the target is reached; a section is built from
// headings and blocks, and those from inline pieces and words, all written straight to the end of
// one shared buffer. The choices, the lexicon's included, are drawn from a single random stream in
// call order. Adding, dropping or reordering one draw therefore changes the text that follows it,
// and figures measured on the old text no longer compare.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}

  // splitmix64: tiny, fast and the same everywhere.
  uint64_t Next() {
    // The state only steps by a constant, with unsigned wrap-around; the mixing below works on a
    // copy and is not fed back. The same seed thus replays the same sequence.
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // The result is in 0..n-1. n must not be 0, which would be a division by zero, so callers with a
  // computed bound have to keep it at 1 or more.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  // Below(100) gives 0..99, so p = 8 is true for 0..7, p = 0 is never true and p = 100 always is.
  // A draw is used up either way.
  bool Percent(unsigned p) { return Below(100) < p; }
  template <class T, size_t N>
  const T& Pick(const std::array<T, N>& items) {
    return items[Below(N)];
  }

 private:
  uint64_t state_;
};

// Where a corpus's words come from, drawn with the writer's random source, and what
// stands between two of them.
class Lexicon {
 public:
  virtual ~Lexicon() = default;
  // Appends to `out` and must leave what is already there, since the writer passes its whole
  // corpus buffer. How many draws an implementation takes from `rng` also shapes the corpus,
  // because the writer's next choice continues from there.
  virtual void AppendWord(Rng& rng, std::string& out) const = 0;
  // " ", or nothing where words are written together (Chinese).
  virtual std::string_view Space() const { return " "; }
};

// The converter benchmarks' words: 64 English ones (one of them accented) drawn evenly,
// and now and then one of 16 Chinese ones.
class MixedLexicon final : public Lexicon {
 public:
  void AppendWord(Rng& rng, std::string& out) const override {
    // Two draws per word: the first chooses the table, the second the entry in it.
    if (rng.Percent(8)) {
      out += rng.Pick(kChinese);
    } else {
      out += rng.Pick(kWords);
    }
  }

  // One shared instance, made on first use. It lasts until the program exits, so the writer can
  // keep a reference to it when it comes in as a default argument.
  static const MixedLexicon& Get() {
    static const MixedLexicon lexicon;
    return lexicon;
  }

 private:
  // The order of the entries matters as well as their content, since a draw picks by index. The
  // size is spelled out: with fewer entries than 64 the rest would be empty words.
  static constexpr std::array<std::string_view, 64> kWords = {
      "the",   "server",    "stores",  "every",      "document", "beside",   "its",     "source",
      "and",   "renders",   "HTML",    "once",       "when",     "uploaded", "a",       "reader",
      "sees",  "only",      "what",    "was",        "written",  "then",     "index",   "of",
      "each",  "directory", "keeps",   "order",      "to",       "move",     "entries", "up",
      "or",    "down",      "with",    "token",      "admin",    "login",    "request", "answer",
      "cache", "memory",    "latency", "throughput", "markdown", "heading",  "anchor",  "link",
      "image", "list",      "quote",   "code",       "block",    "inline",   "text",    "parser",
      "tree",  "node",      "walk",    "render",     "fast",     "simple",   "robust",  "café"};
  static constexpr std::array<std::string_view, 16> kChinese = {
      "知识库",   "文档",     "标题",   "段落", "服务器", "上传",     "目录", "排序",
      "渲染结果", "中文文本", "第一章", "概述", "示例",   "性能测试", "链接", "图片"};
};

class CorpusWriter {
 public:
  // Keeps a reference to `words`, not a copy, so a lexicon passed in must outlive the writer.
  explicit CorpusWriter(uint64_t seed, const Lexicon& words = MixedLexicon::Get())
      : rng_(seed), words_(words) {}

  // Returns at least `target` bytes, or an empty string for 0. Only the buffer is reset here: the
  // random state and the section number carry on, so a second call on the same writer gives
  // different text. Repeatable output needs a new writer, as GenerateCorpus makes.
  std::string Generate(size_t target) {
    out_.clear();
    // The extra 64 KB leaves room for the last section's overshoot, to spare a reallocation of a
    // large buffer near the end; a longer section still just grows the string.
    out_.reserve(target + 64 * 1024);
    while (out_.size() < target) Section();
    // The move is needed because out_ is a member: a plain return would copy the whole corpus.
    return std::move(out_);
  }

 private:
  // Few enough that headings repeat many times and exercise the numbered ids.
  static constexpr std::array<std::string_view, 20> kTitles = {"Introduction",
                                                               "Overview",
                                                               "Installation",
                                                               "Usage",
                                                               "Examples",
                                                               "Intro",
                                                               "API Reference",
                                                               "Configuration",
                                                               "FAQ",
                                                               "Summary",
                                                               "第一章 概述",
                                                               "1.2 节：范围",
                                                               "示例",
                                                               "Tom & Jerry: Intro",
                                                               "ΑΒΓ Test",
                                                               "Setup `make` and *run*",
                                                               "Notes on [links](x)",
                                                               "Changelog",
                                                               "总结",
                                                               "Performance & Memory"};
  static constexpr std::array<std::string_view, 8> kEntities = {
      "&amp;", "&copy;", "&#169;", "&#x4E2D;", "&lt;", "&nbsp;", "&mdash;", "&hellip;"};
  static constexpr std::array<std::string_view, 6> kLanguages = {"cpp", "sh",   "json",
                                                                 "",    "yaml", "python"};

  void Word() { words_.AppendWord(rng_, out_); }
  void Space() { out_ += words_.Space(); }

  // Puts the lexicon's separator between words but not after the last, so closing markup such as
  // `*` directly follows a word, as emphasis requires.
  void Words(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (i) Space();
      Word();
    }
  }

  void Id() { out_ += std::to_string(rng_.Below(100000)); }

  void Image() {
    const std::string_view alt = rng_.Percent(70) ? "figure" : "";
    out_ += "![";
    out_ += alt;
    out_ += "](";
    // Cases 0 to 4 write the links meant for embeds, 5 an image with a title, 6 one with a size in
    // its query; the remaining 7 to 11, five in twelve, are plain images.
    switch (rng_.Below(12)) {
      case 0:
        out_ += "https://www.youtube.com/watch?v=dQw";
        Id();
        break;
      case 1:
        out_ += "https://youtu.be/xvFZ";
        Id();
        break;
      case 2:
        out_ += "https://www.bilibili.com/video/BV1ab";
        Id();
        out_ += '/';
        break;
      case 3:
        out_ += rng_.Percent(50) ? "https://www.tradingview.com/chart/?symbol=NASDAQ:AAPL"
                                 : "https://tradingview.com/symbols/?symbol=BTCUSD&theme=dark";
        break;
      case 4:
        if (rng_.Percent(50)) {
          out_ += "https://quail.ink/notes";
        } else {
          out_ += "https://quail.ink/notes/p/post-";
          Id();
        }
        break;
      case 5:
        out_ += "/img/pic-";
        Id();
        out_ += ".png \"A caption for ";
        Words(3);
        out_ += '"';
        break;
      case 6:
        out_ += "shots/screen-";
        Id();
        out_ += ".jpg?w=300px&h=200px";
        break;
      default:
        out_ += "/img/pic-";
        Id();
        out_ += ".png";
        break;
    }
    out_ += ')';
  }

  void Inline() {
    // Cases 0 to 13 write markup, an image or an entity; the other 50 of 64, about 78%, write a
    // plain word. A new case takes its share from the plain words.
    switch (rng_.Below(64)) {
      case 0:
      case 1:
        out_ += '*';
        Words(1 + rng_.Below(3));
        out_ += '*';
        break;
      case 2:
        out_ += "**";
        Words(1 + rng_.Below(3));
        out_ += "**";
        break;
      case 3:
        out_ += '_';
        Word();
        out_ += '_';
        break;
      case 4:
      case 5:
        out_ += '`';
        out_ += rng_.Percent(50) ? "ConvertMarkdown(source)" : "foo_bar <br>";
        out_ += '`';
        break;
      case 6:
        out_ += '[';
        Words(2);
        out_ += "](https://example.org/docs/page-";
        Id();
        out_ += rng_.Percent(30) ? ".html \"Title\")" : ".html)";
        break;
      case 7:
        out_ += '[';
        Word();
        out_ += "][ref-";
        // Refers to this section or one of the four before it. The bound shrinks at the start so
        // the subtraction cannot wrap below 0: in section 3, Below(4) gives 0..3 and so ref-3 down
        // to ref-0; in section 7, Below(5) gives ref-7 down to ref-3. Each of these labels gets
        // its definition at the end of its section.
        out_ += std::to_string(section_ - rng_.Below(section_ < 5 ? section_ + 1 : 5));
        out_ += ']';
        break;
      case 8:
        out_ += rng_.Percent(70) ? "<https://example.com/a?b=c&d=e>" : "<someone@example.com>";
        break;
      case 9:
        Image();
        break;
      case 10:
        out_ += rng_.Pick(kEntities);
        break;
      case 11:
        out_ += rng_.Percent(50) ? "<kbd>Ctrl</kbd>" : "<span class=\"note\">";
        break;
      case 12:
        out_ += "\\*not emphasis\\*";
        break;
      case 13:
        out_ += "[javascript](javascript:alert(1))";
        break;
      default:
        Word();
        break;
    }
  }

  // A paragraph's lines, each ending in a soft or hard break.
  void Lines(size_t lines, std::string_view prefix) {
    for (size_t l = 0; l < lines; ++l) {
      out_ += prefix;
      const size_t items = 6 + rng_.Below(12);
      for (size_t i = 0; i < items; ++i) {
        if (i) Space();
        Inline();
      }
      // Two trailing spaces or a backslash make a hard break, which needs a following line in the
      // same paragraph, so the last line is left out.
      if (l + 1 < lines && rng_.Percent(5)) out_ += rng_.Percent(50) ? "  " : "\\";
      out_ += '\n';
    }
  }

  void Heading() {
    const size_t level = 1 + rng_.Below(6);
    // Underlined headings exist only for levels 1 (`===`) and 2 (`---`). This form's text runs
    // over two lines, the words and then a title, both part of one heading.
    if (level <= 2 && rng_.Percent(15)) {
      Words(2);
      out_ += '\n';
      out_ += rng_.Pick(kTitles);
      out_ += level == 1 ? "\n===\n\n" : "\n---\n\n";
      return;
    }
    out_.append(level, '#');
    out_ += ' ';
    out_ += rng_.Pick(kTitles);
    // A closing `#` after a space is optional heading syntax and not part of the title.
    if (rng_.Percent(20)) out_ += " #";
    out_ += "\n\n";
  }

  // `indent` is where the enclosing item's content starts, so nested lists stay nested.
  void List(const std::string& indent, std::string_view prefix) {
    const bool ordered = rng_.Percent(30);
    const size_t items = 2 + rng_.Below(5);
    for (size_t i = 0; i < items; ++i) {
      // There are at most 6 items, so an ordered marker is always three characters wide and a
      // bullet two.
      const std::string marker = ordered ? std::to_string(i + 1) + ". " : "- ";
      out_ += prefix;
      out_ += indent;
      out_ += marker;
      const size_t n = 4 + rng_.Below(10);
      for (size_t k = 0; k < n; ++k) {
        if (k) Space();
        Inline();
      }
      out_ += '\n';
      // The width limit ends the recursion. Nested bullets indent by 2 and stop at 12, seven
      // levels deep; nested ordered lists indent by 3 and stop at 12, five levels deep.
      if (indent.size() < 12 && rng_.Percent(20)) {
        // The child's indent grows by the marker's width, which is where this item's text begins.
        // The prefix is passed on unchanged and written before the indent, so a nested list inside
        // a quote stays in the quote.
        List(indent + std::string(marker.size(), ' '), prefix);
      }
    }
  }

  void Code() {
    const bool tilde = rng_.Percent(20);
    out_ += tilde ? "~~~" : "```";
    out_ += rng_.Pick(kLanguages);
    out_ += '\n';
    const size_t lines = 3 + rng_.Below(12);
    for (size_t i = 0; i < lines; ++i) {
      out_.append(2 * rng_.Below(3), ' ');
      out_ += "auto x = convert(\"<p>\", &ctx) * 2; // ";
      Words(3);
      out_ += '\n';
    }
    // The closing fence must use the same character as the opening one, or the code block would
    // run on over the text after it.
    out_ += tilde ? "~~~\n\n" : "```\n\n";
  }

  void HtmlBlock() {
    switch (rng_.Below(3)) {
      case 0:
        out_ += "<div class=\"callout\">\n<b>Note</b> ";
        Words(6);
        out_ += "\n</div>\n\n";
        break;
      case 1:
        out_ += "<!--\n  a comment that spans\n  several lines\n-->\n\n";
        break;
      default:
        out_ += "<table><tr><td>cell</td></tr></table>\n\n";
        break;
    }
  }

  void Block() {
    // Half of the draws, 10 to 19, are paragraphs. Every case has to end with a blank line:
    // without it, a following `---` would turn a paragraph into a heading, and indented code would
    // be read as more paragraph text.
    switch (rng_.Below(20)) {
      case 0:
      case 1:
      case 2:
        List("", "");
        out_ += '\n';
        break;
      case 3:
        out_ += "> ## ";
        out_ += rng_.Pick(kTitles);
        out_ += "\n>\n";
        Lines(1 + rng_.Below(3), "> ");
        // A quoted blank line, which ends the paragraph before the list without leaving the quote.
        out_ += ">\n";
        List("", "> ");
        out_ += '\n';
        break;
      case 4:
      case 5:
        Code();
        break;
      case 6:
        out_ += "    indented code line\n    second line\n\n";
        break;
      case 7:
        HtmlBlock();
        break;
      case 8:
        out_ += rng_.Percent(50) ? "---\n\n" : "* * *\n\n";
        break;
      case 9:
        Image();
        out_ += "\n\n";
        break;
      default:
        Lines(1 + rng_.Below(6), "");
        out_ += '\n';
        break;
    }
  }

  void Section() {
    Heading();
    const size_t blocks = 3 + rng_.Below(8);
    for (size_t b = 0; b < blocks; ++b) {
      Block();
      if (rng_.Percent(25)) Heading();
    }
    out_ += "[ref-" + std::to_string(section_) + "]: https://example.net/ref/" +
            std::to_string(section_) + " \"Reference\"\n\n";
    // Raised only after the definition is written, so that links inside the section and the
    // definition agree on the number.
    ++section_;
  }

  Rng rng_;
  const Lexicon& words_;
  std::string out_;
  size_t section_ = 0;
};

// Default runs all depend on this value. The editor benchmark adds the document's number plus one
// to it, which gives each of its documents a seed of its own.
inline constexpr uint64_t kCorpusSeed = 0x6d61726b646f776eULL;

// About `target` bytes (a little more: the last section is finished).
inline std::string GenerateCorpus(size_t target, uint64_t seed = kCorpusSeed,
                                  const Lexicon& words = MixedLexicon::Get()) {
  return CorpusWriter(seed, words).Generate(target);
}

}  // namespace marrow::bench
