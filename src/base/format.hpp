// Text formats shared by every concern.
//
// Quote is "%q": a double-quoted text with backslash escapes. FormatBound is "%v" of a
// floating-point number (validator bounds): shortest round-trip digits, exponent form with a sign
// and at least two exponent digits when the decimal exponent is below -4 or at least 6
// (1e+06, 1e-05, 2.5, 100). Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace velk::base {

// "%q": `"` and `\` escaped with a backslash; \a \b \f \n \r \t \v; other control bytes and bytes
// that are not valid UTF-8 as \x and two lower-case hex digits; C1 controls, U+2028, U+2029 and
// U+FEFF as \u and four hex digits; other valid characters as they are.
std::string Quote(std::string_view text);

// "%v" of a double.
std::string FormatBound(double value);

// The shortest decimal digits of a finite double and its decimal exponent: value =
// 0.d1d2d3... x 10^point. Digits hold no trailing zeros; zero gives "0" and point 1.
struct ShortestDigits {
  std::string digits;
  int point = 0;
  bool negative = false;
};
ShortestDigits Shortest(double value);

// Whether the text is valid UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool IsValidUtf8(std::string_view text);

// Number of code points in valid UTF-8; each invalid byte counts as one.
size_t CountCodePoints(std::string_view text);

// ASCII lower-casing and case-insensitive comparison.
std::string AsciiLower(std::string_view text);
bool EqualFold(std::string_view a, std::string_view b);

// The text without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view text);

}  // namespace velk::base
