/*
 * Reads JSON request bodies for the routes. DecodeObject checks that a body starts with a JSON
 * object and splits that object into raw members. FindRaw looks a member up by name, and
 * StringMember turns a found member into a string.
 */
#include <boost/json/stream_parser.hpp>

#include "base/format.hpp"
#include "httpapi/service_detail.hpp"

namespace velk::httpapi::detail {

base::Result<std::vector<base::RawMember>> DecodeObject(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && (body[start] == ' ' || body[start] == '\t' || body[start] == '\n' || body[start] == '\r')) {
    ++start;
  }
  // A body that holds only whitespace fails with the same message as an incomplete one, before the
  // parser runs.
  if (start == body.size()) return base::Fail(base::Error("unexpected end of the body"));
  boost::json::stream_parser p;
  boost::system::error_code ec;
  size_t used = p.write_some(body.data() + start, body.size() - start, ec);
  // write_some stops at the end of the first complete value, so an unfinished value such as {"a":
  // leaves the parser not done.
  if (!ec && !p.done()) return base::Fail(base::Error("unexpected end of the body"));
  if (!ec) p.finish(ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  boost::json::value v = p.release();
  if (!v.is_object()) {
    return base::Fail(base::Errorf("cannot read a JSON {} as an object", base::JsonTypeName(v)));
  }
  return base::RawMembers(body.substr(start, used));
}

const base::RawMember* FindRaw(const std::vector<base::RawMember>& members, std::string_view name) {
  for (const auto& m : members) {
    if (m.name == name) return &m;
  }
  // The case-insensitive pass runs only when there is no exact match, so when both "Name" and
  // "name" are present, the exact one wins.
  for (const auto& m : members) {
    if (base::EqualFold(m.name, name)) return &m;
  }
  return nullptr;
}

base::Result<std::string> StringMember(const std::vector<base::RawMember>& members, std::string_view name) {
  const base::RawMember* m = FindRaw(members, name);
  // A missing member and an explicit null both give an empty string, which callers cannot tell
  // apart from "".
  if (m == nullptr || m->raw == "null") return std::string();
  auto v = base::ParseJson(m->raw);
  if (!v || !v->is_string()) return base::Fail(base::Errorf("member {} is not a string", base::Quote(name)));
  return std::string(v->as_string());
}

}  // namespace velk::httpapi::detail
