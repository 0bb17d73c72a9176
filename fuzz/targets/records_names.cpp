// Record and schema names, against a plain reading of the rules:
//   schema name: ^[A-Za-z0-9_]{1,64}$
//   record name: ^[A-Za-z0-9][A-Za-z0-9 _.-]{0,63}$, and neither "." nor ".."
// and never a name that could leave the store's directory.
#include "fuzz.hpp"
#include "records/records.hpp"

using namespace velk;

namespace {

bool AlNum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool SchemaName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!AlNum(c) && c != '_') return false;
  }
  return true;
}

bool RecordName(std::string_view s) {
  if (s.empty() || s.size() > 64 || !AlNum(s[0])) return false;
  for (char c : s) {
    if (!AlNum(c) && c != ' ' && c != '_' && c != '.' && c != '-') return false;
  }
  return s != "." && s != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzz::AsText(data, size));
  bool schema = records::IsSchemaName(text);
  bool record = records::IsRecordName(text);
  FUZZ_CHECK(schema == SchemaName(text));
  FUZZ_CHECK(record == RecordName(text));
  if (schema || record) {
    FUZZ_CHECK(text.find_first_of(std::string_view("/\\\0", 3)) == std::string::npos);
  }
  return 0;
}
