#include "controller/library.h"

#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controller/answer.h"
#include "controller/content_policy.h"
#include "model/base/codes.h"
#include "model/file_params.h"
#include "serverkit/base_response/response.h"
#include "serverkit/http/binding.h"
#include "serverkit/http/compressed_cache.h"
#include "serverkit/http/file_server.h"
#include "serverkit/http/protocol/conditional.h"
#include "serverkit/http/protocol/content_coding.h"
#include "serverkit/http/protocol/etag.h"
#include "serverkit/log/log.h"
#include "serverkit/utils/quote.h"
#include "service/documents/delete.h"
#include "service/documents/dir.h"
#include "service/documents/order.h"
#include "service/library/doc_validators.h"
#include "service/library/info.h"
#include "service/library/paths.h"
#include "service/library/reads.h"

namespace marrow::controller {

namespace {

namespace br = serverkit::base_response;
namespace codes = model::base;
using serverkit::http::Context;

// Binds the request and confines its directory, and its entry when entry is set. On
// failure the answer is made (10001, not logged) and nullopt comes back.
std::optional<model::FileParams> bindParams(Context& c, bool entry) {
  model::FileParams p;
  const std::array<serverkit::http::BindField, 2> fields = {{
      {"file_name", "FileName", &p.FileName},
      {"full_path", "FullPath", &p.FullPath},
  }};
  if (auto st = serverkit::http::Bind(c.Req(), fields); !st) {
    AnswerError(c, st.error(), &codes::BindDataFailed);
    return std::nullopt;
  }
  auto confined =
      entry ? service::ConfineEntry(p.FullPath, p.FileName) : service::ConfineDir(p.FullPath);
  if (!confined) {
    AnswerError(c, confined.error(), &codes::BindDataFailed);
    return std::nullopt;
  }
  return p;
}

// Opening the file is the status query: a document that is not there (the errors a
// status query gives) answers the envelope; one that is there but cannot be opened
// gets the responder's plain-text error.
// cacheable: with a content entity tag and compressed forms; tagged: the tag alone.
void serveDocument(Context& c, const std::string& path, bool cacheable = false,
                   bool tagged = false) {
  serverkit::http::ServeOptions options;
  options.root = &service::ContentTree();
  options.content_etag = cacheable || tagged;
  options.compress = cacheable;
  options.on_open_failure = [&path](Context& ctx, int err) {
    if (err != ENOENT && err != ENOTDIR && err != ENAMETOOLONG && err != ELOOP) {
      return serverkit::http::AnswerOpenError(ctx, err);
    }
    const serverkit::Error missing = service::DocumentMissing(path, err);
    MKB_LOG_ERROR("{}", missing.Text());
    AnswerError(ctx, missing, &codes::UnknownError);
  };
  serverkit::http::ServeFile(c, path, options);
}

// The overview's answer for one state of the library: the envelope's text around the
// visit count, and the digest of everything else, which begins its entity tag.
struct InfoAnswer {
  std::shared_ptr<const service::OverviewJson> json;
  std::string head;
  std::string tail;
  std::string digest;
};

std::shared_ptr<const InfoAnswer> infoAnswer(
    const std::shared_ptr<const service::OverviewJson>& json) {
  static std::mutex mu;
  static std::shared_ptr<const InfoAnswer> last;
  {
    const std::lock_guard lock(mu);
    if (last && last->json == json) return last;
  }
  auto a = std::make_shared<InfoAnswer>();
  a->json = json;
  // The envelope around a marker that JSON text never holds raw.
  const std::string envelope = br::NewDataResponse(br::SUCCESS, "\x01").ToJson();
  const size_t at = envelope.find('\x01');
  a->head = envelope.substr(0, at) + json->head;
  a->tail = json->tail + envelope.substr(at + 1);
  serverkit::http::ContentDigest digest;
  digest.Update(a->head);
  digest.Update(std::string_view("\0", 1));
  digest.Update(a->tail);
  a->digest = digest.Finish();
  const std::lock_guard lock(mu);
  last = a;
  return a;
}

constexpr size_t kDigestLength = 22;  // of serverkit::http::ContentDigest

// Answers 304 to a plain revalidation (If-None-Match alone, no range) of a document
// whose tag is known and the library unchanged since, without touching the disk.
bool revalidated(Context& c, const std::string& path, uint64_t state) {
  namespace http = serverkit::http;
  const auto& req = c.Req().headers;
  const std::string_view inm = req.Get("If-None-Match");
  if (inm.empty() || req.Has("Range") || req.Has("If-Match") || req.Has("If-Unmodified-Since")) {
    return false;
  }
  const auto known = service::KnownValidators(path, state);
  if (!known) return false;
  const http::Coding coding =
      known->varies ? http::NegotiateCoding(req.Get("Accept-Encoding")) : http::Coding::kIdentity;
  std::string etag = http::StrongEtag(known->digest, http::CodingName(coding));
  if (!http::EtagListMatches(inm, etag, true)) return false;
  auto& headers = c.Res().headers;
  headers.Set("Last-Modified", known->last_modified);
  if (known->varies) headers.Set("Vary", "Accept-Encoding");
  headers.Set("ETag", std::move(etag));
  http::SetRevalidate(headers);
  c.Status(304);
  return true;
}

void changeOrder(Context& c, serverkit::Status (*change)(std::string_view, std::string_view)) {
  auto p = bindParams(c, false);
  if (!p) return;
  if (auto st = change(p->FullPath, p->FileName); !st) {
    // A path that a link leads out of the library is refused like any other outside it.
    const br::RetCode* code = st.error().Code();
    return AnswerError(c, st.error(), code != nullptr ? code : &codes::ChangeFileOrderFailed);
  }
  AnswerSuccess(c);
}

}  // namespace

void Info(Context& c) {
  namespace http = serverkit::http;
  auto overview = service::Overview();
  if (!overview) return AnswerError(c, overview.error(), &codes::UnknownError);
  const auto answer = infoAnswer(*overview);
  const uint64_t pv = service::VisitCount() + answer->json->pv_extra;
  // The visit count and what follows it are sent as they are, after the rest, which is
  // compressed once per state of the library.
  const std::string tail = std::to_string(pv) + answer->tail;
  auto& headers = c.Res().headers;
  http::Coding coding = http::Coding::kIdentity;
  if (answer->head.size() + tail.size() >= http::kMinCompressSize) {
    headers.Set("Vary", "Accept-Encoding");
    coding = http::NegotiateCoding(c.Req().headers.Get("Accept-Encoding"));
  }
  const std::string etag =
      http::StrongEtag(answer->digest + "." + std::to_string(pv), http::CodingName(coding));
  headers.Set("ETag", etag);
  http::SetRevalidate(headers);
  if (http::CheckPreconditions(c.Req().method, c.Req().headers, 0, etag) ==
      http::Precondition::kNotModified) {
    c.Status(304);
    return;
  }
  if (coding != http::Coding::kIdentity) {
    if (auto prefix = http::CompressedPrefix(answer->digest, coding, answer->head)) {
      headers.Set("Content-Encoding", std::string(http::CodingName(coding)));
      return AnswerMade(c, (*prefix)->Finish(tail));
    }
    // Without memory to compress in, the answer goes out as it is.
    headers.Set("ETag", http::StrongEtag(answer->digest + "." + std::to_string(pv)));
  }
  std::string body;
  body.reserve(answer->head.size() + tail.size());
  body.append(answer->head).append(tail);
  AnswerMade(c, std::move(body));
}

void MdHtml(Context& c) {
  SetPagePolicy(c);
  auto p = bindParams(c, true);
  if (!p) return;
  serveDocument(c, service::MdHtml(p->FullPath, p->FileName));
}

void DocHtml(Context& c) {
  // Opened in a browser, stored HTML runs none of the script it may hold.
  SetPagePolicy(c);
  std::string_view rest = c.Param("filepath");
  if (rest.starts_with('/')) rest.remove_prefix(1);
  // An encoded "/" would make one name of what the path shows as two.
  const std::string_view target = c.Req().target;
  const std::string_view raw_path = target.substr(0, target.find('?'));
  if (raw_path.find("%2F") != std::string_view::npos ||
      raw_path.find("%2f") != std::string_view::npos) {
    return AnswerError(c,
                       serverkit::Error("document path " + serverkit::utils::Quote(rest) +
                                        " holds an encoded \"/\""),
                       &codes::BindDataFailed);
  }
  // Hidden entries are never listed, so they have no address either.
  if (rest.starts_with('.') || rest.find("/.") != std::string_view::npos) {
    return AnswerError(
        c, serverkit::Error("document path " + serverkit::utils::Quote(rest) + " is hidden"),
        &codes::BindDataFailed);
  }
  const size_t slash = rest.rfind('/');
  const std::string full_path(slash == std::string_view::npos ? "" : rest.substr(0, slash));
  const std::string file_name(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
  // Names ending in ".html" are rendered pages', never a document's, so they have no
  // address either: "x.md.html" would serve "x.md.html.html".
  if (auto named = service::CheckEntryName(file_name); !named) {
    return AnswerError(c, named.error(), &codes::BindDataFailed);
  }
  if (auto confined = service::ConfineEntry(full_path, file_name); !confined) {
    return AnswerError(c, confined.error(), &codes::BindDataFailed);
  }
  const std::string path = service::MdHtml(full_path, file_name);
  const auto state = service::LibraryState();
  if (state && revalidated(c, path, *state)) return;
  serveDocument(c, path, true);
  // What the answer showed, while the library stays as it was.
  const auto& headers = c.Res().headers;
  const std::string_view etag = headers.Get("ETag");
  if (state && etag.size() >= kDigestLength + 2) {
    service::RememberValidators(path, *state,
                                {.digest = std::string(etag.substr(1, kDigestLength)),
                                 .last_modified = std::string(headers.Get("Last-Modified")),
                                 .varies = headers.Has("Vary")});
  }
}

void Download(Context& c) {
  auto p = bindParams(c, true);
  if (!p) return;
  // With its content's entity tag, the version an editor saves against; never
  // compressed, so the tag is the plain content's whatever the client accepts.
  serveDocument(c, service::Download(p->FullPath, p->FileName), false, true);
}

void NewDir(Context& c) {
  auto p = bindParams(c, false);
  if (!p) return;
  if (auto st = service::CreateDir(p->FullPath); !st) {
    return AnswerError(c, st.error(), st.error().Code());
  }
  AnswerSuccess(c);
}

void Delete(Context& c) {
  auto p = bindParams(c, true);
  if (!p) return;
  if (auto st = service::Delete(p->FullPath, p->FileName); !st) {
    MKB_LOG_ERROR("{}", st.error().Text());
    return AnswerError(c, st.error(), st.error().Code());
  }
  AnswerSuccess(c);
}

void OrderIncrease(Context& c) { changeOrder(c, service::OrderIncrease); }

void OrderDecrease(Context& c) { changeOrder(c, service::OrderDecrease); }

}  // namespace marrow::controller
