// A strict, single-pass JSON reader for the frame log and the message envelope.
//
// The store reads every held log line and the envelope of every payload at start, so this
// reader hands out values in place: member names and strings without escapes as views into the
// text, any value's exact bytes as a view (a raw payload is kept byte for byte), numbers as
// their literal text. It accepts exactly the JSON grammar (RFC 8259); like the program's record
// reading it does not check UTF-8 inside strings. Nesting deeper than kMaxDepth is refused.
//
// Usage, reading an object member by member:
//
//   detail::Scanner s(text);
//   bool more = false;
//   if (!s.BeginObject(more)) return false;
//   while (more) {
//     std::string_view name;
//     if (!s.MemberName(name)) return false;
//     ... read the value ...
//     if (!s.NextMember(more)) return false;
//   }
//   return s.AtEnd();
//
// A Scanner is a plain value used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.hpp"

namespace velk::frames::detail {

// Past the string whose opening quote is at p, when it ends within its first 32 bytes and holds
// no backslash or control character before its end; nullptr otherwise (the full check then
// decides). Most strings of a message are such: names, codes, times, ids.
inline const char* QuickStringEnd(const char* p, const char* end) {
#if defined(__SSE2__)
  if (end - p < 33) return nullptr;
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (int block = 0; block < 2; ++block) {
    const char* q = p + 1 + 16 * block;
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    unsigned quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote)));
    unsigned others = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(x, backslash), _mm_cmpeq_epi8(_mm_max_epu8(x, control), control))));
    if ((quotes | others) != 0) {
      if (quotes != 0 && (others == 0 || __builtin_ctz(quotes) < __builtin_ctz(others))) {
        return q + __builtin_ctz(quotes) + 1;
      }
      return nullptr;
    }
  }
#else
  (void)p;
  (void)end;
#endif
  return nullptr;
}

class Scanner {
 public:
  static constexpr size_t kMaxDepth = 10000;

  explicit Scanner(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The first byte of the next value after white space, or '\0' at the end of the text.
  char Peek() {
    SkipSpace();
    return p_ < end_ ? *p_ : '\0';
  }
  // Whether only white space is left.
  bool AtEnd() {
    SkipSpace();
    return p_ == end_;
  }
  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }
  // The offset of the next value (white space skipped), for Rewind and Since.
  size_t Mark() {
    SkipSpace();
    return Offset();
  }
  void Rewind(size_t offset) { p_ = begin_ + offset; }
  // The text from `offset` to the current position.
  std::string_view Since(size_t offset) const {
    return std::string_view(begin_ + offset, static_cast<size_t>(p_ - begin_) - offset);
  }

  // Consumes "null" when it comes next; false (consuming nothing) otherwise.
  bool TakeNull() {
    SkipSpace();
    return SkipLiteral("null");
  }

  // Objects: '{' then, when `more` is true, a member name (MemberName), its value, and
  // NextMember, which consumes ',' (more = true) or '}' (more = false).
  [[nodiscard]] bool BeginObject(bool& more) { return Begin('{', '}', more); }
  // The next member name and its ':'. The view points into the text, or into a scratch buffer
  // when the name holds escapes (valid until the next call).
  [[nodiscard]] bool MemberName(std::string_view& name);
  // Consumes `quoted` (a member name with its quotes and ':', as "\"id\":") when the text
  // continues with exactly these bytes; false (consuming nothing) otherwise. Lets a reader that
  // expects the members in a known order pass names without scanning them.
  bool TryName(std::string_view quoted) {
    SkipSpace();
    if (static_cast<size_t>(end_ - p_) < quoted.size() || !SameBytes(p_, quoted.data(), quoted.size())) {
      return false;
    }
    p_ += quoted.size();
    return true;
  }
  [[nodiscard]] bool NextMember(bool& more) { return Next('}', more); }

  // Arrays: '[' then, while `more`, one value and NextElement.
  [[nodiscard]] bool BeginArray(bool& more) { return Begin('[', ']', more); }
  [[nodiscard]] bool NextElement(bool& more) { return Next(']', more); }

