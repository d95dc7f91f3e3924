#include "serverkit/http/protocol/multipart_parser.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "serverkit/http/protocol/header_params.h"
#include "serverkit/http/protocol/urlencoded.h"
#include "serverkit/utils/strings.h"

namespace serverkit::http {

namespace {

// Writes to a temporary file are gathered up to this size, so a body that arrives
// in small pieces does not cost a system call per piece.
constexpr size_t kSpillBufferBytes = size_t{64} * 1024;

// The part headers the parser reads; names compare without regard to case.
constexpr std::string_view kContentDisposition = "Content-Disposition";
constexpr std::string_view kContentType = "Content-Type";

Error malformedBoundaryLine() { return Error("multipart: malformed boundary line"); }

// The value of an RFC 8187 ext-value (charset'language'percent-encoded) as UTF-8, or
// nullopt when it is malformed or in a charset other than UTF-8 and ISO-8859-1.
std::optional<std::string> decodeExtValue(std::string_view v) {
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  const std::string_view charset = v.substr(0, q1);
  auto bytes = PercentDecode(v.substr(q2 + 1), false);
  if (!bytes) return std::nullopt;
  if (utils::EqualsFoldAscii(charset, "UTF-8")) return bytes;
  if (!utils::EqualsFoldAscii(charset, "ISO-8859-1")) return std::nullopt;
  std::string utf8;
  for (char c : *bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      utf8.push_back(c);
    } else {
      utf8.push_back(static_cast<char>(0xC0 | (u >> 6)));
      utf8.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return utf8;
}

const std::string* findHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (utils::EqualsFoldAscii(k, name)) return &v;
  }
  return nullptr;
}

// Appends like std::string::append, but grows the capacity no further than limit, so
// a value allowed up to the limit never holds twice that in spare room.
void appendWithin(std::string& s, std::string_view bytes, uint64_t limit) {
  const size_t need = s.size() + bytes.size();
  if (need > s.capacity()) {
    s.reserve(static_cast<size_t>(std::min<uint64_t>(limit, std::max(need, 2 * s.capacity()))));
  }
  s.append(bytes);
}

}  // namespace

