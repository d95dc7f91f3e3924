#pragma once

#include <string_view>

namespace marrow::service::markdown {

// Every outside service the embeds know, in one place. Link hosts are compared
// exactly and case-sensitively against the parsed link's host and port, so a port
// or a capital letter makes a link fall through to the captioned or plain image.
struct EmbedHostTable {
  // Links that trigger an embed.
  std::string_view youtube;
  std::string_view youtube_short;
  std::string_view bilibili;
  std::string_view twitter;
  std::string_view twitter_mobile;
  std::string_view x;
  std::string_view tradingview;
  std::string_view tradingview_bare;
  std::string_view quail;
  std::string_view quail_dev;

  // Addresses written into the stored markup.
  std::string_view youtube_player;   // followed by the video id
  std::string_view bilibili_player;  // scheme-relative, followed by the query
  std::string_view tradingview_script;
  std::string_view tradingview_home;
};

inline constexpr EmbedHostTable kEmbedHosts{
    .youtube = "www.youtube.com",
    .youtube_short = "youtu.be",
    .bilibili = "www.bilibili.com",
    .twitter = "twitter.com",
    .twitter_mobile = "mobile.twitter.com",
    .x = "x.com",
    .tradingview = "www.tradingview.com",
    .tradingview_bare = "tradingview.com",
    .quail = "quail.ink",
    .quail_dev = "dev.quail.ink",
    .youtube_player = "https://www.youtube.com/embed/",
    .bilibili_player = "//player.bilibili.com/player.html",
    .tradingview_script = "https://s3.tradingview.com/tv.js",
    .tradingview_home = "https://www.tradingview.com/",
};

}  // namespace marrow::service::markdown
