#pragma once

#include <cstdint>
#include <string>

namespace marrow::model {

// 0 for an ordinary user, 1 for the administrator.
using UserRole = int64_t;
inline constexpr UserRole kRoleOrdinary = 0;
inline constexpr UserRole kRoleAdmin = 1;

// The profile the front-end shows. Empty members (empty text, 0) are left out of the
// JSON.
struct CurrentUser {
  std::string Name;
  std::string Avatar;
  std::string Userid;
  std::string Email;
  std::string Signature;
  std::string Title;
  std::string Group;
  int64_t NotifyCount = 0;
  int64_t UnreadCount = 0;
  std::string Country;
  std::string Access;
  std::string Address;
  std::string Phone;
  UserRole Role = kRoleOrdinary;

  // Members in field order, non-ASCII text as UTF-8.
  std::string ToJson() const;
};

// The fixed avatar of both profiles: an absolute https URL of a PNG image, on a
// domain reserved for examples, so the profile points at nobody's server. The
// front-end shows initials when it cannot load it.
inline constexpr const char* kAvatarUrl = "https://example.com/marrow-kb/avatar.png";

CurrentUser FakeAdmin();
// FakeAdmin with Role 0; nothing else differs ("access" stays "admin").
CurrentUser FakeOrdinary();

}  // namespace marrow::model
