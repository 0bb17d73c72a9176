// JSON Schema validation of protocol messages.
//
// A Schema is one parsed schema document (draft 2020-12 documents, of which a fixed subset is
// applied). Validate judges a decoded JSON value against the document's root; ValidateAt
// against the sub-schema that a "#/..." pointer names inside the same document. Both walk the
// whole value and return every violation as an Issue, in the order found; an empty list means
// the value conforms. Validation never fails as such: a schema problem (a reference that names
// nothing, a pattern that does not compile, a keyword of the wrong kind) makes the affected check
// not apply.
//
//   base::Result<schema::Schema> s = schema::Schema::Parse(document_bytes);
//   if (!s) return s.error();                       // "schema: not a JSON object", ...
//   std::vector<schema::Issue> issues =
//       s->ValidateAt("#/$defs/definition_head", head_value, "/head");
//   // issues[0].path == "/head/record_udt", issues[0].message == "not a valid date-time"
//
// Keywords applied: $ref (a "#/" pointer into the same document, at most 20 hops, "~1", "~0" and
// percent-escapes decoded), type, required, properties, patternProperties, propertyNames (its
// pattern only), additionalProperties, items, minItems, minLength, maxLength (in code points),
// pattern (RE2, unanchored search), format (date-time and date, by shape), enum (strings only),
// minimum, maximum, multipleOf. Every other keyword is ignored. Numbers are judged as doubles;
// any number satisfies "integer".
//
// Messages: "expected %s, got %s", "required property missing", "name does not match pattern %s",
// "property not allowed", "fewer than minItems %v", "shorter than minLength %v",
// "longer than maxLength %v", "does not match pattern %s", "not a valid date-time",
// "not a valid date (YYYY-MM-DD)", "not one of %s", "less than minimum %v",
// "greater than maximum %v", "not a multiple of %v"; %v is base::FormatBound, the JSON texts of
// `type` and `enum` are compact with <, > and & escaped.
//
// Paths: "" for the validated value itself (or the base path of ValidateAt); each level adds "/"
// and the member name exactly as written (no escaping of "/" or "~"), or "/" and the decimal
// array index.
//
// Thread safety: Parse once; Validate and ValidateAt may then be called from any number of
// threads at once. A Schema is a cheap handle: copies share the parsed document and its pattern
// cache. The document is immutable after Parse; the pattern cache, the only mutable state, is
// guarded by its own lock, held across compilation, so each pattern is compiled at most once per
// parsed document.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.hpp"

namespace velk::schema {

// One violation. JSON keys: "path", "message".
struct Issue {
  std::string path;     // where the violation is; see "Paths" above
  std::string message;  // one of the messages above

  friend bool operator==(const Issue&, const Issue&) = default;
};

namespace detail {
class Document;
}

class Schema {
 public:
  // Parses a schema document. Errors: "schema: <reader's error>" when the bytes are not JSON,
  // "schema: not a JSON object" when the top-level value is not an object. Patterns are compiled
  // later, when a validation first meets them.
  [[nodiscard]] static base::Result<Schema> Parse(std::string_view document);

  // The issues of the value against the document's root, paths starting from "".
  std::vector<Issue> Validate(const boost::json::value& value) const;

  // The issues of the value against the node {"$ref": pointer}, paths starting from base_path.
  // A pointer that resolves to nothing gives no issue at all.
  std::vector<Issue> ValidateAt(std::string_view pointer, const boost::json::value& value,
                                std::string_view base_path) const;

  // The whole document as parsed.
  const boost::json::object& Root() const;

  // How many pattern texts this document's cache has compiled (successfully or not).
  size_t PatternCompilations() const;

 private:
  explicit Schema(std::shared_ptr<const detail::Document> doc) : doc_(std::move(doc)) {}

  // Never null for a Schema returned by Parse.
  std::shared_ptr<const detail::Document> doc_;
};

}  // namespace velk::schema
