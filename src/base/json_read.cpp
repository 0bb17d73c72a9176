/*
 * Wraps Boost.JSON parsing in Result and builds helpers on it. They cover member lookup that
 * tolerates case, the exact source bytes of each top-level member, re-serializing a parsed value
 * through JsonWriter, and naming a value's type. RawMembers parses the whole text first, only to
 * prove it is a valid object. It then walks the original bytes with simple skip functions that
 * rely on that validity.
 */
#include "base/json_read.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include "base/format.hpp"
#include "base/json.hpp"

namespace velk::base {

namespace json = boost::json;

Result<json::value> ParseJson(std::string_view text) {
  json::stream_parser p;
  boost::system::error_code ec;
  // The stream parser reports errors through error_code with a message, and finish is called only
  // after a clean write. It catches text that stops before a complete value.
  p.write(text.data(), text.size(), ec);
  if (!ec) p.finish(ec);
  if (ec) return Fail(Error(ec.message()));
  try {
    // Any exception from release is also turned into a failed Result.
    return p.release();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

bool IsValidJson(std::string_view text) {
  // A null storage resource would be cheaper, but validity is all that is asked here and the
  // parse is bounded by the text's size.
  return ParseJson(text).has_value();
}

const json::value* FindMember(const json::object& object, std::string_view name) {
  // The exact key wins. Only on a miss are members scanned in order, so with keys "ID" and "id", a
  // search for "Id" gets "ID".
  if (auto it = object.find(name); it != object.end()) return &it->value();
  for (const auto& member : object) {
    if (EqualFold(member.key(), name)) return &member.value();
  }
  return nullptr;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view t, size_t i) {
  while (i < t.size() && IsSpace(t[i])) ++i;
  return i;
}

size_t SkipString(std::string_view t, size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// Index just past the value starting at t[i]; the text is known to be valid JSON.
size_t SkipValue(std::string_view t, size_t i) {
  if (t[i] == '"') return SkipString(t, i);
  // A container ends where the nesting depth returns to zero. Strings inside are skipped whole, so
  // brackets within them do not count.
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    for (; i < t.size(); ++i) {
      char c = t[i];
      if (c == '"') {
        // Minus one because the loop's ++i then lands just past the closing quote.
        i = SkipString(t, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return t.size();
  }
  while (i < t.size() && !IsSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

}  // namespace

Result<std::vector<RawMember>> RawMembers(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail(Error("json: not an object"));
  std::vector<RawMember> out;
  // The + 1 steps over the '{' that a valid object text has after its leading white space.
  size_t i = SkipSpace(text, 0) + 1;  // past '{'
  while (true) {
    i = SkipSpace(text, i);
    // A closing brace ends the walk, which also covers the empty object {}.
    if (text[i] == '}') break;
    if (text[i] == ',') i = SkipSpace(text, i + 1);
    size_t name_end = SkipString(text, i);
    auto name = json::parse(text.substr(i, name_end - i));
    i = SkipSpace(text, name_end) + 1;  // past ':'
    i = SkipSpace(text, i);
    // The value's exact byte range, from its first byte to just past its end, is kept as raw.
    size_t value_end = SkipValue(text, i);
    out.push_back(RawMember{std::string(name.as_string()), std::string(text.substr(i, value_end - i))});
    i = value_end;
  }
  return out;
}

namespace {

// Maps each Boost.JSON kind to the matching JsonWriter call and recurses into arrays and objects.
// The output therefore follows the writer's escaping and number rules, and only double_ goes
// through FormatJsonNumber.
void Write(JsonWriter& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: w.Null(); break;
    case json::kind::bool_: w.Bool(v.get_bool()); break;
    case json::kind::int64: w.Int(v.get_int64()); break;
    case json::kind::uint64: w.Uint(v.get_uint64()); break;
    case json::kind::double_: w.Double(v.get_double()); break;
    case json::kind::string: w.String(v.get_string()); break;
    case json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) Write(w, e);
      w.EndArray();
      break;
    case json::kind::object:
      w.BeginObject();
      for (const auto& m : v.get_object()) {
        w.Key(m.key());
        Write(w, m.value());
      }
      w.EndObject();
      break;
  }
}

}  // namespace

std::string ToJson(const json::value& value) {
  JsonWriter w;
  Write(w, value);
  return w.Take();
}

std::string_view JsonTypeName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    // All three numeric kinds share the one JSON type name.
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "unknown";
}

}  // namespace velk::base
