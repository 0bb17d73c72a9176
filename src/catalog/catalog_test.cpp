/*
 * Tests for loading the catalog, both from the built-in protocol tree and from small fixture
 * trees. BuiltIn loads the built-in catalog once and keeps it for every test, so those tests check
 * the real pairing counts, variant lists and byte identity. Fixture tests build a Tree that owns
 * its file bytes and outlives the catalog made from it. They cover the pairing rules, variant
 * order, the JSON form, the depth rule for examples and the exact load error texts.
 */
#include "catalog/catalog.hpp"

#include <memory>
#include <set>
#include <utility>

#include <gtest/gtest.h>

#include "base/embedded.hpp"
#include "base/json_read.hpp"
#include "schema/schema.hpp"

namespace velk::catalog {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// A small file tree owning its bytes. Not movable: the tree and the catalog view the strings.
class Tree {
 public:
  // files_ is moved in before entries_ are made from its strings, and tree_ is built from
  // entries_. Members are destroyed in reverse order, so tree_ goes first, then entries_, and
  // files_ last.
  explicit Tree(Files files) : files_(std::move(files)) {
    for (const auto& [path, data] : files_) entries_.push_back(base::FileEntry{path, data});
    tree_ = std::make_unique<base::FileTree>(entries_);
  }
  // Copying is deleted because a copy's entries would still refer to the original's strings. With
  // no move declared, the class cannot be moved either.
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  const base::FileTree& get() const { return *tree_; }

