// Full-text search through the real server on a generated library of 5,000 documents,
// about 20 MB of Markdown, 250 of them in Chinese: the index built from empty against
// grep reading the same sources once, the latency of 200 mixed queries over one
// kept-alive connection, recall of single words against a plain scan of the sources,
// the server's memory after indexing against a server on an empty library, and the
// index's size on disk. Prints figures; asserts nothing.
//
//   search_bench BINARY PORT WORKDIR     (WORKDIR without var/: the index starts empty)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corpus.h"
#include "http_connection.h"
#include "library_files.h"
#include "server_process.h"

namespace {

using marrow::bench::Connection;

using Clock = std::chrono::steady_clock;
using marrow::bench::Rng;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------------------------------
// Vocabulary. Words are drawn by rank with Zipf's law, so that, as in real text, a few
// words stand in every document and most in a handful: English function words first,
// then the library's subject, then a long tail of made-up words for the rare ones.

constexpr std::string_view kFunctionWords[] = {
    "the",   "of",   "and",   "to",   "a",    "in",   "is",    "that",  "for",   "it",    "as",
    "with",  "on",   "be",    "by",   "this", "are",  "from",  "or",    "an",    "at",    "which",
    "can",   "not",  "when",  "its",  "has",  "have", "was",   "if",    "but",   "all",   "will",
    "each",  "also", "other", "more", "only", "into", "than",  "then",  "they",  "their", "there",
    "these", "one",  "two",   "such", "may",  "must", "any",   "some",  "how",   "what",  "where",
    "who",   "does", "do",    "use",  "used", "new",  "first", "every", "before"};

// The library's subject, also drawn evenly for file names, code and queries.
constexpr std::string_view kSubjectText =
    "server request response token session cookie header password attacker attack payload "
    "injection script browser client user admin account login credential certificate key "
    "cipher hash salt nonce signature encryption decryption firewall proxy gateway router "
    "packet port socket protocol handshake domain address network traffic scanner exploit "
    "vulnerability patch update release version kernel process thread memory buffer overflow "
    "heap stack pointer input output file directory path permission privilege root shell "
    "command query database table column record index cache log audit monitor alert rule "
    "policy filter sanitize escape encode decode validate parser render template framework "
    "library module package dependency build deploy container image registry cluster node "
    "service endpoint api route handler middleware queue worker job schedule timeout retry "
    "limit rate quota throttle backup restore snapshot replica primary failover latency "
    "throughput benchmark metric dashboard report incident forensic evidence timeline threat "
    "actor phishing malware ransomware trojan worm botnet backdoor rootkit keylogger spyware "
    "sandbox detection heuristic anomaly baseline honeypot deception segmentation isolation "
    "hardening configuration default secret vault rotation expiry revocation trust chain "
    "authority issuer subject claim scope grant consent redirect callback origin csrf xss ssrf "
    "sqli rce deserialization race condition timing channel poisoning smuggling spoofing "
    "tampering repudiation disclosure denial elevation mitigation defense control layer "
    "perimeter zero identity federation saml oauth openid mfa otp biometric recovery reset "
    "enumeration brute force stuffing spraying lockout captcha bot fingerprint entropy random "
    "seed kerberos ticket ldap schema migration transaction lock deadlock replay window frame "
    "clickjacking iframe sandboxing plugin extension supply typosquatting signing artifact "
    "pipeline runner secretless environment variable mount volume namespace capability seccomp "
    "syscall apparmor selinux trail retention compliance regulation privacy anonymization "
    "pseudonym tracking telemetry beacon exfiltration lateral movement persistence escalation "
    "reconnaissance payloads stager implant listener tunnel pivot relay hijacking downgrade "
    "renegotiation compression oracle padding collision preimage rainbow bcrypt argon scrypt "
    "pbkdf iteration stretching whitelist blocklist allowlist denylist quarantine triage "
    "playbook runbook escalate postmortem tabletop exercise drill awareness training";

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    const size_t end = std::min(text.find(' ', i), text.size());
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

const std::vector<std::string_view>& subjectWords() {
  static const std::vector<std::string_view> words = split(kSubjectText);
  return words;
}

// Common words and phrases of the same subject in Chinese; particles first, as the
// most frequent.
constexpr std::string_view kChineseWords[] = {
    "的",   "是",       "在",     "和",      "了",   "对",     "与",     "中",       "为",
    "可以", "需要",     "通过",   "使用",    "进行", "如果",   "但是",   "因此",     "所有",
    "每个", "这个",     "一个",   "我们",    "他们", "应该",   "必须",   "不能",     "已经",
    "例如", "以及",     "或者",   "首先",    "然后", "最后",   "安全",   "攻击",     "防御",
    "漏洞", "服务器",   "客户端", "数据库",  "密码", "用户",   "网络",   "加密",     "解密",
    "认证", "授权",     "权限",   "配置",    "日志", "系统",   "应用",   "检测",     "防火墙",
    "注入", "跨站脚本", "缓存",   "性能",    "文档", "知识库", "搜索",   "索引",     "请求",
    "响应", "会话",     "令牌",   "证书",    "密钥", "签名",   "哈希",   "协议",     "端口",
    "地址", "域名",     "代理",   "网关",    "路由", "流量",   "扫描",   "利用",     "补丁",
    "更新", "版本",     "内核",   "进程",    "线程", "内存",   "缓冲区", "溢出",     "文件",
    "目录", "路径",     "命令",   "查询",    "记录", "审计",   "监控",   "告警",     "规则",
    "策略", "过滤",     "验证",   "解析",    "渲染", "模板",   "框架",   "模块",     "依赖",
    "部署", "容器",     "镜像",   "集群",    "节点", "接口",   "队列",   "超时",     "重试",
    "限流", "备份",     "恢复",   "快照",    "副本", "延迟",   "吞吐量", "基准测试", "指标",
    "事件", "威胁",     "钓鱼",   "勒索软件"};
constexpr size_t kChineseParticles = 33;

// Words each planted in a few documents in one place only, to show that such places
// are searched too.
struct Planted {
  std::string_view word;
  std::string_view where;
  std::string_view markdown;  // the block that holds it
  size_t every;               // in every Nth document ...
  size_t offset;              // ... counting from this one
};
constexpr std::array<Planted, 4> kPlanted = {{
    {"memfrob", "code block only", "```c\nmemfrob(buf, len);\n```\n\n", 125, 7},
    {"cheatsheet", "link text only",
     "See the [cheatsheet](https://example.org/sheets/a) first.\n\n", 167, 11},
    {"setuid", "inline code only", "Never call `setuid` here.\n\n", 167, 50},
    {"flamegraph", "image description only", "![flamegraph of the handler](/img/profile.svg)\n\n",
     250, 99},
}};

class Vocabulary {
 public:
  // The known words, then `tail` made-up ones that are none of them.
  Vocabulary(uint64_t seed, size_t tail) {
    std::unordered_set<std::string> seen;
    auto add = [&](std::string w) {
      if (seen.insert(w).second) words_.push_back(std::move(w));
    };
    for (auto w : kFunctionWords) add(std::string(w));
    for (auto w : subjectWords()) add(std::string(w));
    for (const auto& p : kPlanted) seen.insert(std::string(p.word));
    static constexpr std::array<std::string_view, 24> kOnsets = {
        "b", "c", "d", "f",  "g",  "k",  "l",  "m",  "n",  "p",  "r",  "s",
        "t", "v", "z", "br", "cl", "dr", "gr", "pl", "st", "tr", "sh", "th"};
    static constexpr std::array<std::string_view, 8> kVowels = {"a", "e",  "i",  "o",
                                                                "u", "ai", "ea", "ou"};
    static constexpr std::array<std::string_view, 9> kCodas = {"",  "n", "r",  "l", "s",
                                                               "m", "x", "nd", "rt"};
    Rng rng(seed);
    while (words_.size() < std::size(kFunctionWords) + subjectWords().size() + tail) {
      std::string w;
      const size_t syllables = 2 + rng.Below(2);
      for (size_t s = 0; s < syllables; ++s) {
        w += rng.Pick(kOnsets);
        w += rng.Pick(kVowels);
        if (rng.Percent(40)) w += rng.Pick(kCodas);
      }
      add(std::move(w));
    }
    double sum = 0;
    cumulative_.reserve(words_.size());
    for (size_t r = 0; r < words_.size(); ++r) {
      sum += 1.0 / std::pow(static_cast<double>(r + 1), 1.1);
      cumulative_.push_back(sum);
    }
  }