  // A string value, decoded (escapes resolved; \u escapes as UTF-8, lone surrogates as U+FFFD).
  [[nodiscard]] bool String(std::string& out);
  // A string value or null (which leaves `out` unchanged); false for any other value.
  [[nodiscard]] bool StringOrNull(std::string& out);
  // A string value as a view: into the text when it holds no escapes, else into `storage`
  // (decoded). Null leaves `out` unchanged.
  [[nodiscard]] bool StringViewOrNull(std::string_view& out, std::string& storage);
  // The same, asking `owner.Storage()` for a string to decode into only when escapes need it.
  template <class Owner>
  [[nodiscard]] bool StringViewOrNull(std::string_view& out, Owner& owner) {
    SkipSpace();
    if (p_ == end_) return false;
    if (*p_ == 'n') return SkipLiteral("null");
    if (*p_ != '"') return false;
    const char* start = p_ + 1;
    bool escaped = false;
    if (!SkipString(escaped)) return false;
    std::string_view body(start, static_cast<size_t>(p_ - 1 - start));
    if (escaped) {
      std::string& storage = owner.Storage();
      Decode(body, storage);
      out = storage;
    } else {
      out = body;
    }
    return true;
  }
  // A number; `literal` is its text exactly as written.
  [[nodiscard]] bool Number(std::string_view& literal);
  // true or false.
  [[nodiscard]] bool Bool(bool& out);
  // Any one value, checked; `raw` (when given) receives its exact bytes.
  [[nodiscard]] bool SkipValue(std::string_view* raw = nullptr);

 private:
  // Whether n bytes are equal, compared eight (or four) at a time; names are short, and a call
  // to memcmp would cost more than the comparison.
  static bool SameBytes(const char* a, const char* b, size_t n) {
    auto load8 = [](const char* p) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    };
    auto load4 = [](const char* p) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    };
    if (n >= 8) {
      for (size_t i = 0; i + 8 < n; i += 8) {
        if (load8(a + i) != load8(b + i)) return false;
      }
      return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    return std::memcmp(a, b, n) == 0;
  }
  void SkipSpace() {
    // Compact JSON has none: one comparison decides that.
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
      ++p_;
    }
  }
  bool Begin(char open, char close, bool& more) {
    SkipSpace();
    if (p_ == end_ || *p_ != open) return false;
    ++p_;
    SkipSpace();
    more = p_ == end_ || *p_ != close;
    if (!more) ++p_;
    return true;
  }
  bool Next(char close, bool& more) {
    SkipSpace();
    if (p_ == end_) return false;
    if (*p_ == ',') {
      ++p_;
      more = true;
      return true;
    }
    if (*p_ == close) {
      ++p_;
      more = false;
      return true;
    }
    return false;
  }
  // Past a string whose opening quote is at p_; sets `escaped` when it holds a backslash.
  bool SkipString(bool& escaped) {
    if (const char* e = QuickStringEnd(p_, end_)) {
      p_ = e;
      escaped = false;
      return true;
    }
    return SkipStringSlow(escaped);
  }
  bool SkipStringSlow(bool& escaped);
  bool SkipNumber();
  bool SkipLiteral(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }
  static void Decode(std::string_view body, std::string& out);

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string scratch_;  // decoded member names
  std::string stack_;    // open containers of SkipValue
};

// Member tables for readers: each entry a member name with its quotes and ':' ("\"id\":").

// The name of a table entry.
constexpr std::string_view NameOf(std::string_view quoted) { return quoted.substr(1, quoted.size() - 3); }

// The entry a member name selects: an exact match first, then one without regard to case; N when
// there is none.
template <size_t N>
size_t Lookup(std::string_view name, const std::string_view (&quoted)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (name == NameOf(quoted[i])) return i;
  }
  for (size_t i = 0; i < N; ++i) {
    if (name.size() + 3 == quoted[i].size() && base::EqualFold(name, NameOf(quoted[i]))) return i;
  }
  return N;
}

// Reads the next member name and sets `index` to its entry (N when unknown). Members usually
// come in the table's order, some left out, so the entry after the previous one and the two
// after it are tried first, byte for byte; only then is the name scanned and looked up.
template <size_t N>
[[nodiscard]] bool ReadName(Scanner& s, const std::string_view (&quoted)[N], size_t& expect, size_t& index) {
  for (size_t i = expect; i < N && i < expect + 3; ++i) {
    if (s.TryName(quoted[i])) {
      index = i;
      expect = i + 1;
      return true;
    }
  }
  std::string_view name;
  if (!s.MemberName(name)) return false;
  index = Lookup(name, quoted);
  if (index < N) expect = index + 1;
  return true;
}

}  // namespace velk::frames::detail
