/*
 * Checks which pattern texts RE2 rejects, when Pattern picks its byte table over RE2, and that the
 * two give the same answer on random texts. It also checks that Matches searches unanchored and
 * that PatternCache compiles each distinct text once, including when threads race on lookups.
 */
#include "schema/pattern.hpp"

#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace velk::schema {
namespace {

// The printable-character pattern of the protocol's ids.
constexpr std::string_view kPrintable = R"re(^[0-9A-Za-z.,;:%&$#*_/\-+ !?(){}\[\]@~=]*$)re";

TEST(Pattern, CompileFailures) {
  // Each text is rejected by RE2 itself: an unclosed group, look-ahead, a backreference, a
  // reversed range, reversed repeat bounds, and a repeat count above RE2's limit.
  for (std::string_view text : {"(", "^(?=a)", "^(?!x)", "(a)\\1", "[z-a]", "a{2,1}", "x{1001}"}) {
    EXPECT_EQ(Pattern::Compile(text), nullptr) << text;
  }
}

TEST(Pattern, ClassTableChosenOnlyForOneClassShapes) {
  // A '-' first in the class, or just before ']', is a literal member rather than a range.
  for (std::string_view text : {kPrintable, std::string_view("^[A-Z]*$"), std::string_view("^[0-9A-F]{6}$"),
                                std::string_view(R"(^[0-9A-Z._\-]*$)"), std::string_view("^[a-z]+$"),
                                std::string_view("^[\\d]{2,}$"), std::string_view("^[-a]?$"),
                                std::string_view("^[a-]{1,3}$")}) {
    auto p = Pattern::Compile(text);
    ASSERT_NE(p, nullptr) << text;
    EXPECT_TRUE(p->UsesClassTable()) << text;
  }
  // Each text falls back to RE2: a group, a negated class, a lazy quantifier, a missing anchor, a
  // POSIX or \p class, an alternation, an escape that is not punctuation, two items, a doubled
  // '$', a Perl class as a range start, a flag prefix, or a byte outside printable ASCII.
  for (std::string_view text :
       {"^([a-z]{2}-[A-Z]{2})?$", "^[^a]*$", "^[a-z]*?$", "[a-z]*$", "^[a-z]*", "^[[:alpha:]]*$",
        "^[\\p{L}]*$", "^[a-z]*$|x", "^[\\n]*$", "^#?[0-9a-fA-F]{6}$", "^[a-z]*$$", "^[\\d-z]*$",
        "(?i)^[a-z]*$", "^[é]*$"}) {
    auto p = Pattern::Compile(text);
    ASSERT_NE(p, nullptr) << text;
    EXPECT_FALSE(p->UsesClassTable()) << text;
  }
}

// The byte table must agree with RE2 on every text: random texts over an alphabet that mixes
// the class members, their neighbours, line breaks and multi-byte characters.
TEST(Pattern, ClassTableAgreesWithRe2) {
  const std::vector<std::string> alphabet = {
      "a", "z", "A", "Z", "0", "9", "_", "-", ".", "\\", "[", "]", "^", "$", " ", "\t", "\n",
      "~", "=", "@", "{", "}", "<", "&", "\"", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "\xff"};
  const std::string_view patterns[] = {kPrintable,          "^[A-Z]*$",       "^[0-9A-F]{6}$",
                                       R"(^[0-9A-Z._\-]*$)", "^[a-z]{3,10}$", "^[\\w]+$",
                                       "^[\\s\\d]{0,2}$",    "^[a-]?$",        "^[%--]{2}$",
                                       "^[\\]\\[\\\\^]*$",   "^[$]$"};
  // A fixed seed makes any failing text reproducible.
  std::mt19937 rng(7);
  for (std::string_view text : patterns) {
    auto p = Pattern::Compile(text);
    ASSERT_NE(p, nullptr) << text;
    ASSERT_TRUE(p->UsesClassTable()) << text;
    RE2 re(re2::StringPiece(text.data(), text.size()));
    for (int i = 0; i < 3000; ++i) {
      std::string s;
      // Between 0 and 11 pieces, so the empty text is tried and bounds such as {0,2} and {3,10}
      // fall on both sides.
      const int n = static_cast<int>(rng() % 12);
      for (int k = 0; k < n; ++k) s += alphabet[rng() % alphabet.size()];
      ASSERT_EQ(p->Matches(s), RE2::PartialMatch(s, re)) << text << " on \"" << s << "\"";
    }
  }
}

TEST(Pattern, SearchIsUnanchored) {
  auto p = Pattern::Compile("b+");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->Matches("abbc"));
  EXPECT_FALSE(p->Matches("ac"));
  auto q = Pattern::Compile("^(x|y)+$");
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->Matches("xyx"));
  // Without multi-line mode RE2's '$' matches only at the very end, so a trailing newline fails.
  EXPECT_FALSE(q->Matches("xyx\n"));
}

TEST(PatternCache, CompilesEachTextOnce) {
  PatternCache cache;
  const Pattern* a = cache.Lookup("^[a-z]*$");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(cache.Lookup("^[a-z]*$"), a);
  // A failed compilation is remembered as null, so this second lookup adds no compilation; the
  // expected 2 is one valid and one invalid text.
  EXPECT_EQ(cache.Lookup("^(?=x)"), nullptr);
  EXPECT_EQ(cache.Lookup("^(?=x)"), nullptr);
  EXPECT_EQ(cache.Compilations(), 2u);
  EXPECT_EQ(a->Text(), "^[a-z]*$");
}

TEST(PatternCache, ConcurrentLookupsShareOneCompilation) {
  PatternCache cache;
  const std::string texts[] = {"^[a-z]*$", "^(x|y)+$", "(", "^[A-Z]{3}$"};
  std::vector<std::vector<const Pattern*>> seen(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    // Thread t starts at offset t, so all four texts are looked up concurrently from the first
    // round.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) seen[t].push_back(cache.Lookup(texts[(t + i) % 4]));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.Compilations(), 4u);
  for (size_t t = 0; t < seen.size(); ++t) {
    for (size_t i = 0; i < seen[t].size(); ++i) {
      // Each pointer a thread got matches the one the cache holds now, so no racing lookup saw a
      // different object.
      ASSERT_EQ(seen[t][i], cache.Lookup(texts[(t + i) % 4]));
    }
  }
}

}  // namespace
}  // namespace velk::schema