  const std::string& Draw(Rng& rng) const {
    const double u = static_cast<double>(rng.Next() >> 11) * 0x1.0p-53 * cumulative_.back();
    const size_t r = static_cast<size_t>(
        std::upper_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin());
    return words_[std::min(r, words_.size() - 1)];
  }
  // One of the subject's words, evenly: for names and code.
  static std::string_view Subject(Rng& rng) {
    return subjectWords()[rng.Below(subjectWords().size())];
  }

  const std::vector<std::string>& Words() const { return words_; }

 private:
  std::vector<std::string> words_;  // by rank
  std::vector<double> cumulative_;
};

// Chinese words by rank, Zipf's law as above.
class ChineseVocabulary {
 public:
  ChineseVocabulary() {
    double sum = 0;
    for (size_t r = 0; r < std::size(kChineseWords); ++r) {
      sum += 1.0 / static_cast<double>(r + 1);
      cumulative_.push_back(sum);
    }
  }
  std::string_view Draw(Rng& rng) const {
    const double u = static_cast<double>(rng.Next() >> 11) * 0x1.0p-53 * cumulative_.back();
    const size_t r = static_cast<size_t>(
        std::upper_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin());
    return kChineseWords[std::min(r, std::size(kChineseWords) - 1)];
  }
  // A word past the particles, evenly: for headings.
  static std::string_view Subject(Rng& rng) {
    return kChineseWords[kChineseParticles +
                         rng.Below(std::size(kChineseWords) - kChineseParticles)];
  }

 private:
  std::vector<double> cumulative_;
};

// ---------------------------------------------------------------------------------------
// Documents: a title, an introduction, then sections under "##" (some with "###"
// below) of paragraphs, lists, quotes, code, tables, images and now and then raw HTML.

class DocumentWriter {
 public:
  DocumentWriter(const Vocabulary& en, const ChineseVocabulary& zh, uint64_t seed)
      : en_(en), zh_(zh), rng_(seed) {}

  std::string English(size_t target, size_t number) {
    out_.clear();
    chinese_ = false;
    out_ += "# ";
    Title(2 + rng_.Below(4));
    out_ += "\n\n";
    Paragraph();
    Plant(number);
    while (out_.size() < target) Section();
    return std::move(out_);
  }

  std::string Chinese(size_t target, size_t number) {
    out_.clear();
    chinese_ = true;
    out_ += "# ";
    out_ += ChineseVocabulary::Subject(rng_);
    out_ += ChineseVocabulary::Subject(rng_);
    out_ += "指南\n\n";
    Paragraph();
    Plant(number);
    while (out_.size() < target) Section();
    return std::move(out_);
  }

