// The protocol catalog: the built-in JSON Schema documents and example messages, paired into
// endpoints (a request document with its response) and references (every other document).
//
//   base::Result<catalog::Catalog> c = catalog::Catalog::Load();
//   if (!c) return c.error();                    // "catalog: ...", stops the start-up
//   c->Endpoints()[0].base;                      // "archive_get"
//   std::optional<std::string_view> doc = c->Schema("ping_request");
//   std::optional<std::string_view> ex = c->Example("mask_output_request", "example_meter");
//   std::string json = catalog::ToJson(*c);      // {"endpoints":[...],"references":[...]}
//
// Sources, inside a file tree (embedded::Protocol() for the built-in one):
//   "schema/1.3.0/<name>.json": one schema document each, keyed by <name>.
//   "input/...": every file, at any depth, named "<name>[<variant>].txt" where the variant starts
//       with "example" is an example of <name>. A file nearer to "input" (fewer "/" in its path)
//       wins over one of the same name and variant deeper down; two at the same depth are an
//       error. Example files that are not valid JSON, and files named otherwise, are ignored.
//
// The document bytes are kept exactly as they are in the tree, as views into it: the tree must
// outlive the catalog and every map taken from it (the built-in tree lives for the whole program).
//
// Thread safety: Load builds the catalog; afterwards it is never changed, and any number of
// threads may read it at once without locking.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/filetree.hpp"
#include "base/json.hpp"

namespace velk::catalog {

// Where the documents lie inside the tree.
inline constexpr std::string_view kSchemaDir = "schema/1.3.0";
inline constexpr std::string_view kInputDir = "input";
// The variant an empty variant name stands for, and the one listed first.
inline constexpr std::string_view kDefaultVariant = "example";

// Document name (or variant name) -> the document's bytes, ascending by name.
using DocumentMap = std::map<std::string, std::string_view, std::less<>>;
// Example name ("ping_response") -> variant ("example_with_participants") -> bytes.
using ExampleMap = std::map<std::string, DocumentMap, std::less<>>;

// One message type of the protocol: a request document and, when it exists, its response.
// JSON members in this order: "base", "label", "request", "response" (left out when empty),
// "request_variants", "response_variants" (always arrays).
struct Endpoint {
  std::string base;      // the request document's name without "_request": "charge_event"
  std::string label;     // base with every "_" replaced by a blank: "charge event"
  std::string request;   // "charge_event_request"
  std::string response;  // base + "_response" when that document exists, else empty
  // The example variants of the request and of base + "_response" (also when that document does
  // not exist): "example" first, then the others in ascending byte order.
  std::vector<std::string> request_variants;
  std::vector<std::string> response_variants;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// A document that is neither a request nor a response ("all"). JSON members: "name", "title".
struct Reference {
  std::string name;
  std::string title;  // the document's top-level "title" text; empty when absent or unreadable

  friend bool operator==(const Reference&, const Reference&) = default;
};

class Catalog {
 public:
  // Loads the built-in tree, embedded::Protocol().
  [[nodiscard]] static base::Result<Catalog> Load();
  // Loads the documents of `tree`, which must outlive the catalog. The first failure is returned
  // and no catalog is made:
  //   "catalog: read schema dir: <cause>"            the schema directory cannot be listed
  //   "catalog: read <file>: <cause>"                a schema file cannot be read
  //   "catalog: <file> is not valid JSON"            a schema file (its name in the directory)
  //   "catalog: no schemas embedded from schema/1.3.0"
  //   "catalog: read input dir: <cause>"             the example tree cannot be walked; for a file
  //       that cannot be read the cause is "read <path>: <cause>", for two examples of one name
  //       and variant at the same depth "<path>: variant <name>[<variant>] already defined"
  [[nodiscard]] static base::Result<Catalog> Load(const base::FileTree& tree);

  // One endpoint per request document, ascending by base.
  const std::vector<Endpoint>& Endpoints() const { return endpoints_; }
  // One reference per document that is neither request nor response, ascending by name.
  const std::vector<Reference>& References() const { return references_; }

  // Whether a schema document of exactly this name ("ping_request", no ".json") exists.
  bool HasSchema(std::string_view name) const;
  // The bytes of the schema document of this name; std::nullopt when there is none.
  std::optional<std::string_view> Schema(std::string_view name) const;
  // record_type + "_response" when that document exists ("ping" -> "ping_response"); else
  // std::nullopt.
  std::optional<std::string> ResponseSchemaFor(std::string_view record_type) const;
  // The bytes of that example; an empty variant means "example". std::nullopt when unknown.
  std::optional<std::string_view> Example(std::string_view name, std::string_view variant) const;

  // A copy of the whole example map: new outer and inner maps, the bytes shared (views into the
  // tree). Handed to the record store for seeding.
  ExampleMap Examples() const { return examples_; }

 private:
  Catalog() = default;

  std::vector<Endpoint> endpoints_;
  std::vector<Reference> references_;
  DocumentMap schemas_;
  ExampleMap examples_;
};

// The catalog's JSON form: {"endpoints": [...], "references": [...]}. A list to which nothing was
// ever added (no endpoints, no references) is written as null.
void WriteJson(base::JsonWriter& w, const Endpoint& endpoint);
void WriteJson(base::JsonWriter& w, const Reference& reference);
void WriteJson(base::JsonWriter& w, const Catalog& catalog);
std::string ToJson(const Catalog& catalog);

}  // namespace velk::catalog
