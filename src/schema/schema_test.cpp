/*
 * Tests for Schema: every case of the shared case file judged by Validate, Parse's error texts,
 * how ValidateAt resolves pointers and prefixes base paths, how hops along a reference chain are
 * counted, when the pattern cache compiles and how copies share it, concurrent validation on a
 * cold cache, and the protocol's example messages against their documents. The helpers record a
 * failure but still hand back a usable value, so one bad input fails its test through the
 * comparisons that follow instead of stopping the run.
 */
#include "schema/schema.hpp"

#include <atomic>
#include <filesystem>
#include <ostream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/json_read.hpp"

namespace velk::schema {

// Lets gtest print each Issue as {path | message} when an EXPECT_EQ on issue vectors fails; it is
// found by argument-dependent lookup because it sits in Issue's namespace.
void PrintTo(const Issue& issue, std::ostream* os) {
  *os << "{" << issue.path << " | " << issue.message << "}";
}

namespace {

namespace json = boost::json;

// On unreadable text this records a non-fatal failure and returns JSON null, so the calling test
// goes on and fails on its own expectations.
json::value MustParse(std::string_view text) {
  auto v = base::ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

// The fallback is the schema of "{}", which carries no applied keyword and so reports no issue for
// any value.
Schema MustSchema(std::string_view text) {
  auto s = Schema::Parse(text);
  if (!s) ADD_FAILURE() << s.error().Text() << " in " << text;
  return s ? *s : *Schema::Parse("{}");
}

// Turns a case's expected list of {"path", "message"} objects into Issues in the same order, since
// EXPECT_EQ compares the vectors element by element and order matters.
std::vector<Issue> IssuesOf(const json::value& list) {
  std::vector<Issue> out;
  for (const auto& i : list.as_array()) {
    out.push_back(Issue{std::string(i.at("path").as_string()), std::string(i.at("message").as_string())});
  }
  return out;
}

// The shared cases: every case of testdata/validator-cases.json, judged from the empty path.
TEST(SchemaCases, SharedFile) {
  auto text = base::ReadFile(std::filesystem::path(VELK_SOURCE_DIR) / "testdata/validator-cases.json");
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  json::value file = MustParse(*text);
  const json::object& documents = file.at("documents").as_object();
  const json::array& cases = file.at("cases").as_array();
  // Guards against a truncated or emptied case file passing with nothing checked.
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    const std::string name(c.at("name").as_string());
    SCOPED_TRACE(name);
    const json::object& o = c.as_object();
    // A case either names a shared document by its key in "documents" or carries its own inline
    // "schema".
    const json::value& schema_value =
        o.contains("document") ? documents.at(o.at("document").as_string()) : o.at("schema");
    // Parse takes bytes, so the chosen schema value is written back to JSON text first.
    Schema schema = MustSchema(base::ToJson(schema_value));
    EXPECT_EQ(schema.Validate(o.at("instance")), IssuesOf(o.at("issues")));
  }
}

TEST(SchemaParse, Errors) {
  auto not_json = Schema::Parse("{\"type\":");
  ASSERT_FALSE(not_json.has_value());
  auto reader = base::ParseJson("{\"type\":");
  ASSERT_FALSE(reader.has_value());
  // The reader's own error for the same bytes, with "schema: " in front, is the whole expected
  // text.
  EXPECT_EQ(not_json.error().Text(), "schema: " + reader.error().Text());

  // Every non-object top-level kind gives one and the same error; the last line shows that
  // whitespace around an object is accepted.
  for (std::string_view text : {"[]", "5", "\"object\"", "null", "true"}) {
    auto r = Schema::Parse(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().Text(), "schema: not a JSON object") << text;
  }
  EXPECT_TRUE(Schema::Parse(" {} ").has_value());
}

// A document in the shape of the protocol's: a head definition reached through a reference, and
// a reference chain d0 -> d1 -> ... -> d20 whose links carry a type of their own.
std::string HeadDocument() {
  // Links d0 to d19 each point at the next and carry type number; d20, added below, is the only
  // link typed string.
  std::string chain;
  for (int i = 0; i < 20; ++i) {
    chain += "\"d" + std::to_string(i) + "\":{\"$ref\":\"#/$defs/d" + std::to_string(i + 1) +
             "\",\"type\":\"number\"},";
  }
  return R"({
    "type": "object",
    "properties": {"head": {"$ref": "#/$defs/head_alias"}},
    "$defs": {
      )" + chain + R"("d20": {"type": "string"},
      "head_alias": {"$ref": "#/$defs/definition_head"},
      "definition_head": {
        "type": "object",
        "required": ["record_type", "record_udt"],
        "properties": {
          "record_type": {"type": "string", "minLength": 3, "pattern": "^[a-z_]*$"},
          "record_udt": {"type": "string", "format": "date-time"},
          "record_pagination": {"type": "number", "minimum": 1, "multipleOf": 1}
        },
        "additionalProperties": false
      },
      "list": [{"type": "string"}],
      "a/b": {"type": "boolean"}
    }
  })";
}

