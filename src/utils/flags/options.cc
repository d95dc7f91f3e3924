#include "utils/flags/options.h"

#include <fmt/format.h>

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

}  // namespace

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

Option AdminPasswordOption() {
  return {.name = "admin.password",
          .env = "ADMIN_PASSWORD",
          .default_value = std::string(),
          .required = true,
          .usage = "Admin password, a string which at least 8 chars",
          .check = storePassword};
}

}  // namespace marrow::utils::flags