  // A few runs of consecutive words of English sentences, for phrase queries.
  const std::vector<std::string>& Phrases() const { return phrases_; }

 private:
  void Title(size_t words) {
    for (size_t i = 0; i < words; ++i) {
      if (i) out_ += ' ';
      const std::string& w = en_.Draw(rng_);
      out_ += static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      out_.append(w, 1);
    }
  }

  void Sentence() {
    if (chinese_) {
      const size_t n = 6 + rng_.Below(10);
      for (size_t i = 0; i < n; ++i) {
        if (rng_.Percent(4)) {
          out_ += ' ';
          out_ += Vocabulary::Subject(rng_);
          out_ += ' ';
        } else {
          out_ += zh_.Draw(rng_);
        }
        if (i + 1 < n && i > 2 && rng_.Percent(12)) out_ += "，";
      }
      out_ += "。";
      return;
    }
    const size_t n = 6 + rng_.Below(13);
    const size_t start = out_.size();
    std::string phrase;
    const size_t phrase_at = rng_.Percent(2) ? rng_.Below(n) : n;
    for (size_t i = 0; i < n; ++i) {
      if (i) out_ += ' ';
      const std::string& w = en_.Draw(rng_);
      if (i >= phrase_at && i < phrase_at + 3) {
        if (!phrase.empty()) phrase += ' ';
        phrase += w;
      }
      out_ += w;
      if (i + 1 < n && i > 2 && rng_.Percent(6)) out_ += ',';
    }
    out_[start] = static_cast<char>(std::toupper(static_cast<unsigned char>(out_[start])));
    out_ += '.';
    if (phrase.find(' ') != std::string::npos && phrases_.size() < 2000) {
      phrases_.push_back(phrase);
    }
  }

  // A word or two of inline markup inside running text.
  void Inline() {
    switch (rng_.Below(10)) {
      case 0:
        out_ += "**";
        out_ += en_.Draw(rng_);
        out_ += "**";
        break;
      case 1:
        out_ += '`';
        out_ += Vocabulary::Subject(rng_);
        out_ += '_';
        out_ += Vocabulary::Subject(rng_);
        out_ += '`';
        break;
      case 2:
        Link();
        break;
      case 3:
        out_ += '*';
        out_ += en_.Draw(rng_);
        out_ += '*';
        break;
      default:
        out_ += en_.Draw(rng_);
        break;
    }
  }

  void Link() {
    out_ += '[';
    out_ += en_.Draw(rng_);
    out_ += ' ';
    out_ += en_.Draw(rng_);
    out_ += "](https://example.org/";
    out_ += Vocabulary::Subject(rng_);
    out_ += '/';
    out_ += en_.Draw(rng_);
    out_ += '-';
    out_ += en_.Draw(rng_);
    out_ += ')';
  }

  void Paragraph() {
    const size_t sentences = 2 + rng_.Below(5);
    for (size_t s = 0; s < sentences; ++s) {
      if (s) out_ += rng_.Percent(20) ? "\n" : " ";
      Sentence();
      if (!chinese_ && rng_.Percent(40)) {
        out_ += ' ';
        Inline();
        out_ += ' ';
        out_ += en_.Draw(rng_);
        out_ += '.';
      }
    }
    out_ += "\n\n";
  }

  void List() {
    const bool ordered = rng_.Percent(30);
    const size_t items = 2 + rng_.Below(6);
    for (size_t i = 0; i < items; ++i) {
      out_ += ordered ? std::to_string(i + 1) + ". " : "- ";
      if (chinese_) {
        Sentence();
      } else {
        const size_t n = 3 + rng_.Below(8);
        for (size_t k = 0; k < n; ++k) {
          if (k) out_ += ' ';
          if (rng_.Percent(15)) {
            Inline();
          } else {
            out_ += en_.Draw(rng_);
          }
        }
      }
      out_ += '\n';
      if (rng_.Percent(10)) {
        out_ += ordered ? "   - " : "  - ";
        out_ += en_.Draw(rng_);
        out_ += ' ';
        out_ += en_.Draw(rng_);
        out_ += '\n';
      }
    }
    out_ += '\n';
  }

  void Quote() {
    out_ += "> ";
    Sentence();
    out_ += "\n> ";
    Sentence();
    out_ += "\n\n";
  }

  void Code() {
    static constexpr std::array<std::string_view, 7> kLanguages = {"bash", "python", "js",  "cpp",
                                                                   "yaml", "sql",    "json"};
    out_ += "```";
    out_ += rng_.Pick(kLanguages);
    out_ += '\n';
    const size_t lines = 3 + rng_.Below(10);
    for (size_t i = 0; i < lines; ++i) CodeLine();
    out_ += "```\n\n";
  }

  void CodeLine() {
    auto w = [this] { return Vocabulary::Subject(rng_); };
    switch (rng_.Below(6)) {
      case 0:
        out_ += std::string(w()) + "_" + std::string(w()) + " = " + std::string(w()) + "(\"" +
                en_.Draw(rng_) + "\")\n";
        break;
      case 1:
        out_ += "curl -s https://api.example.org/" + std::string(w()) + "/" + en_.Draw(rng_) +
                " | jq ." + std::string(w()) + "\n";
        break;
      case 2:
        out_ += "# " + en_.Draw(rng_) + " " + en_.Draw(rng_) + " " + en_.Draw(rng_) + "\n";
        break;
      case 3:
        out_ += "SELECT " + std::string(w()) + " FROM " + std::string(w()) + " WHERE " +
                en_.Draw(rng_) + " = ?;\n";
        break;
      case 4:
        out_ += "  " + std::string(w()) + ": " + en_.Draw(rng_) + "\n";
        break;
      default:
        out_ += "if (" + std::string(w()) + "." + std::string(w()) + "() > " +
                std::to_string(rng_.Below(1000)) + ") return " + en_.Draw(rng_) + ";\n";
        break;
    }
  }

