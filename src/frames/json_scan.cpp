/*
 * Scans JSON text in place: it validates strings and numbers, decodes escaped strings to UTF-8,
 * reads typed member values and skips whole values without building them. Finding where a plain
 * run of string bytes ends is the hot path. It uses AVX2 when the processor reports it and at
 * least 64 bytes remain, else SSE2 sixteen bytes at a time, else goes byte by byte. Scanner
 * methods advance p_ past what they accept and return false on malformed input.
 */
#include "frames/json_scan.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velk::frames::detail {

namespace {

#if defined(__x86_64__)
// The same search as below, 32 bytes at a time, for processors with AVX2 (most long strings are
// the JWS, about a kilobyte each).
__attribute__((target("avx2"))) const char* FindStringSpecialAvx2(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  // A byte is a control character when max(byte, 0x1F) equals 0x1F: 0x0A gives 0x1F (a hit), 0x41
  // gives 0x41 (none). The unsigned max avoids a signed compare that would count bytes from 0x80
  // up as negative.
  const __m256i control = _mm256_set1_epi8(0x1F);
  while (end - p >= 32) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hit = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpeq_epi8(x, quote), _mm256_cmpeq_epi8(x, backslash)),
        _mm256_cmpeq_epi8(_mm256_max_epu8(x, control), control));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
    // Each mask bit is one byte's hit, lowest address first, so the count of trailing zeros is the
    // offset of the first special byte.
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

// Queried once, at static initialisation, not on every call.
const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

// The first byte in [p, end) that ends a run of plain string bytes: '"', '\' or a control
// character; `end` when there is none. Strings are most of a log line (the JWS, the payload's
// texts), so this runs sixteen bytes at a time where the processor allows.
inline const char* FindStringSpecial(const char* p, const char* end) {
#if defined(__x86_64__)
  if (kHasAvx2 && end - p >= 64) return FindStringSpecialAvx2(p, end);
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                               _mm_cmpeq_epi8(_mm_max_epu8(x, control), control));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

uint32_t Hex4(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 4 | static_cast<uint32_t>(HexValue(p[i]));
  return v;
}

// Encodes one code point as one to four UTF-8 bytes; 0xE9 gives 0xC3 (0xC0 | 0xE9 >> 6) and 0xA9
// (0x80 | 0x29).
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

