#pragma once

#include <locale.h>

namespace marrow::service {

// libarchive converts entry names through the locale's character set, which for the
// server's "C" is ASCII: while this lives, the calling thread (and only it) works in
// UTF-8, as the library's names are.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
    if (locale_ != nullptr) previous_ = ::uselocale(locale_);
  }
  ~Utf8ThreadLocale() {
    if (locale_ == nullptr) return;
    ::uselocale(previous_);
    ::freelocale(locale_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t locale_;
  locale_t previous_ = LC_GLOBAL_LOCALE;
};

}  // namespace marrow::service