MultipartStreamParser::MultipartStreamParser(std::string_view boundary, MultipartLimits limits)
    : limits_(std::move(limits)) {
  if (limits_.temp_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    limits_.temp_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  dash_.append("--").append(boundary);
  // The delimiter search relies on the delimiter's first character (CR or LF)
  // appearing nowhere else in it: a failed partial match then never hides the start
  // of another, so the search never steps back and stays linear.
  if (boundary.empty() || boundary.find_first_of("\r\n") != std::string_view::npos) {
    Failed(Error("multipart: invalid boundary"));
  }
}

MultipartStreamParser::~MultipartStreamParser() = default;

Error MultipartStreamParser::Failed(Error err) {
  state_ = State::kFailed;
  error_ = err;
  spill_.Remove();
  form_ = MultipartForm();
  std::string().swap(line_);
  std::string().swap(text_value_);
  std::string().swap(spill_buffer_);
  file_ = FormFile();
  headers_.clear();
  return err;
}

Status MultipartStreamParser::Write(std::string_view chunk) {
  if (state_ == State::kFailed) return Fail(error_);
  if (state_ == State::kFinished) return Fail("multipart: write after the end of the body");
  if (auto st = Run(chunk); !st) return Fail(Failed(std::move(st.error())));
  return {};
}

Result<MultipartForm> MultipartStreamParser::Finish() {
  switch (state_) {
    case State::kFailed:
      return Fail(error_);
    case State::kFinished:
      return Fail("multipart: the body has already ended");
    case State::kEpilogue:
      state_ = State::kFinished;
      return std::move(form_);
    case State::kPreLine:
    case State::kPreSkip:
    case State::kPreAfter:
    case State::kPreDash:
    case State::kPrePad:
    case State::kPreCR:
      return Fail(Failed(Error("multipart: no boundary found in body")));
    case State::kHeaders:
      return Fail(Failed(Error("multipart: body ends inside part headers")));
    default:
      return Fail(Failed(Error("multipart: body ends before the closing boundary")));
  }
}

Status MultipartStreamParser::Run(std::string_view data) {
  size_t i = 0;
  while (i < data.size()) {
    const char c = data[i];
    switch (state_) {
      // The preamble is read line by line: a line that starts with "--boundary" and
      // goes on with "--", or with blanks and a line break, is the first delimiter;
      // any other line is skipped.
      case State::kPreLine:
        if (c != dash_[matched_]) {
          state_ = State::kPreSkip;
          break;
        }
        ++i;
        if (++matched_ == dash_.size()) state_ = State::kPreAfter;
        break;
      case State::kPreSkip: {
        const void* nl = std::memchr(data.data() + i, '\n', data.size() - i);
        if (nl == nullptr) return {};
        i = static_cast<size_t>(static_cast<const char*>(nl) - data.data()) + 1;
        matched_ = 0;
        state_ = State::kPreLine;
        break;
      }
      case State::kPreAfter:
      case State::kPrePad:
        if (state_ == State::kPreAfter && c == '-') {
          ++i;
          state_ = State::kPreDash;
        } else if (utils::IsBlank(c)) {
          ++i;
          state_ = State::kPrePad;
        } else if (c == '\r') {
          ++i;
          state_ = State::kPreCR;
        } else if (c == '\n') {
          ++i;
          delimiter_ = "\n" + dash_;
          if (auto st = StartPart(); !st) return st;
        } else {
          state_ = State::kPreSkip;
        }
        break;
      case State::kPreDash:
        if (c == '-') {
          ++i;
          state_ = State::kEpilogue;  // a form without parts
        } else {
          state_ = State::kPreSkip;
        }
        break;
      case State::kPreCR:
        if (c == '\n') {
          ++i;
          delimiter_ = "\r\n" + dash_;
          if (auto st = StartPart(); !st) return st;
        } else {
          state_ = State::kPreSkip;
        }
        break;

      case State::kHeaders: {
        const void* nl = std::memchr(data.data() + i, '\n', data.size() - i);
        const size_t end = nl == nullptr
                               ? data.size()
                               : static_cast<size_t>(static_cast<const char*>(nl) - data.data());
        const size_t take = end - i + (nl == nullptr ? 0 : 1);
        // Checked before the line ends too: an endless header line must not grow.
        if (header_bytes_ + take > limits_.max_part_header_bytes) {
          return Fail("multipart: part headers exceed " +
                      std::to_string(limits_.max_part_header_bytes) + " bytes");
        }
        header_bytes_ += take;
        line_.append(data.substr(i, end - i));
        i += take;
        if (nl == nullptr) return {};
        std::string_view line = line_;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
          StartContent();
        } else if (auto st = HeaderLine(line); !st) {
          return st;
        }
        line_.clear();
        break;
      }

      case State::kBody: {
        if (matched_ > 0) {
          // A delimiter began at the end of the previous chunk.
          while (i < data.size() && matched_ < delimiter_.size() &&
                 data[i] == delimiter_[matched_]) {
            ++i;
            ++matched_;
          }
          if (matched_ == delimiter_.size()) {
            matched_ = 0;
            state_ = State::kDelimAfter;
          } else if (i < data.size()) {
            // It was content after all. Its bytes hold no other delimiter start, so
            // the search goes on at the byte that broke the match.
            const size_t held = std::exchange(matched_, 0);
            if (auto st = Emit(std::string_view(delimiter_).substr(0, held)); !st) return st;
          }
          break;
        }
        // With no repeat of its first character in the delimiter, this search
        // examines each byte a bounded number of times whatever the content.
        const std::string_view rest = data.substr(i);
        const size_t d = rest.find(delimiter_);
        if (d != std::string_view::npos) {
          if (auto st = Emit(rest.substr(0, d)); !st) return st;
          i += d + delimiter_.size();
          state_ = State::kDelimAfter;
          break;
        }
        // Hold back a tail that may be the start of a delimiter. Only the last CR or LF
        // can begin one: a delimiter's start never holds a second copy of it.
        const size_t from =
            rest.size() >= delimiter_.size() ? rest.size() - delimiter_.size() + 1 : 0;
        const std::string_view tail = rest.substr(from);
        const size_t q = tail.rfind(delimiter_[0]);
        if (q != std::string_view::npos &&
            std::string_view(delimiter_).starts_with(tail.substr(q))) {
          matched_ = tail.size() - q;
        }
        if (auto st = Emit(rest.substr(0, rest.size() - matched_)); !st) return st;
        return {};
      }

      // After a delimiter: "--" closes the form; blanks and the line break start the
      // next part; anything else makes the delimiter part of the content.
      case State::kDelimAfter:
        if (c == '-') {
          ++i;
          state_ = State::kDelimDash;
        } else if (utils::IsBlank(c) || c == '\r' || c == '\n') {
          state_ = State::kDelimPad;
        } else {
          state_ = State::kBody;
          if (auto st = Emit(delimiter_); !st) return st;
        }
        break;
      case State::kDelimDash:
        if (c == '-') {
          ++i;
          if (auto st = EndPart(); !st) return st;
          state_ = State::kEpilogue;
        } else {
          state_ = State::kBody;
          if (auto st = Emit(delimiter_); !st) return st;
          if (auto st = Emit("-"); !st) return st;
        }
        break;
      case State::kDelimPad:
        if (utils::IsBlank(c)) {
          ++i;
        } else if (c == delimiter_[0]) {
          ++i;
          if (c == '\r') {
            state_ = State::kDelimCR;
          } else {
            if (auto st = EndPart(); !st) return st;
            if (auto st = StartPart(); !st) return st;
          }
        } else {
          return Fail(malformedBoundaryLine());
        }
        break;
      case State::kDelimCR:
        if (c != '\n') return Fail(malformedBoundaryLine());
        ++i;
        if (auto st = EndPart(); !st) return st;
        if (auto st = StartPart(); !st) return st;
        break;

      case State::kEpilogue:
        return {};
      case State::kFinished:
      case State::kFailed:
        return Fail("multipart: parser misuse");  // Write returns before this
    }
  }
  return {};
}

