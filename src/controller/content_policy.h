#pragma once

#include <string>
#include <string_view>

#include "serverkit/http/context.h"

// The Content-Security-Policy of what a browser shows from this server: the front-end,
// documents (stored HTML) and the editor's preview. Stored HTML can hold a tweet card
// as it came from its service, so no script in it may run where the administrator's
// token is kept.
namespace marrow::controller {

// The header's name, as every answer below carries it.
inline constexpr std::string_view kContentPolicyHeader = "Content-Security-Policy";

// The front-end's pages and files and documents: scripts only from this site (no
// inline script, no eval), frames only from this site and the players the embeds
// write, no plugins, no <base>, forms only to this site, images from anywhere, styles
// from this site and inline (size hints are style attributes).
const std::string& PagePolicy();

// PagePolicy, which also lets run the one inline script given, by its SHA-256 digest:
// for a fixed page of the server's own.
std::string PagePolicyWithScript(std::string_view script);

// The page third-party markup runs in (tweet cards, chart widgets): always a sandbox
// with an opaque origin, even when opened on its own, so its scripts, inline ones
// included, reach neither the site's storage nor its pages.
const std::string& EmbedFramePolicy();

// Sets PagePolicy on the answer.
void SetPagePolicy(serverkit::http::Context& c);

}  // namespace marrow::controller
