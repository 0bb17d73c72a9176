// Address normalisation: any text gives a result without crashing, with no path, query or
// fragment, never longer than the input plus a pair of brackets.
#include "fuzz.hpp"
#include "peers/peers.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(fuzz::AsText(data, size));
  std::string out = peers::NormalizeAddress(text);
  FUZZ_CHECK(out.size() <= text.size() + 2);
  FUZZ_CHECK(out.find_first_of("/?#") == std::string::npos);
  return 0;
}