Status MultipartStreamParser::StartPart() {
  if (++parts_ > limits_.max_parts) {
    return Fail("multipart: more than " + std::to_string(limits_.max_parts) + " parts");
  }
  state_ = State::kHeaders;
  header_bytes_ = 0;
  headers_.clear();
  line_.clear();
  return {};
}

// Lines starting with a blank continue the previous header (obsolete folding).
Status MultipartStreamParser::HeaderLine(std::string_view line) {
  if (utils::IsBlank(line.front())) {
    if (headers_.empty()) return Fail("multipart: malformed part header line");
    headers_.back().second.append(" ").append(utils::TrimBlanks(line));
    return {};
  }
  // Header names are tokens; ":" is itself special, so the name ends at the colon.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsHeaderToken(line.substr(0, colon))) {
    return Fail("multipart: malformed part header line");
  }
  headers_.emplace_back(line.substr(0, colon), utils::TrimBlanks(line.substr(colon + 1)));
  return {};
}

void MultipartStreamParser::StartContent() {
  state_ = State::kBody;
  matched_ = 0;
  kind_ = PartKind::kSkip;

  const std::string* disposition = findHeader(headers_, kContentDisposition);
  if (disposition == nullptr) return;
  const std::string_view value = *disposition;
  const size_t semi = value.find(';');
  if (semi == std::string_view::npos) return;
  if (!utils::EqualsFoldAscii(utils::TrimBlanks(value.substr(0, semi)), "form-data")) return;
  const auto params = ParseHeaderParams(value.substr(semi + 1));
  if (!params) return;
  const std::string* name = FindHeaderParam(*params, "name");
  if (name == nullptr || name->empty()) return;

  const std::string* filename = FindHeaderParam(*params, "filename");
  const std::string* ext_filename = FindHeaderParam(*params, "filename*");
  // An empty file input arrives as filename="" with no content; it counts as an
  // empty text value, not as a file.
  if ((filename == nullptr || filename->empty()) &&
      (ext_filename == nullptr || ext_filename->empty())) {
    kind_ = PartKind::kText;
    text_name_ = *name;
    text_value_.clear();
    return;
  }
  if (!limits_.keep_files) return;
  kind_ = PartKind::kFile;
  file_ = FormFile();
  file_.field = *name;
  std::optional<std::string> decoded;
  if (ext_filename != nullptr) decoded = decodeExtValue(*ext_filename);
  if (decoded && !decoded->empty()) {
    file_.filename = std::move(*decoded);
  } else if (filename != nullptr) {
    file_.filename = *filename;
  }
  if (const std::string* type = findHeader(headers_, kContentType)) file_.content_type = *type;
}