  void Table() {
    out_ += "| " + std::string(Vocabulary::Subject(rng_)) + " | " +
            std::string(Vocabulary::Subject(rng_)) + " |\n| --- | --- |\n";
    const size_t rows = 2 + rng_.Below(4);
    for (size_t r = 0; r < rows; ++r) {
      out_ += "| " + en_.Draw(rng_) + " | " + en_.Draw(rng_) + " " + en_.Draw(rng_) + " |\n";
    }
    out_ += '\n';
  }

  void Image() {
    out_ += "![" + en_.Draw(rng_) + " " + en_.Draw(rng_) + "](/img/" +
            std::string(Vocabulary::Subject(rng_)) + "-" + std::to_string(rng_.Below(1000)) +
            ".png)\n\n";
  }

  void HtmlBlock() {
    out_ += "<div class=\"note\">\n";
    Sentence();
    out_ += "\n</div>\n\n";
  }

  void Heading(int level) {
    out_.append(static_cast<size_t>(level), '#');
    out_ += ' ';
    if (chinese_) {
      out_ += std::to_string(1 + rng_.Below(9)) + ". ";
      out_ += ChineseVocabulary::Subject(rng_);
      out_ += ChineseVocabulary::Subject(rng_);
    } else {
      Title(1 + rng_.Below(4));
    }
    out_ += "\n\n";
  }

  void Block() {
    switch (rng_.Below(20)) {
      case 0:
      case 1:
      case 2:
        List();
        break;
      case 3:
        Quote();
        break;
      case 4:
      case 5:
        Code();
        break;
      case 6:
        Table();
        break;
      case 7:
        Image();
        break;
      case 8:
        if (rng_.Percent(50)) {
          HtmlBlock();
        } else {
          Paragraph();
        }
        break;
      default:
        Paragraph();
        break;
    }
  }

  void Section() {
    Heading(2);
    const size_t blocks = 2 + rng_.Below(6);
    for (size_t b = 0; b < blocks; ++b) {
      Block();
      if (rng_.Percent(10)) Heading(3);
    }
  }

  void Plant(size_t number) {
    for (const auto& p : kPlanted) {
      if (number % p.every == p.offset) out_ += p.markdown;
    }
  }

  const Vocabulary& en_;
  const ChineseVocabulary& zh_;
  Rng rng_;
  std::string out_;
  bool chinese_ = false;
  std::vector<std::string> phrases_;
};

// ---------------------------------------------------------------------------------------
// The library on disk.

struct Document {
  std::string full_path;
  std::string file_name;
  std::string source;
  bool chinese = false;
  std::string Key() const { return full_path + "/" + file_name; }
};

constexpr size_t kDocuments = 5000;
constexpr size_t kChineseEvery = 20;  // 250 of them

// 2 categories x 10 folders x (1 + 9 subfolders) = 200 folders of 25 documents each,
// every folder with an ordering file. Search reads only the sources; each has a small
// stand-in for its HTML beside it, as the library's layout wants.
std::vector<Document> makeLibrary(const std::string& root, DocumentWriter& writer) {
  std::vector<Document> docs;
  docs.reserve(kDocuments);
  Rng layout(0x73656172636821ULL);
  ::mkdir(root.c_str(), 0755);
  auto fill = [&](const std::string& rel, const std::vector<std::string>& subdirs) {
    std::vector<std::string> names = subdirs;
    for (int d = 0; d < 25; ++d) {
      const size_t number = docs.size();
      Document doc;
      doc.full_path = rel;
      doc.file_name = std::string(Vocabulary::Subject(layout)) + "-" +
                      std::string(Vocabulary::Subject(layout)) + "-" + std::to_string(number) +
                      ".md";
      doc.chinese = number % kChineseEvery == kChineseEvery - 1;
      // Sections are finished past the target: about 4 KB on average.
      const size_t target = 800 + layout.Below(5200);
      doc.source = doc.chinese ? writer.Chinese(target, number) : writer.English(target, number);
      const std::string file = root + "/" + rel + "/" + doc.file_name;
      marrow::bench::WriteFile(file, doc.source);
      marrow::bench::WriteFile(file + ".html", "<h1 id=\"title\">Title</h1>\n<p>Stand-in.</p>\n");
      names.push_back(doc.file_name);
      docs.push_back(std::move(doc));
    }
    marrow::bench::WriteFile(root + "/" + rel + "/.ordered", marrow::bench::OrderedJson(names));
  };
  for (const char* category : {"Attacks", "Defenses"}) {
    ::mkdir((root + "/" + category).c_str(), 0755);
    std::vector<std::string> folders;
    for (int f = 0; f < 10; ++f) {
      const std::string folder = "folder-" + std::to_string(f);
      folders.push_back(folder);
      const std::string rel = std::string(category) + "/" + folder;
      ::mkdir((root + "/" + rel).c_str(), 0755);
      std::vector<std::string> subs;
      for (int s = 0; s < 9; ++s) {
        const std::string sub = "topic-" + std::to_string(s);
        subs.push_back(sub);
        ::mkdir((root + "/" + rel + "/" + sub).c_str(), 0755);
        fill(rel + "/" + sub, {});
      }
      fill(rel, subs);
    }
    marrow::bench::WriteFile(root + "/" + category + "/.ordered",
                             marrow::bench::OrderedJson(folders));
  }
  return docs;
}

// ---------------------------------------------------------------------------------------
// Plain scans of the sources: the truth search is held to.

bool wordByte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where an English word stands as a whole word, case aside.
std::vector<size_t> wholeWordAt(const std::string& lowered, const std::string& word) {
  std::vector<size_t> at;
  for (size_t p = lowered.find(word); p != std::string::npos; p = lowered.find(word, p + 1)) {
    const bool before = p == 0 || !wordByte(static_cast<unsigned char>(lowered[p - 1]));
    const size_t e = p + word.size();
    const bool after = e == lowered.size() || !wordByte(static_cast<unsigned char>(lowered[e]));
    if (before && after) at.push_back(p);
  }
  return at;
}

// The whole words of a source, lower-cased.
std::unordered_set<std::string> wordsOf(const std::string& lowered) {
  std::unordered_set<std::string> words;
  size_t i = 0;
  while (i < lowered.size()) {
    while (i < lowered.size() && !wordByte(static_cast<unsigned char>(lowered[i]))) ++i;
    size_t j = i;
    while (j < lowered.size() && wordByte(static_cast<unsigned char>(lowered[j]))) ++j;
    if (j > i) words.emplace(lowered, i, j - i);
    i = j;
  }
  return words;
}

// What kind of place in the Markdown an occurrence at `at` is, from its line and the
// lines before it.
std::string placeOf(const std::string& source, size_t at) {
  bool fenced = false, html = false;
  size_t line_start = 0;
  for (size_t p = 0; p < at;) {
    const size_t end = std::min(source.find('\n', p), source.size());
    if (end >= at) {
      line_start = p;
      break;
    }
    const std::string_view line(source.data() + p, end - p);
    if (line.starts_with("```")) fenced = !fenced;
    if (!fenced && line.starts_with("<div")) html = true;
    if (line.empty()) html = false;
    p = end + 1;
    line_start = p;
  }
  if (fenced) return "code block";
  if (html) return "raw HTML block";
  const std::string_view before(source.data() + line_start, at - line_start);
  if (before.starts_with("[") && before.find("]: ") != std::string_view::npos) {
    return "link reference definition";
  }
  const size_t open = before.rfind("](");
  if (open != std::string_view::npos && before.find(')', open) == std::string_view::npos) {
    return "link or image destination";
  }
  const size_t tag = before.rfind('<');
  if (tag != std::string_view::npos && before.find('>', tag) == std::string_view::npos &&
      !before.substr(tag).starts_with("<http") && !before.substr(tag).starts_with("<mailto")) {
    return "inline HTML tag";
  }
  return "text";
}

// Places whose words the index leaves out: they are not shown as text either.
bool shownAsText(std::string_view place) { return place == "text" || place == "code block"; }

// Columns a UTF-8 string takes in a terminal: CJK characters two, others one.
size_t columns(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xE0 ? 2 : 1;
  }
  return n;
}

