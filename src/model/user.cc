/*
 * Writes a user profile as one JSON object and builds the two fixed profiles, the ordinary one
 * starting as a copy of the administrator's.
 */
#include "model/user.h"

#include "serverkit/json/writer.h"

namespace marrow::model {

std::string CurrentUser::ToJson() const {
  std::string out;
  serverkit::json::Writer w(out);
  w.BeginObject();
  // The key is written only together with its value, so a skipped member leaves no key behind.
  auto text = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.Key(key).String(value);
  };
  auto number = [&w](std::string_view key, int64_t value) {
    if (value != 0) w.Key(key).Int(value);
  };
  text("name", Name);
  text("avatar", Avatar);
  text("userid", Userid);
  text("email", Email);
  text("signature", Signature);
  text("title", Title);
  text("group", Group);
  number("notify_count", NotifyCount);
  number("unread_count", UnreadCount);
  text("country", Country);
  text("access", Access);
  text("address", Address);
  text("phone", Phone);
  number("role", Role);
  w.EndObject();
  return out;
}

CurrentUser FakeAdmin() {
  CurrentUser u;
  u.Name = "Orin Vale";
  u.Avatar = kAvatarUrl;
  u.Userid = "00000001";
  u.Signature = "海纳百川，有容乃大";
  u.NotifyCount = 12;
  u.UnreadCount = 11;
  u.Country = "China";
  u.Access = "admin";
  u.Phone = "0752-268888888";
  u.Role = kRoleAdmin;
  return u;
}

CurrentUser FakeOrdinary() {
  CurrentUser u = FakeAdmin();
  // kRoleOrdinary is 0, which ToJson skips, so this profile has no "role" key, while the
  // administrator's carries "role":1.
  u.Role = kRoleOrdinary;
  return u;
}

}  // namespace marrow::model
