// The envelope reading never fails and never reads past its input; what it derives is consistent.
#include "frames/message.hpp"
#include "fuzz.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past the end.
  std::string text(fuzz::AsText(data, size));
  frames::Description d = frames::Describe(text);
  FUZZ_CHECK(d.head_key.empty() || !d.record_type.empty());
  FUZZ_CHECK(d.record_type.empty() || d.head_key.starts_with(d.record_type + "|"));
  for (const auto& k : d.ref_keys) FUZZ_CHECK(!k.empty());
  // The same bytes described twice give the same description.
  FUZZ_CHECK(frames::Describe(text) == d);
  return 0;
}
