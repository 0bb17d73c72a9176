/*
 * Builds an in-memory catalog of protocol documents from a file tree. JSON schemas come from the
 * schema directory, keyed by file name without ".json", and example payloads come from anywhere
 * under the input directory, keyed by name and variant. Load then pairs each "_request" schema
 * with its "_response" schema and their variants into endpoints. It lists every other schema,
 * apart from "_response" ones, as a reference with its title, and sorts both lists by name. The
 * accessors look documents up by name, and the WriteJson overloads serialize the result through
 * JsonWriter.
 */
#include "catalog/catalog.hpp"

#include <algorithm>
#include <utility>

#include <re2/re2.h>

#include "base/embedded.hpp"
#include "base/json_read.hpp"

namespace velk::catalog {

namespace {

constexpr std::string_view kRequestSuffix = "_request";
constexpr std::string_view kResponseSuffix = "_response";
constexpr std::string_view kJsonSuffix = ".json";

// "<name>[<variant>].txt", the variant starting with "example" and holding no "]"; the name is the
// shortest prefix that lets the rest match.
const RE2& exampleFileName() {
  // Compiled once, on first use. The lazy name gives "a[b][example].txt" the name "a[b]" and the
  // variant "example".
  static const RE2 re(R"(^(.+?)\[(example[^\]]*)\]\.txt$)");
  return re;
}

std::string_view baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  // The text after the last '/', or the whole path when there is none.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

base::Status loadSchemas(const base::FileTree& tree, DocumentMap& schemas) {
  auto entries = tree.ReadDir(kSchemaDir);
  if (!entries) return base::Fail(base::Wrap("catalog: read schema dir", entries.error()));
  for (const base::DirEntry& entry : *entries) {
    // Subdirectories and files without ".json" are skipped.
    if (entry.is_dir || !entry.name.ends_with(kJsonSuffix)) continue;
    auto bytes = tree.ReadFile(std::string(kSchemaDir) + "/" + entry.name);
    if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "catalog: read {}", entry.name));
    // One invalid schema fails the whole load, unlike invalid examples, which are skipped.
    if (!base::IsValidJson(*bytes)) return base::Fail(base::Errorf("catalog: {} is not valid JSON", entry.name));
    schemas.insert_or_assign(entry.name.substr(0, entry.name.size() - kJsonSuffix.size()), *bytes);
  }
  // An empty schema set is an error, so a successful load has at least one schema.
  if (schemas.empty()) return base::Fail(base::Errorf("catalog: no schemas embedded from {}", kSchemaDir));
  return {};
}

base::Status loadExamples(const base::FileTree& tree, ExampleMap& examples) {
  // Key "<name>[<variant>]" -> the depth of the file that holds it now.
  std::map<std::string, size_t, std::less<>> depths;
  base::Status walked = tree.Walk(kInputDir, [&](std::string_view path, bool is_dir) -> base::Status {
    if (is_dir) return {};
    std::string name, variant;
    const std::string_view file = baseName(path);
    // Files whose base name lacks the bracketed "example" variant form are ignored.
    if (!RE2::FullMatch(re2::StringPiece(file.data(), file.size()), exampleFileName(), &name, &variant)) {
      return {};
    }
    auto bytes = tree.ReadFile(path);
    if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "read {}", path));
    // Invalid JSON examples are dropped silently, while a read error ends the walk.
    if (!base::IsValidJson(*bytes)) return {};
    // Depth is the count of '/' in the path, so for one key a shallower file wins over deeper
    // ones.
    const size_t depth = static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
    std::string key = name + "[" + variant + "]";
    if (auto it = depths.find(key); it != depths.end()) {
      // Two files with the same key at the same depth fail the load. A deeper duplicate is
      // ignored, and a shallower one replaces the stored bytes below.
      if (it->second == depth) return base::Fail(base::Errorf("{}: variant {} already defined", path, key));
      if (it->second < depth) return {};
    }
    depths.insert_or_assign(std::move(key), depth);
    examples[name].insert_or_assign(std::move(variant), *bytes);
    return {};
  });
  if (!walked) return base::Fail(base::Wrap("catalog: read input dir", walked.error()));
  return {};
}

// The variants of examples[name]: "example" first, then the others in ascending byte order.
std::vector<std::string> variantsFor(const ExampleMap& examples, std::string_view name) {
  std::vector<std::string> out;
  auto it = examples.find(name);
  // An unknown name gives an empty list, which Strings writes as [].
  if (it == examples.end()) return out;
  out.reserve(it->second.size());
  // The default variant goes first when present; the loop skips it so it is not listed twice.
  if (it->second.contains(kDefaultVariant)) out.emplace_back(kDefaultVariant);
  for (const auto& [variant, bytes] : it->second) {
    if (variant != kDefaultVariant) out.push_back(variant);
  }
  return out;
}

