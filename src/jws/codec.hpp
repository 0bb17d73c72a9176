// Encodings under the token and key code: unpadded base64url, PEM blocks, the JSON-object test
// and curve names. Internal to jws and identity (which reads its certificate file with
// firstBlock); other concerns use jws.hpp. Pure functions, safe from any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "jws/jws.hpp"

namespace velk::jws::detail {

// Base64url (RFC 4648 section 5) without the trailing "=" characters.
std::string b64Encode(std::string_view data);
// The decoded bytes. A "=", a character outside the alphabet or an impossible length is the
// error "illegal base64 data at input byte %d".
[[nodiscard]] base::Result<std::string> b64Decode(std::string_view text);

struct PemBlock {
  std::string type;   // the word(s) of the BEGIN line, e.g. "PRIVATE KEY"
  std::string bytes;  // the decoded body
};

// The first PEM block whose type equals one of the types exactly; blocks of other types, damaged
// blocks and text outside blocks are passed over. Error: "jws: no %s PEM block found" with the
// types joined by " or ".
[[nodiscard]] base::Result<PemBlock> firstBlock(std::string_view pem,
                                                std::initializer_list<std::string_view> types);

// One PEM block: the BEGIN line, the standard base64 body in lines of 64 characters, the END
// line, each ending in a line feed.
std::string encodePem(std::string_view type, std::string_view der);

// Whether the bytes are one JSON object: optional blanks, "{", and the whole text one
// well-formed JSON value.
bool isJSONObject(std::string_view bytes);

// The curve of an elliptic-curve key by its NIST name where it has one (P-256, P-384, P-521),
// else OpenSSL's name (secp256k1, brainpoolP256r1); "none" when the key names no curve
// (explicit curve parameters included).
std::string curveName(evp_pkey_st* key);

// A stable name of a key's kind: RSA, RSA-PSS, DSA, DH, EC, Ed25519, Ed448, X25519, X448, or
// OpenSSL's name for others.
std::string keyTypeName(evp_pkey_st* key);

// The reason of the oldest error in this thread's OpenSSL error queue (e.g. "wrong tag"), or the
// fallback when the queue is empty; the queue is cleared either way.
std::string sslError(std::string_view fallback);

}  // namespace velk::jws::detail
