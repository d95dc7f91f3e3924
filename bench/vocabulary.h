// Vocabularies of realistic frequencies for corpora that are searched: words drawn by
// rank with Zipf's law, so that, as in real text, a few words stand in every document
// and most in a handful. English: function words first, then the library's subject,
// then a long tail of made-up words for the rare ones; Chinese: particles first, then
// the same subject, written without spaces. Each is a lexicon of the corpus writer.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corpus.h"

namespace marrow::bench {

inline constexpr std::string_view kFunctionWords[] = {
    "the",   "of",   "and",   "to",   "a",    "in",   "is",    "that",  "for",   "it",    "as",
    "with",  "on",   "be",    "by",   "this", "are",  "from",  "or",    "an",    "at",    "which",
    "can",   "not",  "when",  "its",  "has",  "have", "was",   "if",    "but",   "all",   "will",
    "each",  "also", "other", "more", "only", "into", "than",  "then",  "they",  "their", "there",
    "these", "one",  "two",   "such", "may",  "must", "any",   "some",  "how",   "what",  "where",
    "who",   "does", "do",    "use",  "used", "new",  "first", "every", "before"};

// The library's subject, also drawn evenly for file names, code and queries.
inline constexpr std::string_view kSubjectText =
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

inline std::vector<std::string_view> SplitWords(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < text.size();) {
    const size_t end = std::min(text.find(' ', i), text.size());
    if (end > i) out.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

inline const std::vector<std::string_view>& SubjectWords() {
  static const std::vector<std::string_view> words = SplitWords(kSubjectText);
  return words;
}

// Common words and phrases of the same subject in Chinese; particles first, as the
// most frequent.
inline constexpr std::string_view kChineseWords[] = {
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
inline constexpr size_t kChineseParticles = 33;

// Ranks drawn with Zipf's law: rank r (from 0) in proportion to 1 / (r + 1)^exponent.
class ZipfRanks {
 public:
  ZipfRanks(size_t ranks, double exponent) {
    double sum = 0;
    cumulative_.reserve(ranks);
    for (size_t r = 0; r < ranks; ++r) {
      sum += 1.0 / std::pow(static_cast<double>(r + 1), exponent);
      cumulative_.push_back(sum);
    }
  }

  size_t Draw(Rng& rng) const {
    const double u = static_cast<double>(rng.Next() >> 11) * 0x1.0p-53 * cumulative_.back();
    const auto r = static_cast<size_t>(std::upper_bound(cumulative_.begin(), cumulative_.end(), u) -
                                       cumulative_.begin());
    return std::min(r, cumulative_.size() - 1);
  }

 private:
  std::vector<double> cumulative_;
};

// English by rank, exponent 1.1.
class Vocabulary final : public Lexicon {
 public:
  // The known words, then `tail` made-up ones that are none of them nor of reserved
  // (words a benchmark puts in places of its own).
  Vocabulary(uint64_t seed, size_t tail, const std::vector<std::string_view>& reserved = {})
      : words_(known(seed, tail, reserved)), ranks_(words_.size(), 1.1) {}

  const std::string& Draw(Rng& rng) const { return words_[ranks_.Draw(rng)]; }
  void AppendWord(Rng& rng, std::string& out) const override { out += Draw(rng); }
  // One of the subject's words, evenly: for names and code.
  static std::string_view Subject(Rng& rng) {
    return SubjectWords()[rng.Below(SubjectWords().size())];
  }

  const std::vector<std::string>& Words() const { return words_; }

 private:
  static std::vector<std::string> known(uint64_t seed, size_t tail,
                                        const std::vector<std::string_view>& reserved) {
    std::vector<std::string> words;
    std::unordered_set<std::string> seen;
    auto add = [&](std::string w) {
      if (seen.insert(w).second) words.push_back(std::move(w));
    };
    for (auto w : kFunctionWords) add(std::string(w));
    for (auto w : SubjectWords()) add(std::string(w));
    for (auto w : reserved) seen.insert(std::string(w));
    static constexpr std::array<std::string_view, 24> kOnsets = {
        "b", "c", "d", "f",  "g",  "k",  "l",  "m",  "n",  "p",  "r",  "s",
        "t", "v", "z", "br", "cl", "dr", "gr", "pl", "st", "tr", "sh", "th"};
    static constexpr std::array<std::string_view, 8> kVowels = {"a", "e",  "i",  "o",
                                                                "u", "ai", "ea", "ou"};
    static constexpr std::array<std::string_view, 9> kCodas = {"",  "n", "r",  "l", "s",
                                                               "m", "x", "nd", "rt"};
    Rng rng(seed);
    while (words.size() < std::size(kFunctionWords) + SubjectWords().size() + tail) {
      std::string w;
      const size_t syllables = 2 + rng.Below(2);
      for (size_t s = 0; s < syllables; ++s) {
        w += rng.Pick(kOnsets);
        w += rng.Pick(kVowels);
        if (rng.Percent(40)) w += rng.Pick(kCodas);
      }
      add(std::move(w));
    }
    return words;
  }

  std::vector<std::string> words_;  // by rank
  ZipfRanks ranks_;
};

// Chinese by rank, exponent 1, written without spaces; now and then one of the
// subject's English words, set apart by spaces, as Chinese technical text has them.
class ChineseVocabulary final : public Lexicon {
 public:
  ChineseVocabulary() : ranks_(std::size(kChineseWords), 1.0) {}

  std::string_view Draw(Rng& rng) const { return kChineseWords[ranks_.Draw(rng)]; }
  void AppendWord(Rng& rng, std::string& out) const override {
    if (rng.Percent(4)) {
      out += ' ';
      out += Vocabulary::Subject(rng);
      out += ' ';
    } else {
      out += Draw(rng);
    }
  }
  std::string_view Space() const override { return ""; }
  // A word past the particles, evenly: for queries.
  static std::string_view Subject(Rng& rng) {
    return kChineseWords[kChineseParticles +
                         rng.Below(std::size(kChineseWords) - kChineseParticles)];
  }

 private:
  ZipfRanks ranks_;
};

}  // namespace marrow::bench
