/*
 * Checks the error-code helpers declared in codes.hpp: mapping head paths, body findings and
 * layout rules to codes, cleaning a finding into error_text, and keeping the first failure per
 * path in Parsed. Each test is table-driven or a fixed call sequence, and each expectation spells
 * out the full six-character code the helpers build with Full.
 */
#include "mask/codes.hpp"

#include <gtest/gtest.h>

namespace velk::mask {
namespace {

// Only the head member right after "/head/" picks the code, so "/head/record_udt/deeper" still
// gives 213. A bare "/head" has no member and falls to 203.
TEST(Codes, HeadCodeByMember) {
  const struct {
    const char* path;
    const char* code;
  } cases[] = {
      {"/head/record_type", "211FFF"},      {"/head/record_direction", "212FFF"},
      {"/head/record_udt", "213FFF"},       {"/head/record_pagination", "214FFF"},
      {"/head/record_version", "215FFF"},   {"/head/origin_type", "221FFF"},
      {"/head/origin_id", "222FFF"},        {"/head/target_type", "223FFF"},
      {"/head/target_id", "224FFF"},        {"/head/context_type", "225FFF"},
      {"/head/context_id", "226FFF"},       {"/head/error_code", "231FFF"},
      {"/head/error_text", "232FFF"},       {"/head/colour", "203FFF"},
      {"/head/record_udt/deeper", "213FFF"}, {"/head", "203FFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeadCode(c.path), c.code) << c.path;
}

// The path rules are checked before the message rules. That is why "/record" with "required
// property missing" gives 301, not 302. "got number" does not end in "got null", so that case
// falls through to 4FF.
TEST(Codes, BodyCodeFirstRuleWins) {
  const struct {
    const char* path;
    const char* message;
    const char* code;
  } cases[] = {
      {"/record", "expected object, got null", "301FFF"},
      {"/record", "required property missing", "301FFF"},
      {"/velk", "does not match pattern x", "203FFF"},
      {"/references", "required property missing", "302FFF"},
      {"/record/mask/mask_sign", "expected string, got null", "303FFF"},
      {"/record/mask/mask_sign", "shorter than minLength 5", "4FFFFF"},
      {"/participants/0/participant_type", "expected string, got number", "4FFFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyCode(c.path, c.message), c.code) << c.path << " " << c.message;
}

TEST(Codes, LayoutCodeByRule) {
  EXPECT_EQ(LayoutCode("noid"), "870");
  EXPECT_EQ(LayoutCode("dupid"), "870");
  EXPECT_EQ(LayoutCode("outside"), "864");
  EXPECT_EQ(LayoutCode("nofields"), "852");
  // Any rule without its own entry, here grid, overlap and nopos, shares the catch-all 8FF.
  EXPECT_EQ(LayoutCode("grid"), "8FF");
  EXPECT_EQ(LayoutCode("overlap"), "8FF");
  EXPECT_EQ(LayoutCode("nopos"), "8FF");
  EXPECT_EQ(Full("864"), "864FFF");
}

// Each byte of a multi-byte character becomes its own space before runs collapse.
// "\xc3\xa9t\xc3\xa9 ok" becomes "  t   ok", then " t ok", then "t ok" after trimming.
TEST(Codes, ErrorTextKeepsTheHeadSchemaCharacters) {
  const std::string kept = "Az09.,;:%&$#*_/-+ !?(){}[]@~=";
  const std::string letters300(300, 'x');
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\t   b", "a b"},
      {letters300, std::string(120, 'x')},
      {"\xc3\xa9t\xc3\xa9 ok", "t ok"},                    // leading é and its space dropped
      {"bad \xff\xfe utf8", "bad utf8"},                    // invalid bytes
      {"say \"hi\" <now> 'x' ^|\\`", "say hi now x"},       // quotes and others become spaces
      {kept, kept},
      {"  padded  ", "padded"},
      {"\n\t", ""},
      // The limit counts the written text before trimming: a leading space takes a place.
      {" " + letters300, std::string(119, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.in), c.out) << c.in;
}

// The second "record" Set replaces 000000 with 864FFF, and the third Set keeps 864FFF.
// "record/mask" is a new key, so it goes last. The JSON output follows insertion order, not key
// order.
TEST(Codes, ParsedKeepsTheFirstFailure) {
  Parsed p;
  p.Set("record", "000000");
  p.Set("references", "000000");
  p.Set("record", "864FFF");
  p.Set("record", "870FFF");
  p.Set("record/mask", "864FFF");
  p.Set("references", "000000");
  std::vector<ParsedEntry> want = {{"record", "864FFF"}, {"references", "000000"}, {"record/mask", "864FFF"}};
  EXPECT_EQ(p.Entries(), want);
  base::JsonWriter w;
  WriteJson(w, p);
  EXPECT_EQ(w.View(), R"({"record":"864FFF","references":"000000","record/mask":"864FFF"})");
}

}  // namespace
}  // namespace velk::mask