TEST(SchemaValidateAt, PointersAndBasePaths) {
  Schema s = MustSchema(HeadDocument());
  json::value head = MustParse(R"({"record_type": "X", "record_pagination": 0, "extra": 1})");
  // The list fixes the whole order: the missing required member first, then the named properties,
  // then the member additionalProperties rejects. A pagination of 0 breaks minimum 1 yet satisfies
  // multipleOf 1.
  const std::vector<Issue> want_head = {
      {"/head/record_udt", "required property missing"},
      {"/head/record_pagination", "less than minimum 1"},
      {"/head/record_type", "shorter than minLength 3"},
      {"/head/record_type", "does not match pattern ^[a-z_]*$"},
      {"/head/extra", "property not allowed"},
  };
  // Three routes, the direct pointer, an alias one reference away and the whole message through
  // properties.head, must give the identical list.
  EXPECT_EQ(s.ValidateAt("#/$defs/definition_head", head, "/head"), want_head);
  // Through a reference chain, the same node.
  EXPECT_EQ(s.ValidateAt("#/$defs/head_alias", head, "/head"), want_head);
  // The same head inside the whole message.
  json::value message = MustParse(R"({"head": {"record_type": "X", "record_pagination": 0, "extra": 1}})");
  EXPECT_EQ(s.Validate(message), want_head);
  // Any base path, including one with an array index, and the empty one.
  EXPECT_EQ(s.ValidateAt("#/$defs/definition_head", MustParse(R"({"record_type": "ping"})"),
                         "/references/0/head"),
            (std::vector<Issue>{{"/references/0/head/record_udt", "required property missing"}}));
  // The JSON text of the type keyword, quotes included, appears in the message, and an empty base
  // path leaves the value's own path empty.
  EXPECT_EQ(s.ValidateAt("#/$defs/definition_head", MustParse("5"), ""),
            (std::vector<Issue>{{"", "expected \"object\", got number"}}));
  // Escaped tokens are decoded as in any reference.
  EXPECT_EQ(s.ValidateAt("#/$defs/a~1b", MustParse("1"), "/x"),
            (std::vector<Issue>{{"/x", "expected \"boolean\", got number"}}));
}

TEST(SchemaValidateAt, UnresolvablePointerReportsNothing) {
  Schema s = MustSchema(HeadDocument());
  json::value bad = MustParse(R"({"record_type": 5})");
  // Each pointer here resolves to nothing: a missing member, one without the leading "#/", a bare
  // "#" or empty text, an index into an array, and a step into a string. Without resolution the
  // bad record_type raises no issue.
  for (std::string_view pointer :
       {"#/$defs/missing", "#/$defs/definition_head/nope", "$defs/definition_head", "#", "",
        "#/$defs/list/0", "#/type/x", "definition_head"}) {
    EXPECT_EQ(s.ValidateAt(pointer, bad, "/head"), std::vector<Issue>{}) << pointer;
  }
  // A pointer to something that is not an object (here the root's "type" text) checks nothing.
  EXPECT_EQ(s.ValidateAt("#/type", bad, "/head"), std::vector<Issue>{});
}

TEST(SchemaValidateAt, PointerCountsAsTheFirstHop) {
  // {"$ref": pointer} takes one hop to reach the pointer's target, so d1 reaches d20 within 20
  // hops while d0 stops at d19, whose own type then applies.
  Schema s = MustSchema(HeadDocument());
  // Counting: the pointer itself is hop 1 and reaches d1, and d1 to d20 is 19 more, 20 in all, so
  // d20's string type applies and the number type of the links passed through does not.
  EXPECT_EQ(s.ValidateAt("#/$defs/d1", MustParse("\"s\""), "/v"), std::vector<Issue>{});
  // From d0 the 20th hop lands on d19, and d19's number type is the one judged.
  EXPECT_EQ(s.ValidateAt("#/$defs/d0", MustParse("\"s\""), "/v"),
            (std::vector<Issue>{{"/v", "expected \"number\", got string"}}));
}

// Four distinct pattern texts: "^[a-z]*$" is shared by a, b and the item definition, "^(?=x)" does
// not compile under RE2, then "^(x|y)+$" and the propertyNames "^[a-z]+$".
constexpr std::string_view kPatternDocument = R"json({
  "type": "object",
  "properties": {
    "a": {"type": "string", "pattern": "^[a-z]*$"},
    "b": {"type": "string", "pattern": "^[a-z]*$"},
    "c": {"type": "string", "pattern": "^(?=x)"},
    "d": {"type": "string", "pattern": "^(x|y)+$"},
    "list": {"items": {"$ref": "#/$defs/item"}}
  },
  "propertyNames": {"pattern": "^[a-z]+$"},
  "$defs": {"item": {"type": "string", "pattern": "^[a-z]*$", "minLength": 2}}
})json";

