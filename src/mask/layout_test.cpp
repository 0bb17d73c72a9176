/*
 * Tests the layout checks: SpecInt's accepted numbers, ParseDoc's members and error texts, Check's
 * rules and their order, the bound on the overlap walk, and the example masks. Most Check cases
 * build their mask with MakeDoc, which serializes JSON and reads it back with ParseDoc, so each
 * case also goes through the parser. Findings compares only field, rule and text;
 * FindingsCarryFieldAndKind covers kind, field_id, Path and WriteJson.
 */
#include "mask/layout.hpp"

#include <gtest/gtest.h>

#include "mask/testing.hpp"

namespace velk::mask {
namespace {

namespace json = boost::json;

TEST(SpecInt, OnlyWholeNumbersOfAtLeastOne) {
  // The cases span the edges: 2147483648 is one above INT_MAX, 18446744073709551615 parses as
  // uint64 and 1e300 as a double, and all three give 0.
  const struct {
    const char* json;  // nullptr: absent
    int want;
  } cases[] = {
      {"40", 40},  {"40.0", 40}, {"1", 1},     {"\"40\"", 0}, {"40.5", 0},        {"0", 0},
      {"-3", 0},   {"null", 0},  {"true", 0},  {"[40]", 0},   {"2147483647", 2147483647},
      {"2147483648", 0},         {"1e300", 0}, {"18446744073709551615", 0}, {nullptr, 0},
  };
  for (const auto& c : cases) {
    // A null pointer stands for an absent member and must give 0 like the other rejects.
    if (c.json == nullptr) {
      EXPECT_EQ(SpecInt(nullptr), 0);
      continue;
    }
    json::value v = json::parse(c.json);
    EXPECT_EQ(SpecInt(&v), c.want) << c.json;
  }
}

TEST(ParseDoc, ReadsTheMembersTheDeviceNeeds) {
  auto doc = ParseDoc(R"({"MASK_SIGN":"MASK.X","mask_id":"I:1","mask_specs":{"TEXT.CHARS":40,"TEXT.LINES":16},
      "mask_fields":[{"field_sign":"A.B","field_type":"C.D","field_id":null,"field_position_text_line":2.5,
                      "field_position_text_char":null},null],"other":[1,2]})");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->sign, "MASK.X") << "member names match without regard to case";
  EXPECT_EQ(doc->id, "I:1");
  EXPECT_EQ(doc->Grid(), std::make_pair(40, 16));
  ASSERT_EQ(doc->fields.size(), 2u);
  EXPECT_EQ(doc->fields[0].sign, "A.B");
  EXPECT_EQ(doc->fields[0].id, "");
  // The position keeps its fraction here; Check cuts it toward zero later.
  EXPECT_EQ(doc->fields[0].line, 2.5);
  EXPECT_FALSE(doc->fields[0].ch.has_value());
  EXPECT_FALSE(doc->fields[0].length.has_value());
  EXPECT_EQ(doc->fields[1].sign, "") << "a null entry is an empty field";

  auto empty = ParseDoc("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, "");
  EXPECT_TRUE(empty->fields.empty());
}

TEST(ParseDoc, WrongTypesAreErrors) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"([])", "expected object, got array"},
      {R"({"mask_id":5})", "mask_id: expected string, got number"},
      {R"({"mask_specs":[]})", "mask_specs: expected object, got array"},
      {R"({"mask_fields":{}})", "mask_fields: expected array, got object"},
      {R"({"mask_fields":[{},"x"]})", "mask_fields/1: expected object, got string"},
      {R"({"mask_fields":[{"field_text_length":"10"}]})",
       "mask_fields/0/field_text_length: expected number, got string"},
      {R"({"mask_fields":[{"field_id":true}]})", "mask_fields/0/field_id: expected string, got boolean"},
  };
  // Each case names the path of the first wrong member, built from the member name and entry
  // index.
  for (const auto& c : cases) {
    auto doc = ParseDoc(c.json);
    ASSERT_FALSE(doc) << c.json;
    EXPECT_EQ(doc.error().Text(), c.error) << c.json;
  }
  // Text that is not JSON fails with the reader's own message, whose wording is not checked.
  EXPECT_FALSE(ParseDoc("{").has_value());
}

