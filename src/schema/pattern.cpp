#include "schema/pattern.hpp"

#include <limits>

#include <re2/re2.h>

namespace velk::schema {

namespace {

constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

bool IsAsciiPunct(unsigned char c) {
  return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

void AddRange(std::array<bool, 256>& table, unsigned char lo, unsigned char hi) {
  for (unsigned c = lo; c <= hi; ++c) table[c] = true;
}

// Reads a decimal count at text[i]; false when there is none or it is absurdly long.
bool ReadCount(std::string_view text, size_t& i, size_t& out) {
  size_t start = i;
  out = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (i - start >= 6) return false;
    out = out * 10 + static_cast<size_t>(text[i] - '0');
    ++i;
  }
  return i > start;
}

// Recognises "^[class]quantifier$" where the class holds only ASCII literals, ranges, escaped
// punctuation and \d \w \s, and fills the byte table and the count bounds. Anything else (a
// negated class, other escapes, POSIX classes, lazy quantifiers, more than one item) is left to
// RE2. Only called for texts RE2 has accepted, so malformed texts need not be diagnosed here.
bool ParseClassShape(std::string_view text, std::array<bool, 256>& table, size_t& min_count,
                     size_t& max_count) {
  if (text.size() < 4 || text[0] != '^' || text[1] != '[') return false;
  size_t i = 2;
  if (text[i] == '^' || text[i] == ']') return false;
  // One class member at text[i]: a single byte (returned in `c`, with `single` set) or a Perl
  // class added to the table directly.
  auto read_member = [&](unsigned char& c, bool& single) -> bool {
    if (i >= text.size()) return false;
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b == '\\') {
      if (i + 1 >= text.size()) return false;
      unsigned char e = static_cast<unsigned char>(text[i + 1]);
      i += 2;
      single = false;
      switch (e) {
        case 'd': AddRange(table, '0', '9'); return true;
        case 'w':
          AddRange(table, '0', '9');
          AddRange(table, 'A', 'Z');
          AddRange(table, 'a', 'z');
          table['_'] = true;
          return true;
        case 's':
          for (unsigned char s : {'\t', '\n', '\f', '\r', ' '}) table[s] = true;
          return true;
        default:
          if (!IsAsciiPunct(e)) return false;
          c = e;
          single = true;
          return true;
      }
    }
    if (b == '[' || b < 0x20 || b >= 0x7f) return false;
    c = b;
    single = true;
    ++i;
    return true;
  };
  while (true) {
    if (i >= text.size()) return false;
    if (text[i] == ']') {
      ++i;
      break;
    }
    unsigned char lo = 0;
    bool single = false;
    if (!read_member(lo, single)) return false;
    if (!single) {
      if (i < text.size() && text[i] == '-' && i + 1 < text.size() && text[i + 1] != ']') {
        return false;  // a Perl class as a range end
      }
      continue;
    }
    if (i + 1 < text.size() && text[i] == '-' && text[i + 1] != ']') {
      ++i;
      unsigned char hi = 0;
      bool hi_single = false;
      if (!read_member(hi, hi_single) || !hi_single || hi < lo) return false;
      AddRange(table, lo, hi);
    } else {
      table[lo] = true;
    }
  }
  if (i >= text.size()) return false;
  switch (text[i]) {
    case '*': min_count = 0; max_count = kUnbounded; ++i; break;
    case '+': min_count = 1; max_count = kUnbounded; ++i; break;
    case '?': min_count = 0; max_count = 1; ++i; break;
    case '{': {
      ++i;
      if (!ReadCount(text, i, min_count)) return false;
      if (i < text.size() && text[i] == ',') {
        ++i;
        if (i < text.size() && text[i] == '}') {
          max_count = kUnbounded;
        } else if (!ReadCount(text, i, max_count)) {
          return false;
        }
      } else {
        max_count = min_count;
      }
      if (i >= text.size() || text[i] != '}' || max_count < min_count) return false;
      ++i;
      break;
    }
    default: min_count = 1; max_count = 1; break;
  }
  return i + 1 == text.size() && text[i] == '$';
}

}  // namespace

Pattern::~Pattern() = default;

std::unique_ptr<Pattern> Pattern::Compile(std::string_view text) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(text.data(), text.size()), options);
  if (!re->ok()) return nullptr;
  std::unique_ptr<Pattern> p(new Pattern());
  p->text_ = std::string(text);
  p->re_ = std::move(re);
  p->has_table_ = ParseClassShape(text, p->table_, p->min_count_, p->max_count_);
  return p;
}

bool Pattern::MatchesTable(std::string_view text) const {
  if (text.size() < min_count_ || text.size() > max_count_) return false;
  for (char c : text) {
    if (!table_[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

bool Pattern::Matches(std::string_view text) const {
  if (has_table_) return MatchesTable(text);
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

const Pattern* PatternCache::Lookup(std::string_view text) {
  std::lock_guard lock(mu_);
  if (auto it = patterns_.find(text); it != patterns_.end()) return it->second.get();
  // Compiled under the lock so that a text is never compiled twice.
  auto [it, inserted] = patterns_.emplace(std::string(text), Pattern::Compile(text));
  return it->second.get();
}

size_t PatternCache::Compilations() const {
  std::lock_guard lock(mu_);
  return patterns_.size();
}

}  // namespace velk::schema