std::string padded(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = columns(s); n < width; ++n) out += ' ';
  return out;
}

// Up to 50 bytes either side of `at` within its line, cut between characters.
std::string excerptAt(const std::string& source, size_t at) {
  const size_t begin = source.rfind('\n', at);
  size_t from = std::max(begin == std::string::npos ? 0 : begin + 1, at < 50 ? 0 : at - 50);
  size_t to = std::min({source.find('\n', at), source.size(), at + 50});
  auto continuation = [&](size_t i) {
    return i < source.size() && (static_cast<unsigned char>(source[i]) & 0xC0) == 0x80;
  };
  while (continuation(from)) ++from;
  while (continuation(to)) --to;
  return source.substr(from, to - from);
}

// ---------------------------------------------------------------------------------------
// HTTP/1.1 over loopback, one kept-alive connection.

// The body of a GET's answer; none when there is none in time.
std::optional<std::string> get(Connection& c, const std::string& target) {
  auto reply = c.Send("GET", target, "");
  if (!reply) return std::nullopt;
  return std::move(reply->body);
}

std::optional<Connection> connectWithin(int port, std::chrono::milliseconds limit) {
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < limit) {
    Connection c(port);
    if (c.Open()) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::nullopt;
}

std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string searchTarget(std::string_view q, size_t limit, size_t offset = 0) {
  std::string t = "/v1/search?q=" + percentEncoded(q) + "&limit=" + std::to_string(limit);
  if (offset != 0) t += "&offset=" + std::to_string(offset);
  return t;
}

// The answer's fields this benchmark reads. Strings in it are JSON strings; a key in
// quotes cannot appear inside one.
struct Answer {
  bool ok = false;
  bool indexing = false;
  uint64_t done = 0, total = 0;
  std::vector<std::string> documents;  // each hit's full_path/file_name
  std::string suggestion;
};

uint64_t numberAfter(const std::string& body, std::string_view key) {
  const size_t at = body.find(key);
  return at == std::string::npos ? 0 : std::strtoull(body.c_str() + at + key.size(), nullptr, 10);
}

std::string stringAfter(const std::string& body, size_t at) {
  std::string out;
  for (size_t i = at; i < body.size() && body[i] != '"'; ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) ++i;
    out += body[i];
  }
  return out;
}