// The document's top-level "title" when it is a text; any failure gives "".
std::string schemaTitle(std::string_view bytes) {
  auto doc = base::ParseJson(bytes);
  if (!doc || !doc->is_object()) return "";
  // FindMember also accepts another case form, such as "Title", when no exact "title" exists.
  const boost::json::value* title = base::FindMember(doc->get_object(), "title");
  if (title == nullptr || !title->is_string()) return "";
  return std::string(title->get_string());
}

std::string labelOf(std::string_view base) {
  std::string label(base);
  // Underscores become spaces: "get_user" gives "get user".
  std::replace(label.begin(), label.end(), '_', ' ');
  return label;
}

}  // namespace

// Loads from the embedded protocol tree.
base::Result<Catalog> Catalog::Load() { return Load(embedded::Protocol()); }

base::Result<Catalog> Catalog::Load(const base::FileTree& tree) {
  Catalog c;
  if (auto st = loadSchemas(tree, c.schemas_); !st) return base::Fail(st.error());
  // Pairing below needs both maps, so any failure in either stops the load with no partial
  // catalog.
  if (auto st = loadExamples(tree, c.examples_); !st) return base::Fail(st.error());

  // Pairing. A "_response" document is neither an endpoint nor a reference: it is reached
  // through its request's endpoint, or by name.
  for (const auto& [name, bytes] : c.schemas_) {
    if (name.ends_with(kRequestSuffix)) {
      Endpoint e;
      // Strips "_request": "get_user_request" gives base "get_user" and looks for
      // "get_user_response".
      e.base = name.substr(0, name.size() - kRequestSuffix.size());
      e.label = labelOf(e.base);
      e.request = name;
      std::string response = e.base + std::string(kResponseSuffix);
      // response stays empty without a matching schema, yet response variants are still looked up
      // by that name and can be non-empty.
      if (c.schemas_.contains(response)) e.response = response;
      e.request_variants = variantsFor(c.examples_, name);
      e.response_variants = variantsFor(c.examples_, response);
      c.endpoints_.push_back(std::move(e));
    } else if (!name.ends_with(kResponseSuffix)) {
      // A schema with no string title gets "".
      c.references_.push_back(Reference{name, schemaTitle(bytes)});
    }
  }
  // std::string compares as unsigned bytes.
  std::sort(c.endpoints_.begin(), c.endpoints_.end(),
            [](const Endpoint& a, const Endpoint& b) { return a.base < b.base; });
  std::sort(c.references_.begin(), c.references_.end(),
            [](const Reference& a, const Reference& b) { return a.name < b.name; });
  return c;
}

bool Catalog::HasSchema(std::string_view name) const { return schemas_.contains(name); }

std::optional<std::string_view> Catalog::Schema(std::string_view name) const {
  auto it = schemas_.find(name);
  if (it == schemas_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Catalog::ResponseSchemaFor(std::string_view record_type) const {
  // Returns the response schema's name, not its bytes, and only when that schema exists.
  std::string name = std::string(record_type) + std::string(kResponseSuffix);
  if (!schemas_.contains(name)) return std::nullopt;
  return name;
}

std::optional<std::string_view> Catalog::Example(std::string_view name, std::string_view variant) const {
  // An empty variant means the default one.
  if (variant.empty()) variant = kDefaultVariant;
  auto it = examples_.find(name);
  if (it == examples_.end()) return std::nullopt;
  auto v = it->second.find(variant);
  if (v == it->second.end()) return std::nullopt;
  return v->second;
}

void WriteJson(base::JsonWriter& w, const Endpoint& endpoint) {
  w.BeginObject();
  w.Key("base").String(endpoint.base);
  w.Key("label").String(endpoint.label);
  w.Key("request").String(endpoint.request);
  // The response key is left out, not written empty, when there is no response schema.
  if (!endpoint.response.empty()) w.Key("response").String(endpoint.response);
  // Variant lists are always arrays, [] when there are no examples.
  w.Key("request_variants").Strings(endpoint.request_variants);
  w.Key("response_variants").Strings(endpoint.response_variants);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Reference& reference) {
  w.BeginObject();
  w.Key("name").String(reference.name);
  w.Key("title").String(reference.title);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Catalog& catalog) {
  // Both lists only ever grow during Load, so an empty one is one that was never filled.
  w.BeginObject();
  w.Key("endpoints");
  // Here an empty list is written as null, while the variant lists inside each endpoint use [].
  if (catalog.Endpoints().empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Endpoint& e : catalog.Endpoints()) WriteJson(w, e);
    w.EndArray();
  }
  w.Key("references");
  if (catalog.References().empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Reference& r : catalog.References()) WriteJson(w, r);
    w.EndArray();
  }
  w.EndObject();
}

std::string ToJson(const Catalog& catalog) {
  base::JsonWriter w;
  WriteJson(w, catalog);
  return w.Take();
}

}  // namespace velk::catalog
