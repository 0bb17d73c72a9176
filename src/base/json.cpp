/*
 * Builds compact JSON text in one string. JsonWriter appends tokens to out_ and keeps one flag per
 * open object or array so it knows when a comma is due. The free functions escape strings, format
 * doubles, and compact or indent existing JSON text token by token. Every value writer calls
 * Separate first, so commas come from the writer's state, not from callers, and Key sets
 * after_key_ so that the value after it gets no comma. Each End call pops the entry its Begin call
 * pushed, so the calls must pair up. CompactJson and IndentJson share SkipString so that bytes
 * inside string literals are copied as they are.
 */
#include "base/json.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/format.hpp"
#include "base/utf8_detail.hpp"

namespace velk::base {

// Writes the comma, if one is owed, before the next key or value. Right after a key it writes
// nothing and clears the flag. Inside a container that already holds something, it writes a comma
// first, and in every case it marks the container as no longer empty.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_value_.empty()) {
    if (has_value_.back()) out_ += ',';
    has_value_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  // A new container starts empty, so its first member gets no comma.
  has_value_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  // Closing brackets skip Separate, because a comma never goes before them.
  out_ += '}';
  has_value_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  has_value_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  has_value_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  Separate();
  AppendJsonString(out_, name);
  out_ += ':';
  // The comma for this member was already handled before the key, so the value that follows must
  // not get another one.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  Separate();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  Separate();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  Separate();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  Separate();
  out_ += FormatJsonNumber(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  Separate();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  Separate();
  // Compacting makes the embedded text match the writer's own compact style; the text is not
  // checked here.
  out_ += CompactJson(json);
  return *this;
}

JsonWriter& JsonWriter::Strings(const std::vector<std::string>& values) {
  // An empty vector still gives [], never null.
  BeginArray();
  for (const auto& v : values) String(v);
  return EndArray();
}

void AppendJsonString(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes that need no escaping are copied in runs by flush. A run breaks only at a byte or
  // sequence that must be rewritten, and start always marks the first byte not yet copied.
  size_t start = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&](size_t upto) {
    out.append(value.substr(start, upto - start));
  };
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      uint32_t cp = 0;
      // Non-ASCII bytes are decoded as a whole sequence, so valid UTF-8 stays in the run byte for
      // byte.
      size_t n = detail::DecodeUtf8(value, i, cp);
      if (n == 0) {
        flush(i);
        out += "\\ufffd";
        start = ++i;
      } else if (cp == 0x2028 || cp == 0x2029) {
        flush(i);
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += n;
        start = i;
      } else {
        i += n;
      }
      continue;
    }
    // Printable ASCII, except the quote, the backslash and < > &, stays in the pending run.
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    start = ++i;
  }
  // Copies the trailing run that is still pending; for input with nothing to escape, this is the
  // only append.
  flush(value.size());
  out += '"';
}

std::string FormatJsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  // Shortest gives the digits and point, the count of digits before the decimal point, so digits
  // "125" with point 1 mean 1.25.
  ShortestDigits d = Shortest(value);
  std::string out = d.negative && value != 0 ? "-" : "";
  // Zero is handled before the digit layout, and negative zero keeps its sign as "-0".
  if (value == 0) return d.negative ? "-0" : "0";
  double a = std::fabs(value);
  // Exponent form is the first digit, an optional fraction, then a signed exponent with no leading
  // zeros. For 1.5e-7, digits "15" and point -6 give exp -7 and the text 1.5e-7.
  if (a < 1e-6 || a >= 1e21) {
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    int exp = d.point - 1;
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exp));
    return out;
  }
  // Values below one get "0." and then -point zeros, so digits "25" with point -1 give 0.025.
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (static_cast<size_t>(d.point) >= d.digits.size()) {
    out += d.digits;
    out.append(static_cast<size_t>(d.point) - d.digits.size(), '0');
  } else {
    out.append(d.digits, 0, static_cast<size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<size_t>(d.point));
  }
  return out;
}

namespace {

// The four white-space characters JSON allows between tokens.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index just past the string literal that starts at json[i] (a quote).
size_t SkipString(std::string_view json, size_t i) {
  for (++i; i < json.size(); ++i) {
    // A backslash skips the next character, so an escaped quote does not end the literal.
    if (json[i] == '\\') {
      ++i;
    } else if (json[i] == '"') {
      return i + 1;
    }
  }
  // An unterminated literal runs to the end of the text.
  return json.size();
}

}  // namespace

// Drops white space outside string literals and copies each literal whole, so spaces inside
// strings are kept.
std::string CompactJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    char c = json[i];
    if (c == '"') {
      size_t end = SkipString(json, i);
      out.append(json.substr(i, end - i));
      i = end;
    } else {
      if (!IsJsonSpace(c)) out += c;
      ++i;
    }
  }
  return out;
}

// Reformats token by token without parsing. depth counts open containers, and a line feed plus two
// blanks per level goes after each comma, before a container's first member, and before the
// bracket that closes a non-empty container.
std::string IndentJson(std::string_view json) {
  std::string out;
  out.reserve(json.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  // Whether the last container opened and nothing has been written inside it yet.
  bool pending_open = false;
  for (size_t i = 0; i < json.size();) {
    char c = json[i];
    if (IsJsonSpace(c)) {
      ++i;
      continue;
    }
    // The line feed after an opening bracket waits for the next token, so a container closed at
    // once prints as {} or [].
    if (pending_open && c != '}' && c != ']') {
      pending_open = false;
      newline();
    }
    switch (c) {
      case '"': {
        size_t end = SkipString(json, i);
        out.append(json.substr(i, end - i));
        i = end;
        // continue skips the ++i below, since i already points past the literal.
        continue;
      }
      case '{':
      case '[':
        out += c;
        ++depth;
        pending_open = true;
        break;
      case '}':
      case ']':
        // depth drops before the line feed so the closing bracket lines up with the line that
        // opened it.
        --depth;
        if (pending_open) {
          pending_open = false;
        } else {
          newline();
        }
        out += c;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        // Numbers, true, false and null are copied byte by byte.
        out += c;
    }
    ++i;
  }
  return out;
}

}  // namespace velk::base
