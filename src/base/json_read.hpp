// Reading JSON with Boost.JSON, and the exact bytes of an object's members.
//
// ParseJson accepts exactly one JSON value with optional white space around it (strict: no
// comments, no trailing commas, valid UTF-8). FindMember looks a member up as records read JSON:
// an exact name match wins, otherwise the first case-insensitive match. RawMembers gives an
// object's members in document order with each value's exact bytes, for JSON that must never be
// re-encoded. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"

namespace velk::base {

// Parses one JSON value. The error text is the parser's message, e.g. "syntax error at offset 3".
[[nodiscard]] Result<boost::json::value> ParseJson(std::string_view text);

// Whether the bytes form exactly one JSON value (white space around it allowed).
bool IsValidJson(std::string_view text);

// The member of that name: exact match first, else the first case-insensitive match; nullptr
// when absent.
const boost::json::value* FindMember(const boost::json::object& object, std::string_view name);

struct RawMember {
  std::string name;  // decoded member name
  std::string raw;   // the value's exact bytes
};

// The members of a JSON object text in document order. Errors: "json: not an object" when the
// text is valid JSON but no object, or the parser's message when it is not valid JSON.
[[nodiscard]] Result<std::vector<RawMember>> RawMembers(std::string_view object_text);

// The compact JSON text of a Boost.JSON value, written by the one JSON writer's rules.
std::string ToJson(const boost::json::value& value);

// The name of a value's JSON type: "null", "boolean", "number", "string", "array", "object".
std::string_view JsonTypeName(const boost::json::value& value);

}  // namespace velk::base
