/*
 * Gets the HTML card of a tweet over HTTP and remembers it in memory. A fetch takes the function
 * table of the loaded libcurl, builds the request, collects the answer in a capped string and
 * takes the markup out of its JSON. Successful cards go into one cache shared by the whole
 * process, under a key of theme and tweet address. Lookups read that cache and never start a
 * request, while a fetch does not consult it first.
 */
#include "service/markdown/tweet.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "serverkit/utils/lru_cache.h"

namespace marrow::service::markdown {
namespace {

// A card is a few kilobytes; anything far beyond that is not an oEmbed answer and is
// not worth holding in memory.
constexpr std::size_t kMaxBody = std::size_t{4} << 20;

// libcurl, with the libraries it pulls in, is loaded on the first tweet fetch rather
// than at start-up: linked in, it doubles the time the server takes to start, and most
// uploads never fetch a tweet.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  // Variadic, so the compiler converts nothing to the type an option expects: numbers must be
  // passed as long, hence 1L and the cast of the deadline.
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* curl);
  void (*easy_cleanup)(CURL* curl);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

template <typename Fn>
bool resolve(void* library, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(library, name));
  return fn != nullptr;
}

// The loaded library, initialised once; null when it cannot be loaded.
const CurlApi* curlApi() {
  // Concurrent first callers wait for one initialisation. A failure is remembered as well: once
  // null, the result stays null until the process restarts.
  static const CurlApi* const api = []() -> const CurlApi* {
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static CurlApi loaded{};
    // The chain stops at the first missing symbol, so global_init, called last, runs only when the
    // whole table is filled.
    if (!resolve(library, "curl_global_init", loaded.global_init) ||
        !resolve(library, "curl_easy_init", loaded.easy_init) ||
        !resolve(library, "curl_easy_setopt", loaded.easy_setopt) ||
        !resolve(library, "curl_easy_perform", loaded.easy_perform) ||
        !resolve(library, "curl_easy_cleanup", loaded.easy_cleanup) ||
        !resolve(library, "curl_easy_strerror", loaded.easy_strerror) ||
        !resolve(library, "curl_slist_append", loaded.slist_append) ||
        !resolve(library, "curl_slist_free_all", loaded.slist_free_all) ||
        loaded.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      return nullptr;
    }
    return &loaded;
  }();
  return api;
}

// The deleters carry the table because libcurl's functions can be reached only through it.
struct CurlDeleter {
  const CurlApi* api;
  void operator()(CURL* curl) const { api->easy_cleanup(curl); }
};
struct SlistDeleter {
  const CurlApi* api;
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// The signature must be the one libcurl expects of a write callback, since easy_setopt cannot
// check it. With 4,194,000 bytes held, a piece of 1,000 would pass the limit of 4,194,304 and is
// refused whole; a body of exactly the limit is accepted.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  std::size_t n = size * count;
  if (body->size() + n > kMaxBody) return 0;  // makes the transfer fail
  body->append(data, n);
  return n;
}

// Appends each header; a failed allocation leaves the list as far as it got and
// reports false.
bool addHeader(HeaderList& list, const char* header) {
  curl_slist* next = list.get_deleter().api->slist_append(list.get(), header);
  if (next == nullptr) return false;
  (void)list.release();
  // Appending to a non-empty list returns the same head, so the old pointer had to be released
  // first; otherwise reset would free the list it is about to hold.
  list.reset(next);
  return true;
}

serverkit::Result<std::string> cardFromBody(std::string_view body) {
  boost::system::error_code ec;
  // With an error code given, malformed JSON is reported through ec instead of an exception.
  boost::json::value doc = boost::json::parse(body, ec);
  if (ec) return serverkit::Fail("invalid oEmbed answer: " + ec.message());
  const auto* object = doc.if_object();
  if (object == nullptr) return serverkit::Fail("invalid oEmbed answer: not an object");
  const auto* html = object->if_contains("html");
  if (html == nullptr || !html->is_string() || html->get_string().empty()) {
    return serverkit::Fail("oEmbed answer has no html");
  }
  return std::string(html->get_string());
}

