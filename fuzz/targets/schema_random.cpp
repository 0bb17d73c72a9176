// Small random schemas: the input is a schema document, a NUL byte, and an instance. Parsing
// either fails with a "schema: " error or gives a schema that validates any instance without
// crashing, looping or reading past its inputs; $ref cycles stop at the hop limit.
#include "base/json_read.hpp"
#include "fuzz.hpp"
#include "schema/schema.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> parts = fuzz::SplitNul(fuzz::AsText(data, size), 2);
  auto doc = schema::Schema::Parse(parts[0]);
  if (!doc) {
    FUZZ_CHECK(doc.error().Text().starts_with("schema: "));
    return 0;
  }
  if (parts.size() < 2) return 0;
  auto value = base::ParseJson(parts[1]);
  if (!value) return 0;
  std::vector<schema::Issue> issues = doc->Validate(*value);
  for (const auto& i : issues) FUZZ_CHECK(!i.message.empty());
  FUZZ_CHECK(doc->Validate(*value) == issues);
  (void)doc->ValidateAt("#/$defs/a", *value, "");
  (void)doc->ValidateAt("#/properties/a/items", *value, "/x");
  return 0;
}