Status MultipartStreamParser::Emit(std::string_view bytes) {
  if (bytes.empty()) return {};
  switch (kind_) {
    case PartKind::kSkip:
      return {};
    case PartKind::kText:
      field_bytes_ += bytes.size();
      if (field_bytes_ > limits_.max_field_bytes) return Fail("multipart: message too large");
      memory_ += bytes.size();
      appendWithin(text_value_, bytes,
                   limits_.max_field_bytes - field_bytes_ + text_value_.size() + bytes.size());
      return {};
    case PartKind::kFile:
      return EmitFile(bytes);
  }
  return {};
}

Status MultipartStreamParser::EmitFile(std::string_view bytes) {
  file_.size += bytes.size();
  if (!spill_.IsOpen()) {
    if (memory_ + bytes.size() <= limits_.max_memory) {
      appendWithin(file_.data, bytes, limits_.max_memory - memory_ + file_.data.size());
      memory_ += bytes.size();
      return {};
    }
    // The part no longer fits in memory: it moves to a temporary file, with what it
    // had gathered so far.
    if (auto st = spill_.Open(limits_.temp_dir); !st) return Fail(Wrap(st.error(), "multipart"));
    memory_ -= file_.data.size();
    spill_buffer_ = std::exchange(file_.data, {});
    if (spill_buffer_.size() >= kSpillBufferBytes) {
      if (auto st = spill_.WriteAll(spill_buffer_); !st) return Fail(Wrap(st.error(), "multipart"));
      std::string().swap(spill_buffer_);
    }
  }
  if (spill_buffer_.size() + bytes.size() < kSpillBufferBytes) {
    spill_buffer_.append(bytes);
    return {};
  }
  if (!spill_buffer_.empty()) {
    if (auto st = spill_.WriteAll(spill_buffer_); !st) return Fail(Wrap(st.error(), "multipart"));
    spill_buffer_.clear();
  }
  if (auto st = spill_.WriteAll(bytes); !st) return Fail(Wrap(st.error(), "multipart"));
  return {};
}

Status MultipartStreamParser::EndPart() {
  switch (kind_) {
    case PartKind::kSkip:
      return {};
    case PartKind::kText:
      form_.fields_.emplace_back(std::move(text_name_), std::exchange(text_value_, {}));
      return {};
    case PartKind::kFile:
      break;
  }
  if (spill_.IsOpen()) {
    if (!spill_buffer_.empty()) {
      if (auto st = spill_.WriteAll(spill_buffer_); !st) return Fail(Wrap(st.error(), "multipart"));
      std::string().swap(spill_buffer_);
    }
    // Room first, so that the path, once out of spill_, is owned by the form even if
    // an allocation fails afterwards.
    form_.temp_paths_.reserve(form_.temp_paths_.size() + 1);
    auto path = spill_.Close();
    if (!path) return Fail(Wrap(path.error(), "multipart"));
    form_.temp_paths_.push_back(std::move(*path));
    file_.temp_path = form_.temp_paths_.back();
  }
  form_.files_.push_back(std::exchange(file_, FormFile()));
  return {};
}

}  // namespace serverkit::http