serverkit::utils::LruCache<std::string, std::string>& cards() {
  static serverkit::utils::LruCache<std::string, std::string> cache(1 << 20);
  return cache;
}

// The line end keeps the two parts apart: without it, theme "a" with address "bc" and theme "ab"
// with address "c" would share a key.
std::string cardKey(std::string_view tweet_url, std::string_view theme) {
  std::string key(theme);
  key += '\n';
  key += tweet_url;
  return key;
}

serverkit::Result<std::string> fetchCard(std::string_view tweet_url, std::string_view theme,
                                         const ConverterOptions& options) {
  const CurlApi* api = curlApi();
  if (api == nullptr) return serverkit::Fail("failed to load the HTTP client library libcurl");
  CurlHandle curl(api->easy_init(), CurlDeleter{api});
  if (!curl) return serverkit::Fail("failed to create HTTP client");

  // The "?" is added here, so the configured address is expected to have no query of its own.
  std::string address = options.oembed_url;
  address += "?url=";
  address += tweet_url;
  address += "&theme=";
  address += theme;

  HeaderList headers(nullptr, SlistDeleter{api});
  for (const char* header :
       {"Access-Control-Allow-Origin: *", "Access-Control-Allow-Methods: GET",
        "Access-Control-Allow-Headers: Content-Type", "Content-Type: application/json"}) {
    if (!addHeader(headers, header)) return serverkit::Fail("failed to build tweet request");
  }

  // libcurl keeps pointers to the body, the header list and the error buffer, not copies, so all
  // three must live until easy_perform has returned.
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  // NOSIGNAL: the deadline must not be enforced with SIGALRM on a server with many
  // threads.
  if (api->easy_setopt(h, CURLOPT_URL, address.c_str()) != CURLE_OK ||
      api->easy_setopt(h, CURLOPT_HTTPGET, 1L) != CURLE_OK ||
      api->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) != CURLE_OK ||
      api->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.tweet_deadline.count())) !=
          CURLE_OK ||
      api->easy_setopt(h, CURLOPT_NOSIGNAL, 1L) != CURLE_OK ||
      api->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK ||
      api->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK ||
      api->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      api->easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody) != CURLE_OK ||
      api->easy_setopt(h, CURLOPT_WRITEDATA, &body) != CURLE_OK ||
      api->easy_setopt(h, CURLOPT_ERRORBUFFER, error_text) != CURLE_OK) {
    return serverkit::Fail("failed to build tweet request");
  }

  CURLcode rc = api->easy_perform(h);
  if (rc != CURLE_OK) {
    // The buffer starts out empty, so a first byte other than zero means libcurl wrote a detailed
    // message; otherwise the general text for the code is used.
    std::string text = error_text[0] != '\0' ? error_text : api->easy_strerror(rc);
    return serverkit::Fail("failed to fetch tweet card: " + text);
  }
  return cardFromBody(body);
}

}  // namespace

serverkit::Result<std::string> FetchTweetCard(std::string_view tweet_url, std::string_view theme,
                                              const ConverterOptions& options) {
  auto card = fetchCard(tweet_url, theme, options);
  if (card) {
    // Only successes are stored, so a failed fetch is never served from memory. The size passed
    // counts the card without its key.
    cards().Put(cardKey(tweet_url, theme), std::make_shared<const std::string>(*card),
                card->size());
  }
  return card;
}

// The shared pointer keeps the card alive for its holder even if the cache drops it meanwhile.
std::shared_ptr<const std::string> CachedTweetCard(std::string_view tweet_url,
                                                   std::string_view theme) {
  return cards().Get(cardKey(tweet_url, theme));
}

}  // namespace marrow::service::markdown