// A mask with a grid (when chars and lines are not null) and the given fields; each field is
// {"field_sign":..., "field_type":..., "field_id":..., line, char, length} with nulls left out.
struct F {
  // Member order matches the brace lists in the cases: id, line, ch, length, sign, type.
  std::string id = "";  // "" is written as null
  json::value line = nullptr;
  json::value ch = nullptr;
  json::value length = nullptr;
  // A distinct sign per field keeps samesign from firing unless a case gives a sign itself.
  std::string sign = "";  // "" gives a distinct sign per field
  std::string type = "OUTPUT.TEXT";
};

// A null chars or lines leaves that spec key out, so SpecInt gives 0 for it and Check reports a
// missing grid.
Doc MakeDoc(json::value chars, json::value lines, const std::vector<F>& fields) {
  json::object mask;
  mask["mask_sign"] = "MASK.TEST";
  mask["mask_id"] = "I:1";
  json::object specs;
  if (!chars.is_null()) specs["TEXT.CHARS"] = chars;
  if (!lines.is_null()) specs["TEXT.LINES"] = lines;
  mask["mask_specs"] = specs;
  json::array list;
  for (size_t i = 0; i < fields.size(); ++i) {
    const F& f = fields[i];
    json::object o;
    o["field_sign"] = f.sign.empty() ? "SIGN." + std::to_string(i) : f.sign;
    o["field_type"] = f.type;
    // An empty id is written as JSON null, which ParseDoc reads as an empty id.
    o["field_id"] = f.id.empty() ? json::value(nullptr) : json::value(f.id);
    o["field_position_text_line"] = f.line;
    o["field_position_text_char"] = f.ch;
    o["field_text_length"] = f.length;
    list.push_back(o);
  }
  mask["mask_fields"] = list;
  // The mask goes through serialize and ParseDoc, so the cases test the parsed form, not the built
  // object.
  auto doc = ParseDoc(json::serialize(mask));
  EXPECT_TRUE(doc) << doc.error().Text();
  // A parse failure is reported, and the case then runs on an empty Doc.
  return doc ? *doc : Doc{};
}

struct Want {
  int field;
  std::string rule;
  std::string text;
};

std::vector<Want> Findings(const Doc& doc) {
  std::vector<Want> out;
  // kind and field_id are dropped, so these cases only pin index, rule and text.
  for (const auto& i : Check(doc)) out.push_back({i.field, i.rule, i.text});
  return out;
}

// Needed by EXPECT_EQ on Want vectors; the printer makes failures readable.
bool operator==(const Want& a, const Want& b) { return a.field == b.field && a.rule == b.rule && a.text == b.text; }
std::ostream& operator<<(std::ostream& os, const Want& w) {
  return os << "{" << w.field << ", " << w.rule << ", " << w.text << "}";
}

