// Regular expressions of schema documents, compiled once per text.
//
// A Pattern is an RE2 expression (Perl-like syntax, no backreferences or look-around,
// leftmost-first) searched anywhere in a text: patterns anchor themselves with ^ and $.
// The common shape of the protocol's patterns, one bracketed ASCII class repeated between ^ and $
// ("^[0-9A-Z._\-]*$", "^[0-9A-F]{6}$"), is matched by a byte table instead of running RE2; the
// result is the same, since such a class can match neither a non-ASCII character nor anything
// but the whole text.
//
// A PatternCache maps pattern texts to their compiled form. A text that does not compile is
// remembered as absent and never compiled again.
//
//   schema::PatternCache cache;
//   const schema::Pattern* p = cache.Lookup("^[a-z]*$");   // compiled now
//   p = cache.Lookup("^[a-z]*$");                           // the same object, no compilation
//   bool ok = p != nullptr && p->Matches("request");
//
// A compiled Pattern is immutable and safe to use from any thread. PatternCache is safe for
// concurrent use; it guards itself with its own lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace re2 {
class RE2;
}

namespace velk::schema {

class Pattern {
 public:
  // The compiled pattern, or nullptr when the text is not a valid expression.
  static std::unique_ptr<Pattern> Compile(std::string_view text);

  ~Pattern();
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // Whether the pattern matches somewhere in the text (an unanchored search).
  bool Matches(std::string_view text) const;

  // The text the pattern was compiled from.
  const std::string& Text() const { return text_; }

  // Whether matching uses the byte table instead of RE2 (for tests).
  bool UsesClassTable() const { return has_table_; }

 private:
  Pattern() = default;
  bool MatchesTable(std::string_view text) const;

  std::string text_;
  std::unique_ptr<re2::RE2> re_;
  // The one-class shape: every byte of the text is in table_ and the length is within
  // [min_count_, max_count_].
  bool has_table_ = false;
  std::array<bool, 256> table_{};
  size_t min_count_ = 0;
  size_t max_count_ = 0;
};

class PatternCache {
 public:
  PatternCache() = default;
  PatternCache(const PatternCache&) = delete;
  PatternCache& operator=(const PatternCache&) = delete;

  // The compiled pattern of the text, or nullptr when it does not compile. The first lookup of a
  // text compiles it, under the lock, so concurrent lookups of one text compile it once; later
  // lookups return the same object (or nullptr again). The pointer stays valid as long as the
  // cache.
  const Pattern* Lookup(std::string_view text);

  // How many compilations the cache has run (successful or not); equals the number of distinct
  // texts looked up.
  size_t Compilations() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex mu_;
  // Guarded by mu_. A null value records a text that does not compile.
  std::unordered_map<std::string, std::unique_ptr<Pattern>, Hash, std::equal_to<>> patterns_;
};

}  // namespace velk::schema