 private:
  Files files_;
  std::vector<base::FileEntry> entries_;
  std::unique_ptr<base::FileTree> tree_;
};

// A function-local static is initialised once, on first use. Aborting on failure keeps every later
// test from running against a catalog that was never loaded.
const Catalog& BuiltIn() {
  static const Catalog c = [] {
    auto loaded = Catalog::Load();
    if (!loaded) {
      ADD_FAILURE() << loaded.error().Text();
      std::abort();
    }
    return std::move(*loaded);
  }();
  return c;
}

// The bases are not listed in sorted order ("status" comes before "ping", "parameters_set" is
// last), so the test sorts a copy before comparing it with the catalog's ascending order.
const std::vector<std::string> kBases = {
    "archive_get",      "archive_list",      "charge_event",      "charge_process",
    "charge_start",     "display_input",     "display_output",    "emaid_get",
    "error",            "key_get",           "mask_output",       "measurement_change",
    "measurement_configuration", "measurement_create", "module_get", "parameters_delete",
    "parameters_get",   "parameters_list",   "status",            "ping",
    "tariffs_list",     "trigger_delete",    "trigger_get",       "trigger_set",
    "triggers_list",    "verification_get",  "verification_set",  "parameters_set",
};

TEST(BuiltIn, EndpointsAndTheOneReference) {
  const Catalog& c = BuiltIn();
  std::vector<std::string> bases;
  for (const Endpoint& e : c.Endpoints()) {
    bases.push_back(e.base);
    EXPECT_EQ(e.request, e.base + "_request");
    EXPECT_EQ(e.response, e.base + "_response");
    EXPECT_TRUE(c.HasSchema(e.request)) << e.base;
    EXPECT_TRUE(c.HasSchema(e.response)) << e.base;
  }
  std::vector<std::string> want = kBases;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(bases, want);
  EXPECT_EQ(c.Endpoints().size(), 28u);
  // Every built-in document other than the request/response pairs is "all", whose title comes from
  // its top-level "title" member.
  EXPECT_EQ(c.References(), (std::vector<Reference>{{"all", "velk all schema"}}));
  EXPECT_TRUE(c.HasSchema("all"));

  // 28 pairs and "all": the 57 documents of the schema directory.
  auto listing = embedded::Protocol().ReadDir(kSchemaDir);
  ASSERT_TRUE(listing.has_value());
  // 28 endpoints × 2 documents + "all" = 57 files, so the schema directory holds nothing beyond
  // these.
  EXPECT_EQ(listing->size(), 57u);

  auto mc = std::find_if(c.Endpoints().begin(), c.Endpoints().end(),
                         [](const Endpoint& e) { return e.base == "measurement_configuration"; });
  ASSERT_NE(mc, c.Endpoints().end());
  // The label replaces every underscore with a blank, not only the first one.
  EXPECT_EQ(mc->label, "measurement configuration");
}

TEST(BuiltIn, Variants) {
  // Lists only the names with more than "example". Every other request and response must have
  // exactly {"example"}, and "example" always comes first.
  const std::map<std::string, std::vector<std::string>> further = {
      {"charge_event_request", {"example", "example_with_charge_end"}},
      {"display_output_request", {"example", "example_chargepoint", "example_meter"}},
      {"emaid_get_request", {"example", "example_via_vehicle"}},
      {"error_request", {"example", "example_hardware_internal", "example_hardware_request"}},
      {"mask_output_request", {"example", "example_chargepoint", "example_meter"}},
      {"parameters_list_response", {"example", "example_measurement"}},
      {"ping_response", {"example", "example_with_participants", "example_with_reference_jws"}},
      {"tariffs_list_request", {"example", "example_cp_in_location", "example_cp_search"}},
  };
  auto want = [&](const std::string& name) {
    auto it = further.find(name);
    return it == further.end() ? std::vector<std::string>{"example"} : it->second;
  };
  for (const Endpoint& e : BuiltIn().Endpoints()) {
    EXPECT_EQ(e.request_variants, want(e.request)) << e.request;
    EXPECT_EQ(e.response_variants, want(e.response)) << e.response;
  }
  // 56 names, one request and one response per endpoint, each with at least "example". "all" has
  // no examples.
  EXPECT_EQ(BuiltIn().Examples().size(), 56u);
  EXPECT_FALSE(BuiltIn().Example("all", "").has_value());
}

TEST(BuiltIn, BytesStayAsBuiltIn) {
  const Catalog& c = BuiltIn();
  const base::FileTree& tree = embedded::Protocol();

  auto doc = c.Schema("ping_request");
  ASSERT_TRUE(doc.has_value());
  // Equal data() pointers show that the catalog hands out a view into the tree's bytes, not a copy
  // of them.
  EXPECT_EQ(doc->data(), tree.ReadFile("schema/1.3.0/ping_request.json")->data());
  EXPECT_FALSE(c.Schema("ping_request.json").has_value());
  EXPECT_FALSE(c.Schema("nothing").has_value());

  // A file directly in input wins over the set-aside drafts in input/drafts.
  for (const std::string variant : {"example_chargepoint", "example_meter"}) {
    // The drafts lie one directory deeper, so the file directly in input wins. EXPECT_NE checks
    // that the two contents differ, so the comparison above can tell which file was chosen.
    auto ex = c.Example("mask_output_request", variant);
    ASSERT_TRUE(ex.has_value()) << variant;
    EXPECT_EQ(ex->data(), tree.ReadFile("input/mask_output_request[" + variant + "].txt")->data());
    EXPECT_NE(*ex, *tree.ReadFile("input/drafts/mask_output_request[" + variant + "].txt"));
  }

  // An empty variant is "example".
  ASSERT_TRUE(c.Example("ping_response", "").has_value());
  // An empty variant is looked up as kDefaultVariant, so both calls reach the same bytes.
  EXPECT_EQ(c.Example("ping_response", "")->data(), c.Example("ping_response", "example")->data());
  EXPECT_FALSE(c.Example("ping_response", "none").has_value());
  EXPECT_FALSE(c.Example("nothing", "example").has_value());
}

TEST(BuiltIn, ResponseSchemaFor) {
  EXPECT_EQ(BuiltIn().ResponseSchemaFor("ping"), std::optional<std::string>("ping_response"));
  EXPECT_EQ(BuiltIn().ResponseSchemaFor("mask_output"), std::optional<std::string>("mask_output_response"));
  // "ping_request" would need "ping_request_response", which does not exist.
  EXPECT_EQ(BuiltIn().ResponseSchemaFor("ping_request"), std::nullopt);
  // The empty name looks for "_response", which is absent.
  EXPECT_EQ(BuiltIn().ResponseSchemaFor(""), std::nullopt);
}

TEST(BuiltIn, ExamplesIsACopySharingTheBytes) {
  ExampleMap copy = BuiltIn().Examples();
  ASSERT_TRUE(copy.contains("ping_response"));
  // The copied inner map's view points at the same bytes as the catalog's own map.
  const char* bytes = copy["ping_response"]["example"].data();
  EXPECT_EQ(bytes, BuiltIn().Example("ping_response", "example")->data());
  // Erasing from the copy leaves the catalog's maps untouched, as the next two checks confirm.
  copy["ping_response"].erase("example");
  copy.erase("ping_request");
  EXPECT_TRUE(BuiltIn().Example("ping_response", "example").has_value());
  EXPECT_TRUE(BuiltIn().Example("ping_request", "example").has_value());
}

// Every example message conforms to the schema document of its own name.
TEST(BuiltIn, EveryExampleConformsToItsDocument) {
  int checked = 0;
  for (const auto& [name, variants] : BuiltIn().Examples()) {
    auto doc = BuiltIn().Schema(name);
    ASSERT_TRUE(doc.has_value()) << "no document for the examples of " << name;
    auto s = schema::Schema::Parse(*doc);
    ASSERT_TRUE(s.has_value()) << name << ": " << s.error().Text();
    for (const auto& [variant, bytes] : variants) {
      auto message = base::ParseJson(bytes);
      ASSERT_TRUE(message.has_value()) << name << "[" << variant << "]";
      for (const schema::Issue& issue : s->Validate(*message)) {
        ADD_FAILURE() << name << "[" << variant << "] " << issue.path << ": " << issue.message;
      }
      ++checked;
    }
  }
  // 56 default examples plus 13 further variants (1+2+1+2+2+1+2+2 from the table in Variants).
  EXPECT_EQ(checked, 56 + 13);
}

TEST(Fixture, PairingAndJsonForm) {
  // Only files directly in schema/1.3.0 that end in ".json" count, so old/d_request and README.md
  // are skipped. Examples need a variant starting with "example" and a name ending exactly in
  // "].txt", which drops [sample] and the .screen.txt file. "[example].txt" also does not add a
  // third name.
  Tree t({
      {"schema/1.3.0/a_request.json", R"({"title": "velk a_request schema"})"},
      {"schema/1.3.0/b_x_request.json", "{}"},
      {"schema/1.3.0/b_x_response.json", "{}"},
      {"schema/1.3.0/c_response.json", " {} "},  // its request is missing
      {"schema/1.3.0/zeta.json", R"({"title": "Zeta <&>"})"},
      {"schema/1.3.0/alpha.json", R"({"title": 5})"},
      {"schema/1.3.0/list.json", "[1]"},
      {"schema/1.3.0/README.md", "not JSON, not a schema"},
      {"schema/1.3.0/old/d_request.json", "{}"},
      {"input/a_request[example_b].txt", "{}"},
      {"input/a_request[example].txt", "{}"},
      {"input/a_request[example_a].txt", "{}"},
      {"input/a_request[example-z].txt", "{}"},
      {"input/a_request[sample].txt", "{}"},
      {"input/[example].txt", "{}"},
      {"input/a_response[example].txt", R"({"r": 1})"},
      {"input/b_x_request[example].txt", "{"},  // not valid JSON: absent
      {"input/notes/a_request[example_c].screen.txt", "{}"},
      {"input/docs/a_request[example_d].txt", "[]"},
  });
  auto c = Catalog::Load(t.get());
  ASSERT_TRUE(c.has_value()) << c.error().Text();

  EXPECT_EQ(ToJson(*c),
            R"({"endpoints":[)"
            R"({"base":"a","label":"a","request":"a_request",)"
            R"("request_variants":["example","example-z","example_a","example_b","example_d"],)"
            R"("response_variants":["example"]},)"
            R"({"base":"b_x","label":"b x","request":"b_x_request","response":"b_x_response",)"
            R"("request_variants":[],"response_variants":[]}],)"
            R"("references":[{"name":"alpha","title":""},{"name":"list","title":""},)"
            R"({"name":"zeta","title":"Zeta \u003c\u0026\u003e"}]})");

  // The orphan response is reachable by name only.
  EXPECT_TRUE(c->HasSchema("c_response"));
  // The schema bytes are kept with their surrounding blanks.
  EXPECT_EQ(c->Schema("c_response"), std::optional<std::string_view>(" {} "));
  // ResponseSchemaFor looks only for the document, so it finds c_response although "c" has no
  // endpoint.
  EXPECT_EQ(c->ResponseSchemaFor("c"), std::optional<std::string>("c_response"));
  EXPECT_FALSE(c->HasSchema("d_request"));
  EXPECT_FALSE(c->HasSchema("README"));

  EXPECT_EQ(c->Example("a_response", ""), std::optional<std::string_view>(R"({"r": 1})"));
  EXPECT_EQ(c->Example("a_request", "example_d"), std::optional<std::string_view>("[]"));
  EXPECT_FALSE(c->Example("b_x_request", "example").has_value());
  EXPECT_FALSE(c->Example("a_request", "sample").has_value());
  // Only a_request and a_response remain as example names.
  EXPECT_EQ(c->Examples().size(), 2u);
}

TEST(Fixture, NeverFilledListsAreNull) {
  Tree t({{"schema/1.3.0/x_response.json", "{}"}, {"input/NOTES.md", "notes"}});
  auto c = Catalog::Load(t.get());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // A lone response makes neither an endpoint nor a reference, so both lists stay null. An
  // endpoint's variant lists, by contrast, are arrays even when empty.
  EXPECT_EQ(ToJson(*c), R"({"endpoints":null,"references":null})");
}

TEST(Fixture, DepthRule) {
  struct Case {
    std::string name;
    Files input;
    std::string want;
  };
  // The winner depends only on depth, not on where a file stands in the list. An invalid file
  // neither takes a place nor clashes with a valid one at the same depth.
  const std::vector<Case> cases = {
      {"subdirectory walked first",
       {{"input/a/p[example].txt", R"("a")"}, {"input/p[example].txt", R"("top")"}},
       R"("top")"},
      {"subdirectory walked after",
       {{"input/p[example].txt", R"("top")"}, {"input/z/p[example].txt", R"("z")"}},
       R"("top")"},
      {"shallower subdirectory wins",
       {{"input/a/b/p[example].txt", R"("deep")"}, {"input/c/p[example].txt", R"("c")"}},
       R"("c")"},
      {"invalid file takes no place",
       {{"input/p[example].txt", "{"}, {"input/z/p[example].txt", R"("z")"}},
       R"("z")"},
      {"invalid file is no duplicate",
       {{"input/a/p[example].txt", "{"}, {"input/b/p[example].txt", R"("b")"}},
       R"("b")"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Files files = tc.input;
    // Each case adds a schema document so that Load does not fail first with "no schemas
    // embedded".
    files.emplace_back("schema/1.3.0/p.json", "{}");
    Tree t(files);
    auto c = Catalog::Load(t.get());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    EXPECT_EQ(c->Example("p", "example"), std::optional<std::string_view>(tc.want));
  }
}

TEST(Fixture, LoadErrors) {
  struct Case {
    std::string name;
    Files files;
    std::string want;
  };
  // Where the input directory should exist, a case includes "input/x", leaving the named fault as
  // the only one. The duplicate error names the second path, input/two, and the schema files under
  // old/ or not ending in ".json" count as no schema document.
  const std::vector<Case> cases = {
      {"no schema directory",
       {{"input/p[example].txt", "{}"}},
       "catalog: read schema dir: open schema/1.3.0: file does not exist"},
      {"schema not JSON",
       {{"schema/1.3.0/a.json", "{}"}, {"schema/1.3.0/bad.json", R"({"a":)"}, {"input/x", ""}},
       "catalog: bad.json is not valid JSON"},
      {"no schema document",
       {{"schema/1.3.0/README.md", "x"}, {"schema/1.3.0/old/a.json", "{}"}, {"input/x", ""}},
       "catalog: no schemas embedded from schema/1.3.0"},
      {"no input directory",
       {{"schema/1.3.0/a.json", "{}"}},
       "catalog: read input dir: open input: file does not exist"},
      {"one variant twice at the same depth",
       {{"schema/1.3.0/a.json", "{}"},
        {"input/one/p[example_x].txt", "{}"},
        {"input/two/p[example_x].txt", "{}"}},
       "catalog: read input dir: input/two/p[example_x].txt: variant p[example_x] already defined"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Tree t(tc.files);
    auto c = Catalog::Load(t.get());
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().Text(), tc.want);
  }
}

}  // namespace
}  // namespace velk::catalog