// Trace of "three fields on the same cells": I:1 claims 1..4; I:2 (3..6) meets I:1 at 3 and claims
// 5..6; I:3 (1..8) meets I:1 at 1, then I:2 at 5, and claims 7..8.
TEST(Check, Rules) {
  const struct {
    const char* name;
    Doc doc;
    // Expected findings in Check's order: whole-mask findings first, then each field's in turn.
    std::vector<Want> want;
  } cases[] = {
      {"fits", MakeDoc(40, 16, {{"I:1", 1, 1, 40}, {"I:2", 2, 1, 10}, {"I:3", 2, 11, 30}}), {}},
      {"grid as text, overlap still judged",
       MakeDoc("40", 16, {{"I:1", 1, 1, 5}, {"I:2", 1, 5, 2}}),
       {{-1, "grid", "mask_specs has no TEXT.CHARS and TEXT.LINES grid size"},
        {1, "overlap", "overlaps I:1 at line 1 char 5"}}},
      {"grid 40.5 and missing lines", MakeDoc(40.5, nullptr, {{"I:1", 99, 99, 1}}),
       {{-1, "grid", "mask_specs has no TEXT.CHARS and TEXT.LINES grid size"}}},
      {"no fields", MakeDoc(40, 16, {}),
       {{-1, "nofields", "mask_fields is empty, so the mask shows nothing"}}},
      {"line outside", MakeDoc(40, 16, {{"I:1112", 18, 1, 4}}), {{0, "outside", "line 18 outside 1-16"}}},
      {"chars outside, cells beyond the grid still owned",
       MakeDoc(50, 16, {{"I:1", 3, 45, 10}, {"I:2", 3, 54, 1}}),
       {{0, "outside", "chars 45-54 outside 1-50"},
        {1, "outside", "chars 54-54 outside 1-50"},
        {1, "overlap", "overlaps I:1 at line 3 char 54"}}},
      {"length 0, negative, null and absent take one cell; 2.9 takes two",
       MakeDoc(40, 16,
               {{"I:1", 1, 1, 0}, {"I:2", 1, 2, -4}, {"I:3", 1, 3, nullptr}, {"I:4", 1, 4, 2.9}, {"I:5", 1, 6, 1}}),
       {}},
      {"2.9 cells overlap the next char only when it is the second",
       MakeDoc(40, 16, {{"I:1", 1, 1, 2.9}, {"I:2", 1, 2, 1}}), {{1, "overlap", "overlaps I:1 at line 1 char 2"}}},
      {"positions cut toward zero", MakeDoc(40, 16, {{"I:1", 2.7, 0.4, 1}}),
       {{0, "outside", "chars 0-0 outside 1-40"}}},
      {"three fields on the same cells",
       MakeDoc(40, 16, {{"I:1", 1, 1, 4}, {"I:2", 1, 3, 4}, {"I:3", 1, 1, 8}}),
       {{1, "overlap", "overlaps I:1 at line 1 char 3"},
        {2, "overlap", "overlaps I:1 at line 1 char 1"},
        {2, "overlap", "overlaps I:2 at line 1 char 5"}}},
      {"a field met again after another is reported once",
       MakeDoc(40, 16, {{"I:1", 1, 1, 2}, {"I:2", 1, 3, 2}, {"I:3", 1, 5, 2}, {"I:4", 1, 1, 6}}),
       {{3, "overlap", "overlaps I:1 at line 1 char 1"},
        {3, "overlap", "overlaps I:2 at line 1 char 3"},
        {3, "overlap", "overlaps I:3 at line 1 char 5"}}},
      {"ids", MakeDoc(40, 16, {{"I:1", 1, 1, 1}, {"I:1", 2, 1, 1}, {"", 3, 1, 1}, {"I:1", 4, 1, 1}}),
       {{1, "dupid", "field_id I:1 already used by mask_fields/0"},
        {2, "noid", "no field_id, so no value can be bound to it"},
        {3, "dupid", "field_id I:1 already used by mask_fields/0"}}},
      {"same sign and type names the first field's id, empty when it had none",
       MakeDoc(40, 16,
               {{"", 1, 1, 1, "BUTTON.START"}, {"I:2", 2, 1, 1, "BUTTON.START"}, {"I:3", 3, 1, 1, "BUTTON.START",
                                                                                 "INPUT.BUTTON"}}),
       {{0, "noid", "no field_id, so no value can be bound to it"},
        {1, "samesign", "same field_sign and field_type as "}}},
      {"no position and nothing else for that field",
       MakeDoc(40, 16, {{"I:1", nullptr, 1, 1}, {"I:2", 99, nullptr, 100}}),
       {{0, "nopos", "no position"}, {1, "nopos", "no position"}}},
      {"without a grid only the walk runs", MakeDoc(nullptr, nullptr, {{"I:1", -5, 1000, 3}, {"I:2", -5, 1002, 1}}),
       {{-1, "grid", "mask_specs has no TEXT.CHARS and TEXT.LINES grid size"},
        {1, "overlap", "overlaps I:1 at line -5 char 1002"}}},
  };
  // In "without a grid only the walk runs", both dimensions are 0, so line -5 and char 1000 raise
  // no outside finding; I:1 owns 1000..1002 and I:2 at 1002 overlaps. In "same sign and type", the
  // first field has no id, so the text ends in "as ", and the third field's other type gives
  // nothing.
  for (const auto& c : cases) EXPECT_EQ(Findings(c.doc), c.want) << c.name;
}

