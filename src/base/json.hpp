// The one JSON writer, and the text-level helpers for raw JSON.
//
// JsonWriter writes compact JSON; the caller writes record members in their declaration order.
// Strings: `"` and `\` as escapes, \n \r \t short, other control characters as \u00XX, `<` `>`
// `&` as \u003c \u003e \u0026, U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd. Doubles: the
// shortest round-trip form, plain decimal when 1e-6 <= |x| < 1e21, otherwise exponent form
// without leading exponent zeros (1e+21, 1e-7). Raw JSON is embedded compacted (white space
// between tokens removed, every token's text kept).
//
//   base::JsonWriter w;
//   w.BeginObject().Key("id").String("f1").Key("raw").Raw(payload).EndObject();
//   std::string text = w.Take();
//
// A JsonWriter is a plain value used by one thread; the free functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::base {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The member name of the next value inside an object.
  JsonWriter& Key(std::string_view name);
  JsonWriter& String(std::string_view value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // A JSON text, written compacted. The caller guarantees it is one valid JSON value.
  JsonWriter& Raw(std::string_view json);
  // A list of strings, always an array (write Null() for a list that was never filled).
  JsonWriter& Strings(const std::vector<std::string>& values);

  const std::string& View() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();

  std::string out_;
  // One entry per open container: whether it already holds a value.
  std::vector<bool> has_value_;
  bool after_key_ = false;
};

// Appends the JSON string literal of `value` (quotes included) to `out`.
void AppendJsonString(std::string& out, std::string_view value);
// The JSON text of a double (see above). NaN and infinities are not JSON; they give "null".
std::string FormatJsonNumber(double value);
// The JSON text with white space between tokens removed; every token's text kept.
std::string CompactJson(std::string_view json);
// The JSON text indented by two blanks per level, one member or element per line, ": " after
// names, empty objects and arrays as {} and []; every token's text kept.
std::string IndentJson(std::string_view json);

}  // namespace velk::base