TEST(SchemaPatterns, CompiledOncePerDocument) {
  Schema s = MustSchema(kPatternDocument);
  // Parse compiles nothing, so the count is 0 until a validation meets a pattern.
  EXPECT_EQ(s.PatternCompilations(), 0u) << "the cache starts empty";
  json::value v = MustParse(R"({"a": "A", "b": "b", "c": "c", "d": "xz", "list": ["ok", "Bad", "x"]})");
  // "c" gives no issue because its pattern does not compile, and "x" matches the item pattern but
  // is one code point, under minLength 2.
  const std::vector<Issue> want = {
      {"/a", "does not match pattern ^[a-z]*$"},
      {"/d", "does not match pattern ^(x|y)+$"},
      {"/list/1", "does not match pattern ^[a-z]*$"},
      {"/list/2", "shorter than minLength 2"},
  };
  EXPECT_EQ(s.Validate(v), want);
  // "^[a-z]*$", "^(?=x)" (does not compile), "^(x|y)+$", "^[a-z]+$".
  EXPECT_EQ(s.PatternCompilations(), 4u);
  // Repeated validations of the same value must neither change the issues nor add compilations.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.Validate(v), want);
  EXPECT_EQ(s.PatternCompilations(), 4u) << "no pattern is compiled again, not even a failed one";

  // Copies share the document's cache; another parse of the same bytes has its own.
  Schema copy = s;
  EXPECT_EQ(copy.Validate(v), want);
  EXPECT_EQ(s.PatternCompilations(), 4u);
  Schema other = MustSchema(kPatternDocument);
  EXPECT_EQ(other.PatternCompilations(), 0u);
}

TEST(SchemaPatterns, OnlyPatternsMetAreCompiled) {
  Schema s = MustSchema(kPatternDocument);
  // The type mismatch on "b" keeps its pattern from being met, leaving the member names' pattern
  // as the one compilation.
  EXPECT_EQ(s.Validate(MustParse(R"({"b": 5})")),
            (std::vector<Issue>{{"/b", "expected \"string\", got number"}}));
  EXPECT_EQ(s.PatternCompilations(), 1u) << "only the propertyNames pattern was met";
}

TEST(SchemaConcurrency, ConcurrentValidationsAgree) {
  // A cold cache: every thread races for the first compilation of each pattern.
  Schema s = MustSchema(kPatternDocument);
  const json::value values[] = {
      MustParse(R"({"a": "A", "b": "b", "c": "c", "d": "xz", "list": ["ok", "Bad", "x"]})"),
      MustParse(R"({"a": "abc", "Upper": 1, "list": ["xy", "zz"]})"),
      MustParse(R"({"a": 1, "list": [1, "é"]})"),
  };
  std::vector<std::vector<Issue>> want;
  {
    // The expected lists come from a separate parse so that s's cache is still cold when the
    // threads start.
    Schema reference = MustSchema(kPatternDocument);
    for (const auto& v : values) want.push_back(reference.Validate(v));
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Spreads the threads over the values, e.g. t = 2, i = 5 gives 7 % 3 = 1.
        size_t k = static_cast<size_t>(t + i) % std::size(values);
        std::vector<Issue> got = (i % 2 == 0)
                                     ? s.Validate(values[k])
                                     : s.ValidateAt("#", values[k], "");  // "#": no pointer
        if (i % 2 == 0 && got != want[k]) ++mismatches;
        if (i % 2 == 1 && !got.empty()) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  // Still exactly 4 after 8 threads of 300 validations, so no pattern was compiled twice under the
  // race.
  EXPECT_EQ(s.PatternCompilations(), 4u);
}

// Every example message of the protocol conforms to the schema document of its name.
TEST(SchemaProtocol, ExamplesConformToTheirDocuments) {
  const std::filesystem::path root(VELK_SOURCE_DIR);
  const auto schema_dir = root / "schema/1.3.0";
  const auto input_dir = root / "input";
  if (!std::filesystem::is_directory(schema_dir) || !std::filesystem::is_directory(input_dir)) {
    GTEST_SKIP() << "no protocol documents in the source tree";
  }
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(input_dir)) {
    const std::string file = entry.path().filename().string();
    const size_t bracket = file.find('[');
    // An example is named "<name>[...].txt" and is judged by "<name>.json"; "ping[1].txt", for
    // instance, needs ping.json.
    if (!entry.is_regular_file() || bracket == std::string::npos || !file.ends_with("].txt")) continue;
    const std::string name = file.substr(0, bracket);
    auto doc = base::ReadFile(schema_dir / (name + ".json"));
    if (!doc) continue;
    auto example = base::ReadFile(entry.path());
    ASSERT_TRUE(example.has_value());
    auto value = base::ParseJson(*example);
    if (!value) continue;  // not an example message
    Schema s = MustSchema(*doc);
    EXPECT_EQ(s.Validate(*value), std::vector<Issue>{}) << file;
    // The head is judged a second time on its own through definition_head, with paths under
    // "/head".
    EXPECT_EQ(s.ValidateAt("#/$defs/definition_head", value->at("head"), "/head"), std::vector<Issue>{})
        << file;
    ++checked;
  }
  // Skips rather than passes when the directories exist but no pair could be checked.
  if (checked == 0) GTEST_SKIP() << "no example messages with documents";
}

}  // namespace
}  // namespace velk::schema