TEST(Check, FindingsCarryFieldAndKind) {
  auto issues = Check(MakeDoc(40, 16, {{"I:1", 1, 1, 1, "A.B"}, {"I:2", 20, 1, 1, "A.B"}}));
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0], (Issue{1, "I:2", "warn", "same field_sign and field_type as I:1", "samesign"}));
  EXPECT_EQ(issues[1], (Issue{1, "I:2", "bad", "line 20 outside 1-16", "outside"}));
  EXPECT_EQ(issues[1].Path(), "record/mask/mask_fields/1");
  EXPECT_EQ((Issue{-1, "", "bad", "x", "grid"}).Path(), "record/mask/mask_specs");
  base::JsonWriter w;
  WriteJson(w, issues[0]);
  WriteJson(w, Issue{-1, "", "bad", "t", "grid"});
  // The two objects are written back to back; the second has no field_id member because its id is
  // empty, and neither has a rule.
  EXPECT_EQ(w.View(), R"({"field":1,"field_id":"I:2","kind":"warn","text":"same field_sign and field_type as I:1"})"
                      R"({"field":-1,"kind":"bad","text":"t"})");
}

// A field may claim at most as many cells as the grid is wide, 4096 without a grid, however
// long it says it is; the findings of fields within the grid do not change.
TEST(Check, OverlapWalkIsBounded) {
  // The field lengths far beyond the grid show that the claimed cells are capped while the outside
  // texts still report the full length.
  const struct {
    const char* name;
    Doc doc;
    std::vector<Want> want;
  } cases[] = {
      {"no grid: 4096 cells", MakeDoc(nullptr, nullptr, {{"I:1", 1, 1, 1e15}, {"I:2", 1, 4097, 1}, {"I:3", 1, 4096, 1}}),
       {{-1, "grid", "mask_specs has no TEXT.CHARS and TEXT.LINES grid size"},
        {2, "overlap", "overlaps I:1 at line 1 char 4096"}}},
      {"grid 50 wide: 50 cells", MakeDoc(50, 16, {{"I:1", 1, 45, 1e12}, {"I:2", 1, 95, 1}, {"I:3", 1, 94, 1}}),
       {{0, "outside", "chars 45-1000000000044 outside 1-50"},
        {1, "outside", "chars 95-95 outside 1-50"},
        {2, "outside", "chars 94-94 outside 1-50"},
        {2, "overlap", "overlaps I:1 at line 1 char 94"}}},
      {"a huge grid with huge fields stays cheap",
       MakeDoc(2000000000, 2000000000,
               {{"I:1", 1, 1, 2000000000}, {"I:2", 1, 1999999999, 2}, {"I:3", 2000000000, 1, 2000000000}}),
       {{1, "overlap", "overlaps I:1 at line 1 char 1999999999"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Findings(c.doc), c.want) << c.name;
}

// Reads record.mask from each example request and pins its grid, field count and exact findings,
// which include kind and field_id.
TEST(Check, BuiltInMasks) {
  const struct {
    const char* variant;
    int chars, lines;
    size_t fields;
    std::vector<Issue> want;
  } cases[] = {
      {"example", 40, 16, 17, {}},
      {"example_chargepoint", 50, 16, 30,
       {{27, "I:1125", "warn", "same field_sign and field_type as I:1122", "samesign"}}},
      {"example_meter", 32, 8, 16, {}},
  };
  for (const auto& c : cases) {
    std::string message = testing::Example("mask_output_request", c.variant);
    json::value v = json::parse(message);
    // Only the mask member is serialized again, so ParseDoc gets the mask object on its own.
    auto doc = ParseDoc(json::serialize(v.at("record").at("mask")));
    ASSERT_TRUE(doc) << c.variant;
    EXPECT_EQ(doc->Grid(), std::make_pair(c.chars, c.lines)) << c.variant;
    EXPECT_EQ(doc->fields.size(), c.fields) << c.variant;
    EXPECT_EQ(Check(*doc), c.want) << c.variant;
  }
}

}  // namespace
}  // namespace velk::mask
