// The validator against the real schema documents: the first byte picks a document (in name
// order), the rest is the instance. Validation never fails or crashes, reports paths inside the
// instance, and gives the same issues when run again (the pattern cache is warm the second time).
#include <algorithm>
#include <filesystem>

#include "base/file.hpp"
#include "base/json_read.hpp"
#include "fuzz.hpp"
#include "schema/schema.hpp"

using namespace velk;

namespace {

std::vector<schema::Schema> LoadDocuments() {
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(VELK_SOURCE_DIR "/schema/1.3.0")) {
    if (entry.path().extension() == ".json") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<schema::Schema> docs;
  for (const auto& p : paths) {
    auto bytes = base::ReadFile(p.string());
    FUZZ_CHECK(bytes.has_value());
    auto s = schema::Schema::Parse(*bytes);
    FUZZ_CHECK(s.has_value());
    docs.push_back(*s);
  }
  FUZZ_CHECK(!docs.empty());
  return docs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<schema::Schema> docs = LoadDocuments();
  if (size == 0) return 0;
  const schema::Schema& doc = docs[data[0] % docs.size()];
  auto value = base::ParseJson(fuzz::AsText(data + 1, size - 1));
  if (!value) return 0;
  std::vector<schema::Issue> issues = doc.Validate(*value);
  for (const auto& i : issues) {
    FUZZ_CHECK(!i.message.empty());
    FUZZ_CHECK(i.path.empty() || i.path.starts_with("/"));
  }
  FUZZ_CHECK(doc.Validate(*value) == issues);
  std::vector<schema::Issue> head = doc.ValidateAt("#/$defs/definition_head", *value, "/head");
  for (const auto& i : head) FUZZ_CHECK(i.path.starts_with("/head"));
  return 0;
}
