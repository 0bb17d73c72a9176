/*
 * Formats text and numbers for messages. Quote escapes a string byte by byte, using the shared
 * UTF-8 decoder for non-ASCII bytes. Shortest pulls round-trip digits out of to_chars, and
 * FormatBound lays them out in plain or exponent form. The remaining helpers validate or count
 * UTF-8 and do ASCII-only case folding and trimming.
 */
#include "base/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/utf8_detail.hpp"

namespace velk::base {

namespace {

// Writes \x and two lower-case hex digits, high nibble first.
void AppendHexByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

void AppendU4(std::string& out, uint32_t cp) {
  char buf[8];
  // %04x pads to at least four digits; Quote only passes code points that fit in four.
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            AppendHexByte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = detail::DecodeUtf8(text, i, cp);
    // An undecodable byte is escaped alone and decoding restarts at the next byte, so one bad byte
    // does not swallow the valid text after it.
    if (n == 0) {
      AppendHexByte(out, c);
      ++i;
      continue;
    }
    if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      AppendU4(out, cp);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

ShortestDigits Shortest(double value) {
  ShortestDigits r;
  r.negative = std::signbit(value);
  double a = std::fabs(value);
  if (a == 0) {
    r.digits = "0";
    r.point = 1;
    return r;
  }
  char buf[64];
  // Scientific to_chars without a precision gives the shortest round-trip digits; for 2.5 it
  // yields "2.5e+00", so digits become "25", exp 0, and point 1.
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char ch : mant) {
    if (ch != '.') r.digits += ch;
  }
  while (r.digits.size() > 1 && r.digits.back() == '0') r.digits.pop_back();
  r.point = exp + 1;
  return r;
}

std::string FormatBound(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  ShortestDigits d = Shortest(value);
  std::string out = d.negative ? "-" : "";
  int exp = d.point - 1;
  // exp is the decimal exponent of the first digit: 1234567 has point 7 and exp 6, so it prints
  // 1.234567e+06, while 0.0001 has point -3 and exp -4 and stays plain.
  if (exp < -4 || exp >= 6) {
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    char buf[16];
    // %02d pads to two exponent digits; a three-digit exponent such as 100 prints in full.
    std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += buf;
    return out;
  }
  // A point at or below zero means zeros right after the decimal point: 0.0001 has digits "1" and
  // point -3, giving "0." + "000" + "1".
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (static_cast<size_t>(d.point) >= d.digits.size()) {
    // All digits sit before the point, padded with zeros: 100 has digits "1" and point 3, giving
    // "100".
    out += d.digits;
    out.append(static_cast<size_t>(d.point) - d.digits.size(), '0');
  } else {
    // The point falls inside the digits: 2.5 has digits "25" and point 1, giving "2" "." "5".
    out.append(d.digits, 0, static_cast<size_t>(d.point));
    out += '.';
    out.append(d.digits, static_cast<size_t>(d.point));
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t n = detail::DecodeUtf8(text, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t CountCodePoints(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t n = detail::DecodeUtf8(text, i, cp);
    // An invalid byte advances by one, so it counts as one code point.
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A-Z change; every byte of a multi-byte UTF-8 sequence lies outside that range and stays
    // as it is.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // Once a non-space byte exists, find_last_not_of cannot fail, so the length is at least 1.
  return text.substr(b, text.find_last_not_of(kSpace) - b + 1);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes length, so texts of different sizes never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace velk::base
