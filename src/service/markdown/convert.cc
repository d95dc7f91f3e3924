#include "service/markdown/convert.h"

#include <new>
#include <stdexcept>

#include "service/markdown/embeds.h"
#include "service/markdown/parse.h"
#include "service/markdown/render.h"

namespace marrow::service::markdown {

serverkit::Result<std::string> ConvertMarkdown(std::string_view source,
                                               const ConverterOptions& options,
                                               std::vector<Section>* sections) {
  ParsedMarkdown parsed = ParseMarkdown(source);
  ArenaScope scope(parsed.arena.get());
  // Taken before the embeds rework the tree, so they are the tree SplitSections reads.
  // (An embed keeps an image's description as text nodes and adds only custom nodes,
  // which sections pass over: taken after, they would be the same today.)
  if (sections != nullptr) *sections = SectionsOf(parsed.document.get());
  ApplyEmbeds(parsed.document.get(), options);
  std::string html;
  try {
    // Ids, anchors and embeds make the output larger than the source; reserving twice
    // its size saves the copy of a regrowth, and pages never written cost nothing.
    html.reserve(source.size() * 2);
    RenderHtml(parsed.document.get(), html);
  } catch (const std::bad_alloc&) {
    return serverkit::Fail("failed to write html: out of memory");
  } catch (const std::length_error&) {
    return serverkit::Fail("failed to write html: output too large");
  }
  return html;
}

}  // namespace marrow::service::markdown
