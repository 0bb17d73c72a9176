// Compact JWS parsing: any text either parses into a token whose parts agree with the text, or
// fails with an error that carries one of the package's sentinels.
#include "fuzz.hpp"
#include "jws/jws.hpp"

using namespace velk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const jws::PublicKey key = [] {
    auto k = jws::GenerateKey();
    FUZZ_CHECK(k.has_value());
    return k->Public();
  }();
  std::string_view text = fuzz::AsText(data, size);
  auto token = jws::Parse(text);
  if (!token) {
    const base::Error& e = token.error();
    FUZZ_CHECK(e.Is(jws::ErrMalformedToken) || e.Is(jws::ErrUnsupportedAlg));
    return 0;
  }
  FUZZ_CHECK(token->raw == text);
  FUZZ_CHECK(token->signature.size() == jws::kSignatureSize);
  FUZZ_CHECK(token->header.alg == "ES384");
  FUZZ_CHECK(text.starts_with(token->signing_input + "."));
  // A random signature never verifies; this drives the verifier with arbitrary r and s.
  base::Status verified = token->Verify(key);
  FUZZ_CHECK(!verified && verified.error().Is(jws::ErrBadSignature));
  return 0;
}
