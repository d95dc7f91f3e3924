#pragma once

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace serverkit::json {

// The member a record field with JSON key `key` reads from obj: the member whose key
// is exactly `key`; failing that, a member whose key matches it without regard to
// ASCII letter case, the last of several. nullptr when there is none. Every reader
// that maps JSON objects to records (request binding, ordering files, token claims)
// uses this one rule, so a record reads the same whichever way it arrives.
const boost::json::value* FindMember(const boost::json::object& obj, std::string_view key);

}  // namespace serverkit::json
