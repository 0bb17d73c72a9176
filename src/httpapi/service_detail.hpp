// Internal helpers of the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velk::httpapi::detail {

// Host and port of "host:port" or "[v6]:port"; std::nullopt when the text does not split.
std::optional<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// The Content-Type of a web file by its name's extension.
std::string ContentType(std::string_view name);

}  // namespace velk::httpapi::detail

#include <vector>

#include "base/error.hpp"
#include "base/json_read.hpp"

namespace velk::httpapi::detail {

// The members of the first JSON value of a request body, which must be an object; whatever
// follows that value is ignored. Errors carry the decoder's message ("unexpected end of the
// body", "...: not a JSON object").
[[nodiscard]] base::Result<std::vector<base::RawMember>> DecodeObject(std::string_view body);

// The member of that name: exact match first, else the first case-insensitive match.
const base::RawMember* FindRaw(const std::vector<base::RawMember>& members, std::string_view name);

// The text of a string member; "" when absent or null. Error: "member %q is not a string".
[[nodiscard]] base::Result<std::string> StringMember(const std::vector<base::RawMember>& members,
                                                     std::string_view name);

}  // namespace velk::httpapi::detail