namespace {

// Past the string whose opening quote is at p; nullptr when it is not a valid JSON string.
// Sets `escaped` when it holds a backslash.
const char* StringEnd(const char* p, const char* const end_, bool& escaped) {
  // Skips the opening quote; the loop then jumps from one special byte to the next, so plain text
  // is crossed by FindStringSpecial alone.
  ++p;
  escaped = false;
  for (;;) {
    p = FindStringSpecial(p, end_);
    if (p == end_) return nullptr;
    char c = *p;
    if (c == '"') return p + 1;
    if (c != '\\') return nullptr;  // a control character
    escaped = true;
    if (end_ - p < 2) return nullptr;
    switch (p[1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        p += 2;
        break;
      case 'u':
        if (end_ - p < 6) return nullptr;
        for (int i = 2; i < 6; ++i) {
          if (HexValue(p[i]) < 0) return nullptr;
        }
        p += 6;
        break;
      default:
        return nullptr;
    }
  }
}

// Past the number that starts at p; nullptr when there is none.
const char* NumberEnd(const char* p, const char* end) {
  // Follows the JSON grammar: "01" stops after the 0, "1." and "1e+" fail, and "+1" fails because
  // only '-' may lead.
  if (p < end && *p == '-') ++p;
  if (p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (IsDigit(*p)) {
    while (p < end && IsDigit(*p)) ++p;
  } else {
    return nullptr;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) return nullptr;
    while (p < end && IsDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return nullptr;
    while (p < end && IsDigit(*p)) ++p;
  }
  return p;
}

}  // namespace

bool Scanner::SkipStringSlow(bool& escaped) {
  const char* p = StringEnd(p_, end_, escaped);
  if (p == nullptr) return false;
  p_ = p;
  return true;
}

// MemberName and String pass only bodies that SkipString has accepted, so each backslash has a
// complete escape after it and q[1] and Hex4 stay inside the body. memchr jumps to the next
// backslash, and the text before it is copied in one append.
void Scanner::Decode(std::string_view body, std::string& out) {
  out.clear();
  out.reserve(body.size());
  const char* p = body.data();
  const char* end = p + body.size();
  while (p < end) {
    const char* q = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
    if (q == nullptr) {
      out.append(p, end);
      break;
    }
    out.append(p, q);
    char e = q[1];
    p = q + 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = Hex4(p);
        p += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate must be followed by an escaped low one.
          if (end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            uint32_t lo = Hex4(p + 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              p += 6;
            } else {
              cp = 0xFFFD;
            }
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A lone low surrogate also becomes U+FFFD.
          cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
        break;
      }
      default: out += e;  // '"', '\\', '/'
    }
  }
}

bool Scanner::SkipNumber() {
  const char* p = NumberEnd(p_, end_);
  if (p == nullptr) return false;
  p_ = p;
  return true;
}

// Unescaped names are views into the input. Escaped ones are decoded into scratch_, so `name`
// holds only until the next escaped name is read.
bool Scanner::MemberName(std::string_view& name) {
  SkipSpace();
  if (p_ == end_ || *p_ != '"') return false;
  const char* start = p_ + 1;
  bool escaped = false;
  if (!SkipString(escaped)) return false;
  std::string_view body(start, static_cast<size_t>(p_ - 1 - start));
  if (escaped) {
    Decode(body, scratch_);
    name = scratch_;
  } else {
    name = body;
  }
  SkipSpace();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  return true;
}

bool Scanner::String(std::string& out) {
  SkipSpace();
  if (p_ == end_ || *p_ != '"') return false;
  const char* start = p_ + 1;
  bool escaped = false;
  if (!SkipString(escaped)) return false;
  std::string_view body(start, static_cast<size_t>(p_ - 1 - start));
  if (escaped) {
    Decode(body, out);
  } else {
    out.assign(body);
  }
  return true;
}

bool Scanner::StringOrNull(std::string& out) {
  SkipSpace();
  // A value starting with n must be exactly null, and then `out` is left as it was, so a null
  // member keeps its prior value.
  if (p_ < end_ && *p_ == 'n') return SkipLiteral("null");
  return String(out);
}

bool Scanner::StringViewOrNull(std::string_view& out, std::string& storage) {
  struct Fixed {
    std::string& s;
    std::string& Storage() { return s; }
  } owner{storage};
  return StringViewOrNull(out, owner);
}

bool Scanner::Number(std::string_view& literal) {
  SkipSpace();
  const char* start = p_;
  if (!SkipNumber()) return false;
  literal = std::string_view(start, static_cast<size_t>(p_ - start));
  return true;
}

bool Scanner::Bool(bool& out) {
  SkipSpace();
  if (SkipLiteral("true")) {
    out = true;
    return true;
  }
  if (SkipLiteral("false")) {
    out = false;
    return true;
  }
  return false;
}

// Skips one complete value and, with `raw`, returns its exact text with the spacing inside it.
// Nesting is walked in a loop, not by recursion: stack_ holds one '{' or '[' per open container,
// bounded by kMaxDepth.
bool Scanner::SkipValue(std::string_view* raw) {
  SkipSpace();
  // Works on a local pointer, which the compiler keeps in a register.
  const char* p = p_;
  const char* const end = end_;
  const char* const start = p;
  auto space = [&] {
    while (p < end && static_cast<unsigned char>(*p) <= ' ' &&
           (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
      ++p;
    }
  };
  auto literal = [&](std::string_view word) {
    if (static_cast<size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
    p += word.size();
    return true;
  };
  auto string = [&] {
    // QuickStringEnd is tried first; StringEnd handles what it returns null for.
    if (const char* e = QuickStringEnd(p, end)) {
      p = e;
      return true;
    }
    bool escaped = false;
    return (p = StringEnd(p, end, escaped)) != nullptr;
  };
  // Past a member name and its ':'.
  auto name = [&] {
    if (p == end || *p != '"' || !string()) return false;
    space();
    if (p == end || *p != ':') return false;
    ++p;
    return true;
  };
  stack_.clear();
  for (;;) {
    // A value is expected here.
    space();
    if (p == end) return false;
    switch (*p) {
      case '"':
        if (!string()) return false;
        break;
      case '{':
      case '[': {
        char open = *p++;
        space();
        // An empty {} or [] is a whole value at once and is never pushed, so it does not count
        // towards the depth limit.
        if (p < end && *p == (open == '{' ? '}' : ']')) {
          ++p;
          break;
        }
        if (stack_.size() >= kMaxDepth) return false;
        stack_ += open;
        if (open == '{' && !name()) return false;
        continue;
      }
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'n':
        if (!literal("null")) return false;
        break;
      default:
        if ((p = NumberEnd(p, end)) == nullptr) return false;
    }
    // A value is complete: close what it completes, or go on after a comma.
    for (;;) {
      // With no container open, the value just read is the whole value: the scanner moves past it,
      // and raw spans from start to p.
      if (stack_.empty()) {
        p_ = p;
        if (raw != nullptr) *raw = std::string_view(start, static_cast<size_t>(p - start));
        return true;
      }
      space();
      if (p == end) return false;
      char c = *p++;
      char open = stack_.back();
      // After a comma an object needs another name, so {"a":1,} fails in name(). An array goes
      // straight to the next value, so [1,] fails when ']' is read as a number.
      if (c == ',') {
        if (open == '{') {
          space();
          if (!name()) return false;
        }
        break;
      }
      // Any other byte must close the innermost container; closing it may complete its parent too,
      // so the loop checks again.
      if (c != (open == '{' ? '}' : ']')) return false;
      stack_.pop_back();
    }
  }
}

}  // namespace velk::frames::detail