Answer parse(const std::optional<std::string>& body) {
  Answer a;
  if (!body || !body->starts_with("{\"code\":0,")) return a;
  a.ok = true;
  a.indexing = body->find("\"indexing\":true") != std::string::npos;
  a.done = numberAfter(*body, "\"done\":");
  a.total = numberAfter(*body, "\"total\":");
  static constexpr std::string_view kSuggestion = "\"suggestion\":\"";
  if (const size_t at = body->rfind(kSuggestion); at != std::string::npos) {
    a.suggestion = stringAfter(*body, at + kSuggestion.size());
  }
  static constexpr std::string_view kPath = "\"full_path\":\"", kName = "\"file_name\":\"";
  for (size_t p = body->find(kPath); p != std::string::npos; p = body->find(kPath, p + 1)) {
    const size_t n = body->find(kName, p);
    if (n == std::string::npos) break;
    a.documents.push_back(stringAfter(*body, p + kPath.size()) + "/" +
                          stringAfter(*body, n + kName.size()));
  }
  return a;
}

// ---------------------------------------------------------------------------------------

long statusKiB(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t klen = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, klen, key) == 0) return std::stol(line.substr(klen));
  }
  return -1;
}

double mb(long kib) { return static_cast<double>(kib) / 1024.0; }

// Bytes on disk below dir, as du counts them.
uint64_t diskBytes(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// Seconds one `grep -r -c WORD static/` over the sources takes in workdir.
double grepSeconds(const std::string& workdir, const char* word) {
  std::fflush(stdout);
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(workdir.c_str()) != 0) _exit(127);
    std::freopen("/dev/null", "w", stdout);
    ::execlp("grep", "grep", "-r", "-c", "--include=*.md", word, "static/",
             static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  // grep answers 0 with a match and 1 without: either read every file.
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1 ? s : -1;
}

// Waits for the server's search to answer and its indexing pass to end; false after
// `limit`.
bool waitIndexed(Connection& c, std::chrono::seconds limit, Answer* last) {
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < limit) {
    *last = parse(get(c, searchTarget("x", 1)));
    if (last->ok && !last->indexing && last->total > 0 && last->done == last->total) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, i == 0 ? 0 : i - 1)];
}

// ---------------------------------------------------------------------------------------
// Queries.

struct Query {
  std::string text;
  const char* kind;
};

// 200 queries as people type them, in a fixed shuffled order.
std::vector<Query> mixedQueries(const Vocabulary& en, const std::vector<std::string>& phrases) {
  Rng rng(0x7175657269657321ULL);
  const auto& words = en.Words();
  auto ranked = [&](size_t from, size_t to) { return words[from + rng.Below(to - from)]; };
  std::vector<Query> q;
  for (int i = 0; i < 20; ++i) q.push_back({ranked(0, 300), "word"});
  for (int i = 0; i < 20; ++i) q.push_back({ranked(300, 3000), "word"});
  for (int i = 0; i < 10; ++i) q.push_back({ranked(3000, words.size()), "word"});
  for (int i = 0; i < 30; ++i) {
    q.push_back(
        {std::string(Vocabulary::Subject(rng)) + " " + std::string(Vocabulary::Subject(rng)),
         "two words"});
  }
  for (int i = 0; i < 20; ++i) {
    q.push_back({std::string(Vocabulary::Subject(rng)) + " " +
                     std::string(Vocabulary::Subject(rng)) + " " + ranked(64, 2000),
                 "three words"});
  }
  for (int i = 0; i < 20; ++i)
    q.push_back({"\"" + phrases[rng.Below(phrases.size())] + "\"", "phrase"});
  for (int i = 0; i < 20; ++i) {
    const std::string w(Vocabulary::Subject(rng));
    q.push_back({w.substr(0, std::min(w.size(), 3 + rng.Below(3))), "prefix"});
  }
  for (int i = 0; i < 10; ++i) {
    std::string w(Vocabulary::Subject(rng));
    while (w.size() < 6) w = std::string(Vocabulary::Subject(rng));
    const size_t at = 1 + rng.Below(w.size() - 2);
    if (rng.Percent(50)) {
      w.erase(at, 1);
    } else {
      std::swap(w[at], w[at + 1]);
    }
    q.push_back({w, "misspelling"});
  }
  for (int i = 0; i < 40; ++i)
    q.push_back({std::string(ChineseVocabulary::Subject(rng)), "Chinese"});
  for (int i = 0; i < 10; ++i) {
    q.push_back({std::string(ChineseVocabulary::Subject(rng)) + " " +
                     std::string(ChineseVocabulary::Subject(rng)),
                 "Chinese"});
  }
  for (size_t i = q.size(); i > 1; --i) std::swap(q[i - 1], q[rng.Below(i)]);
  return q;
}

struct RecallWord {
  std::string word;
  std::string note;  // how it was chosen
  bool chinese = false;
};

struct RecallResult {
  size_t containing = 0;  // documents the word stands in
  size_t as_text = 0;     // ... of them where it stands in text the reader sees
  size_t found = 0, found_as_text = 0;
  size_t sections = 0;
  bool complete = true;        // every page answered
  std::vector<size_t> missed;  // indexes into the documents
};

// Where the word stands in a source: whole words, case aside; Chinese as substrings.
std::vector<size_t> occurrences(const RecallWord& w, const Document& doc,
                                const std::string& lowered) {
  if (!w.chinese) return wholeWordAt(lowered, w.word);
  std::vector<size_t> at;
  for (size_t p = doc.source.find(w.word); p != std::string::npos;
       p = doc.source.find(w.word, p + 1)) {
    at.push_back(p);
  }
  return at;
}

