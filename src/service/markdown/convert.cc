#include "service/markdown/convert.h"

#include <new>
#include <stdexcept>

#include "service/markdown/embeds.h"
#include "service/markdown/parse.h"
#include "service/markdown/render.h"

namespace marrow::service::markdown {

serverkit::Result<std::string> ConvertMarkdown(std::string_view source,
                                               const ConverterOptions& options) {
  ParsedMarkdown parsed = ParseMarkdown(source);
  ApplyEmbeds(parsed.document.get(), options);
  std::string html;
  try {
    html.reserve(source.size() + source.size() / 4);
    RenderHtml(parsed.document.get(), html);
  } catch (const std::bad_alloc&) {
    return serverkit::Fail("failed to write html: out of memory");
  } catch (const std::length_error&) {
    return serverkit::Fail("failed to write html: output too large");
  }
  return html;
}

}  // namespace marrow::service::markdown
