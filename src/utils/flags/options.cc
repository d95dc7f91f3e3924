/*
 * Builds the descriptions of command-line options, each tying a flag name to an environment
 * variable, a default and the global setting it fills. read_only and dirDepth name a destination
 * and have no check here; the others supply a check that takes the value, tests it and stores it
 * itself. The credential checks store before they measure, while the size and on/off checks leave
 * their setting alone on failure. Building an option changes no setting: that waits until the
 * checks run.
 */
#include "utils/flags/options.h"

#include <fmt/format.h>

#include "serverkit/flags/size.h"
#include "utils/flags/settings.h"

namespace marrow::utils::flags {

namespace {

using serverkit::Status;
using serverkit::flags::Option;
using serverkit::flags::Value;

constexpr size_t kMinUsernameLen = 5;
constexpr size_t kMinPasswordLen = 8;

// The value is stored even when too short: the run ends on the failure anyway.
Status storeUsername(const Value& v) {
  // std::get fails on a Value that holds another type, so this check fits only options whose value
  // is text.
  AdminUsername = std::get<std::string>(v);
  if (AdminUsername.size() < kMinUsernameLen) {
    return serverkit::Fail(fmt::format(
        "length of admin.username should be at least 5 chars, but got {}.", AdminUsername.size()));
  }
  return {};
}

Status storePassword(const Value& v) {
  AdminPassword = std::get<std::string>(v);
  if (AdminPassword.size() < kMinPasswordLen) {
    return serverkit::Fail(fmt::format(
        "length of admin.password should be at least 8 chars, but got {}.", AdminPassword.size()));
  }
  return {};
}

// A size option: parsed, checked against its least value, stored.
serverkit::flags::Check storeSize(std::string name, uint64_t least, uint64_t* setting) {
  return [name = std::move(name), least, setting](const Value& v) -> Status {
    auto size = serverkit::flags::ParseSize(std::get<std::string>(v));
    if (!size) return serverkit::Fail(fmt::format("flag {}: {}", name, size.error().Text()));
    // The bound is inclusive: with least at 1024, 1024 is stored and 1023 is refused. The message
    // shows the bound formatted and the value as the user wrote it.
    if (*size < least) {
      return serverkit::Fail(fmt::format("flag {} should be at least {}, but got {}.", name,
                                         serverkit::flags::FormatSize(least),
                                         std::get<std::string>(v)));
    }
    *setting = *size;
    return {};
  };
}

}  // namespace

Option UploadLimitOption() {
  return {.name = "upload_limit",
          .env = "UPLOAD_LIMIT",
          .default_value = std::string("256MiB"),
          .usage = "Largest upload request, e.g. 64MiB or 1GiB",
          .check = storeSize("upload_limit", 1024, &UploadLimit)};
}

Option ConvertMemoryOption() {
  return {.name = "convert_memory",
          .env = "CONVERT_MEMORY",
          .default_value = std::string(),
          .usage =
              "Memory that conversions running at once may take, about 16 times "
              "their sources, e.g. 4GiB; half the physical memory when unset",
          .check = storeSize("convert_memory", uint64_t{1} << 20, &ConvertMemory)};
}

Option ReadOnlyOption() {
  return {.name = "read_only",
          .env = "READ_ONLY",
          .default_value = false,
          .usage = "Serve reads only: refuse the admin and auth routes, write nothing",
          .destination = &ReadOnly};
}

Option InfoCacheOption() {
  return {.name = "info_cache",
          .env = "INFO_CACHE",
          .default_value = std::string("on"),
          .usage =
              "Keep the library overview in memory (on), or walk the library for every "
              "request (off)",
          .check = [](const Value& v) -> Status {
            const auto& text = std::get<std::string>(v);
            // The comparison is exact, so "ON" or "true" is refused, and InfoCache then keeps its
            // former value.
            if (text != "on" && text != "off") {
              return serverkit::Fail(
                  fmt::format("flag info_cache should be on or off, but got {}.", text));
            }
            InfoCache = text == "on";
            return {};
          }};
}

Option DirDepthOption() {
  return {.name = "dirDepth",
          .alias = "d",
          .env = "DIR_DEPTH",
          .default_value = uint64_t{10},
          .usage = "Directory max depth, at least 2",
          .destination = &DirDepth};
}

Option AdminUsernameOption() {
  return {.name = "admin.username",
          .env = "ADMIN_USERNAME",
          .default_value = std::string("admin"),
          .usage = "Admin username, a string which at least 5 chars",
          .check = storeUsername};
}

// Unlike the user name, the password has no usable default: it is required, and a run without it
// ends with an error naming the flag.
Option AdminPasswordOption() {
  return {.name = "admin.password",
          .env = "ADMIN_PASSWORD",
          .default_value = std::string(),
          .required = true,
          .usage = "Admin password, a string which at least 8 chars",
          .check = storePassword};
}

}  // namespace marrow::utils::flags