// Pages through every hit of a query, against the documents a plain scan finds the word
// in.
RecallResult recall(Connection& c, const RecallWord& w, const std::vector<Document>& docs,
                    const std::vector<std::string>& lowered) {
  RecallResult r;
  std::set<std::string> hit;
  constexpr size_t kPage = 50, kMaxPages = 4000;
  for (size_t page = 0; page < kMaxPages; ++page) {
    const Answer a = parse(get(c, searchTarget(w.word, kPage, page * kPage)));
    if (!a.ok) {
      r.complete = false;
      break;
    }
    r.sections += a.documents.size();
    hit.insert(a.documents.begin(), a.documents.end());
    if (a.documents.size() < kPage) break;
    if (page + 1 == kMaxPages) r.complete = false;
  }
  for (size_t i = 0; i < docs.size(); ++i) {
    const auto at = occurrences(w, docs[i], lowered[i]);
    if (at.empty()) continue;
    const bool as_text = std::any_of(
        at.begin(), at.end(), [&](size_t p) { return shownAsText(placeOf(docs[i].source, p)); });
    const bool found = hit.contains(docs[i].Key());
    ++r.containing;
    r.as_text += as_text ? 1 : 0;
    r.found += found ? 1 : 0;
    r.found_as_text += found && as_text ? 1 : 0;
    if (!found) r.missed.push_back(i);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s BINARY PORT WORKDIR\n", argv[0]);
    return 2;
  }
  const char* binary = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string work = argv[3];
  if (std::filesystem::exists(work + "/var")) {
    std::printf("search: %s/var exists; the index must start empty\n", work.c_str());
    return 1;
  }

  // The library.
  const Vocabulary en(0x766f636162756cULL, 30000);
  const ChineseVocabulary zh;
  DocumentWriter writer(en, zh, 0x646f63756d656e74ULL);
  const std::vector<Document> docs = makeLibrary(work + "/static", writer);
  size_t md_bytes = 0, chinese = 0;
  for (const auto& d : docs) {
    md_bytes += d.source.size();
    chinese += d.chinese ? 1 : 0;
  }
  std::printf("search: %zu documents (%zu in Chinese), %.1f MB of Markdown\n", docs.size(), chinese,
              static_cast<double>(md_bytes) / 1e6);

  // The floor of memory: the same server on an empty library.
  const std::string empty = work + "/empty";
  std::filesystem::create_directories(empty + "/static/Attacks");
  std::filesystem::create_directories(empty + "/static/Defenses");
  long empty_rss = -1;
  {
    const pid_t pid = marrow::bench::StartServer(binary, argv[2], empty.c_str());
    if (auto c = connectWithin(port, std::chrono::seconds(10))) {
      Answer a = parse(get(*c, searchTarget("x", 1)));
      for (int i = 0; i < 500 && !a.ok; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        a = parse(get(*c, searchTarget("x", 1)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (a.ok) empty_rss = statusKiB(pid, "VmRSS:");
    }
    marrow::bench::StopServer(pid);
  }

  // The yardstick: grep reading the same sources once, warm as the server finds them.
  const char* absent = "zqxjkvbw";
  grepSeconds(work, absent);
  std::vector<double> greps;
  for (int i = 0; i < 3; ++i) greps.push_back(grepSeconds(work, absent));
  const double grep_s = percentile(greps, 0.5);

  // The index made from empty.
  const auto t0 = Clock::now();
  const pid_t pid = marrow::bench::StartServer(binary, argv[2], work.c_str());
  auto conn = connectWithin(port, std::chrono::seconds(10));
  const long open_rss = statusKiB(pid, "VmRSS:");
  if (!conn) {
    std::printf("search: the server did not answer\n");
    marrow::bench::StopServer(pid);
    return 1;
  }
  Answer last;
  const bool indexed = waitIndexed(*conn, std::chrono::seconds(600), &last);
  const double index_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const long indexed_rss = statusKiB(pid, "VmRSS:");
  if (!indexed) {
    std::printf("search index from empty: not done within 600 s (%llu of %llu documents)\n",
                static_cast<unsigned long long>(last.done),
                static_cast<unsigned long long>(last.total));
    marrow::bench::StopServer(pid);
    return 0;
  }
  std::printf(
      "search index from empty, %llu documents: %.2f s (%.1f documents/s); grep -r over the same "
      "sources %.3f s; ratio %.0f (target <= 20 s)\n",
      static_cast<unsigned long long>(last.total), index_s,
      static_cast<double>(last.total) / index_s, grep_s, index_s / grep_s);

  // Query latency, each round trip on one kept-alive connection: a first run, the same
  // again warm, and warm with one hit each, which tells the hits' share.
  const std::vector<Query> queries = mixedQueries(en, writer.Phrases());
  std::vector<double> first, warm, single;
  std::map<std::string, std::vector<double>> by_kind;
  std::map<std::string, size_t> no_hits, suggested;
  size_t failed = 0;
  for (auto* run : {&first, &warm, &single}) {
    for (const auto& q : queries) {
      const auto q0 = Clock::now();
      const auto body = get(*conn, searchTarget(q.text, run == &single ? 1 : 20));
      run->push_back(msSince(q0));
      const Answer a = parse(body);
      if (!a.ok) ++failed;
      if (run != &warm) continue;
      by_kind[q.kind].push_back(run->back());
      if (a.ok && a.documents.empty()) ++no_hits[q.kind];
      if (a.ok && !a.suggestion.empty()) ++suggested[q.kind];
    }
  }
  std::printf(
      "search queries, %zu mixed (words, two and three words, phrases, prefixes, misspellings, "
      "Chinese), limit 20, one kept-alive connection: warm p50 %.2f ms, p99 %.2f ms; first run "
      "p50 %.2f ms, p99 %.2f ms (target p50 <= 3 ms, p99 <= 20 ms)\n",
      queries.size(), percentile(warm, 0.5), percentile(warm, 0.99), percentile(first, 0.5),
      percentile(first, 0.99));
  std::printf("  warm p50 / max by kind:");
  for (const auto& [kind, ms] : by_kind) {
    std::printf(" %s (%zu) %.1f / %.1f ms;", kind.c_str(), ms.size(), percentile(ms, 0.5),
                percentile(ms, 1.0));
  }
  std::printf("\n  the same with limit 1: p50 %.2f ms, p99 %.2f ms\n", percentile(single, 0.5),
              percentile(single, 0.99));
  std::printf("  without hits:");
  for (const auto& [kind, n] : no_hits) std::printf(" %s %zu;", kind.c_str(), n);
  std::printf(" with a spelling suggestion:");
  for (const auto& [kind, n] : suggested) std::printf(" %s %zu;", kind.c_str(), n);
  std::printf("\n");
  if (failed != 0) std::printf("  %zu queries were not answered\n", failed);

  const long rss = statusKiB(pid, "VmRSS:"), hwm = statusKiB(pid, "VmHWM:");
  std::printf(
      "search server memory: RSS %.1f MB on an empty library, %.1f MB when the port opened, "
      "%.1f MB when indexing ended, %.1f MB after %zu queries (peak %.1f MB); growth %+.1f MB "
      "(target <= 100 MB)\n",
      mb(empty_rss), mb(open_rss), mb(indexed_rss), mb(rss), 3 * queries.size(), mb(hwm),
      mb(rss - empty_rss));

  // Recall of single words: every document a plain scan finds the word in.
  std::vector<std::string> lowered;
  std::unordered_map<std::string, size_t> df;
  lowered.reserve(docs.size());
  for (const auto& d : docs) {
    lowered.push_back(lower(d.source));
    for (const auto& w : wordsOf(lowered.back())) ++df[w];
  }
  std::vector<RecallWord> words;
  std::set<std::string> chosen;
  // Words of the vocabulary whose document counts come closest to these.
  for (size_t target : {1, 2, 3, 5, 8, 13, 20, 35, 60, 100, 170, 300, 500, 900, 1500, 2500}) {
    const std::string* best = nullptr;
    size_t best_gap = SIZE_MAX;
    for (const auto& w : en.Words()) {
      const auto it = df.find(w);
      if (it == df.end() || chosen.contains(w)) continue;
      const size_t gap = it->second > target ? it->second - target : target - it->second;
      if (gap < best_gap) {
        best_gap = gap;
        best = &w;
      }
    }
    if (best != nullptr) {
      chosen.insert(*best);
      words.push_back({*best, "", false});
    }
  }
  for (const char* w : {"token", "firewall", "deserialization", "honeypot", "kerberos"}) {
    if (chosen.insert(w).second) words.push_back({w, "", false});
  }
  for (const auto& p : kPlanted)
    words.push_back({std::string(p.word), std::string(p.where), false});
  for (const char* w : {"安全", "防火墙", "跨站脚本", "勒索软件", "吞吐量", "基准测试"}) {
    words.push_back({w, "", true});
  }

  std::printf(
      "search recall of %zu single words against a plain scan of the sources (whole words, case "
      "aside; Chinese as substrings); \"as text\": not only in link destinations or raw HTML, "
      "which the reader does not see either (target: every document found)\n",
      words.size());
  std::printf("  %s %10s %8s %8s %9s\n", padded("word", 42).c_str(), "documents", "as text",
              "found", "sections");
  RecallResult all;
  std::vector<std::pair<const RecallWord*, size_t>> misses;  // word, document
  for (const auto& w : words) {
    const RecallResult r = recall(*conn, w, docs, lowered);
    all.containing += r.containing;
    all.as_text += r.as_text;
    all.found += r.found;
    all.found_as_text += r.found_as_text;
    std::printf("  %s %10zu %8zu %8zu %9zu%s\n", padded(w.word + " " + w.note, 42).c_str(),
                r.containing, r.as_text, r.found, r.sections,
                r.complete ? "" : "  (not every page answered)");
    for (size_t m : r.missed) misses.emplace_back(&w, m);
  }
  std::printf(
      "  found %zu of %zu documents that contain the words, %zu of the %zu where they stand as "
      "text; %zu missed\n",
      all.found, all.containing, all.found_as_text, all.as_text, all.containing - all.found);
  // Each miss by the places its word stands in, the first few with their lines.
  std::map<std::string, size_t> causes;
  size_t shown = 0;
  for (const auto& [w, i] : misses) {
    std::string places;
    const auto at = occurrences(*w, docs[i], lowered[i]);
    for (size_t p : at) {
      const std::string place = placeOf(docs[i].source, p);
      if (places.find(place) == std::string::npos) places += (places.empty() ? "" : ", ") + place;
    }
    ++causes[places];
    if (shown++ < 8) {
      std::printf("  missed %s in %s (only in %s):\n    %s\n", w->word.c_str(),
                  docs[i].Key().c_str(), places.c_str(), excerptAt(docs[i].source, at[0]).c_str());
    }
  }
  for (const auto& [places, n] : causes) {
    std::printf("  misses where the word stands only in %s: %zu\n", places.c_str(), n);
  }

  marrow::bench::StopServer(pid);
  const uint64_t index_bytes = diskBytes(work + "/var/search");
  std::printf("search index size: %.1f MB on disk for %.1f MB of Markdown; ratio %.2f\n",
              static_cast<double>(index_bytes) / 1e6, static_cast<double>(md_bytes) / 1e6,
              static_cast<double>(index_bytes) / static_cast<double>(md_bytes));
  return 0;
}
