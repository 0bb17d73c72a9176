// Compact JWS with ES384 (ECDSA on P-384 with SHA-384), the PEM forms of the node's keys, and
// the key identifier by which every key is named.
//
//   base::Result<jws::PrivateKey> key = jws::GenerateKey();
//   base::Result<std::string> kid = jws::Kid(*key);
//   base::Result<std::string> compact = jws::Sign(R"({"head":{}})", *key, *kid);
//   base::Result<jws::Token> token = jws::Parse(*compact);       // does not verify
//   base::Status ok = token->Verify(key->Public());              // ErrBadSignature on mismatch
//
// Only P-384 keys are accepted anywhere; any other curve or key type gives ErrNotP384 (possibly
// wrapped with more text). Signatures on the wire are the 96-byte r||s form, each integer as 48
// big-endian bytes, never the ASN.1 sequence.
//
// Thread safety: every function is a pure function of its inputs (plus the system's secure
// random source for Sign and GenerateKey) and may be called from any number of threads at once.
// PrivateKey and PublicKey are cheap to copy (they share one immutable OpenSSL key); one key may
// sign or verify on many threads at the same time, since each operation uses its own contexts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

// OpenSSL's EVP_PKEY, declared here so that users of this header need not include OpenSSL.
struct evp_pkey_st;

namespace velk::jws {

inline const base::Sentinel ErrMalformedToken{"jws: malformed compact token"};
inline const base::Sentinel ErrUnsupportedAlg{"jws: unsupported algorithm, expected ES384"};
inline const base::Sentinel ErrBadSignature{"jws: signature does not verify"};
inline const base::Sentinel ErrNotP384{"jws: key is not an ECDSA P-384 key"};
inline const base::Sentinel ErrPayloadNotObject{"jws: payload is not a JSON object"};

// Length of an ES384 signature on the wire: r and s, 48 bytes each.
inline constexpr size_t kSignatureSize = 96;

// A public key. The default value is the absent key (CheckPublicKey refuses it). Keys made by
// this package's parsers are always P-384; FromNative may wrap any key, which the checks then
// refuse.
class PublicKey {
 public:
  PublicKey() = default;

  // Shares an OpenSSL key: takes a new reference to it (the caller keeps its own). A null
  // pointer gives the absent key.
  static PublicKey FromNative(evp_pkey_st* key);
  // Takes over the caller's reference to an OpenSSL key. A null pointer gives the absent key.
  static PublicKey Adopt(evp_pkey_st* key);

  bool Empty() const { return key_ == nullptr; }
  // The OpenSSL key, for use with OpenSSL calls; null for the absent key. Valid as long as
  // this value (or a copy) lives. Use it only for read-only operations.
  evp_pkey_st* Native() const { return key_.get(); }

  // The DER SubjectPublicKeyInfo. Error "jws: marshal public key: %v" for the absent key or
  // one OpenSSL cannot encode.
  [[nodiscard]] base::Result<std::string> Der() const;

  // Whether both are absent, or both hold the same public key.
  friend bool operator==(const PublicKey& a, const PublicKey& b);

 private:
  explicit PublicKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}
  friend class PrivateKey;

  std::shared_ptr<evp_pkey_st> key_;
};

// A private key. The default value is the absent key (CheckKey refuses it).
class PrivateKey {
 public:
  PrivateKey() = default;

  // Shares an OpenSSL key pair: takes a new reference to it. A null pointer gives the absent
  // key.
  static PrivateKey FromNative(evp_pkey_st* key);
  // Takes over the caller's reference to an OpenSSL key pair. Null gives the absent key.
  static PrivateKey Adopt(evp_pkey_st* key);

  bool Empty() const { return key_ == nullptr; }
  // The OpenSSL key pair (null for the absent key), valid as long as this value lives.
  evp_pkey_st* Native() const { return key_.get(); }

  // The public half as a key of its own that holds no private material; the absent key for
  // the absent key.
  PublicKey Public() const;

 private:
  explicit PrivateKey(std::shared_ptr<evp_pkey_st> key) : key_(std::move(key)) {}

  std::shared_ptr<evp_pkey_st> key_;
};

// The protected header. Written with the members alg, kid (left out when empty), typ.
struct Header {
  std::string alg;
  std::string kid;
  std::string typ;
};

// A parsed compact JWS. Parse fills every field; the signature is not yet verified.
struct Token {
  std::string raw;            // the compact text exactly as passed to Parse
  Header header;              // the decoded header
  std::string header_raw;     // the header's decoded bytes as the sender wrote them
  std::string payload;        // the payload's decoded bytes as the sender wrote them
  std::string signature;      // the decoded signature, exactly kSignatureSize bytes
  std::string signing_input;  // the first two parts of raw joined by "." (the signed text)

  // Success when the signature verifies over signing_input with the key. Errors: ErrNotP384
  // for an absent or non-P-384 key, ErrBadSignature when the signature does not match.
  [[nodiscard]] base::Status Verify(const PublicKey& key) const;
};

// The compact JWS of the payload: header {"alg":"ES384","kid":<kid>,"typ":"JWT"} (kid left out
// when empty), the payload bytes encoded exactly as given, the 96-byte signature.
// Errors: ErrNotP384 (absent or non-P-384 key), ErrPayloadNotObject (the payload is not one
// JSON object with optional blanks around it), "jws: sign: %v" (the signature primitive failed).
[[nodiscard]] base::Result<std::string> Sign(std::string_view payload, const PrivateKey& key,
                                             std::string_view kid);

// Parses a compact JWS without verifying it. Errors, all carrying a sentinel:
//   ErrMalformedToken                         not three non-empty dot-separated parts
//   "jws: malformed compact token: header: %v" (also payload, signature) for bad base64url
//   "jws: malformed compact token: header is not JSON: %v"
//   "jws: unsupported algorithm, expected ES384, got %q" (alg other than ES384, also absent)
//   "jws: malformed compact token: signature is %d bytes, expected 96"
// Header member names match without regard to case; unknown members are ignored; a member of
// another JSON type than string is an error (null counts as absent).
[[nodiscard]] base::Result<Token> Parse(std::string_view compact);

// The key identifier: lower-case hex of the first 8 bytes of SHA-256 over the key's DER
// SubjectPublicKeyInfo, always 16 characters. Error: that of PublicKey::Der (absent key).
[[nodiscard]] base::Result<std::string> Kid(const PublicKey& key);
[[nodiscard]] base::Result<std::string> Kid(const PrivateKey& key);

// Success for a present ECDSA key on P-384, else ErrNotP384.
[[nodiscard]] base::Status CheckKey(const PrivateKey& key);
[[nodiscard]] base::Status CheckPublicKey(const PublicKey& key);

// A new P-384 key from the system's secure random source. Error: "jws: generate key: %v".
[[nodiscard]] base::Result<PrivateKey> GenerateKey();

// One "PRIVATE KEY" PEM block holding the PKCS#8 DER (no PEM headers, 64-character lines, each
// line ending in a line feed). Error: "jws: marshal private key: %v".
[[nodiscard]] base::Result<std::string> EncodePrivateKeyPEM(const PrivateKey& key);
// One "PUBLIC KEY" PEM block holding the DER SubjectPublicKeyInfo. Error:
// "jws: marshal public key: %v".
[[nodiscard]] base::Result<std::string> EncodePublicKeyPEM(const PublicKey& key);

// The key of the first "PRIVATE KEY" (PKCS#8) or "EC PRIVATE KEY" (SEC 1) block; blocks of
// other types and text outside blocks are passed over. Errors:
//   "jws: no PRIVATE KEY or EC PRIVATE KEY PEM block found"
//   "jws: parse EC private key: %v", "jws: parse PKCS#8 private key: %v"
//   "jws: key is not an ECDSA P-384 key: got %s" (another key type, e.g. RSA, Ed25519)
//   "jws: key is not an ECDSA P-384 key (curve %s)" (P-256, P-521, secp256k1, or none)
[[nodiscard]] base::Result<PrivateKey> ParsePrivateKeyPEM(std::string_view pem);

// The key of the first "PUBLIC KEY" (SubjectPublicKeyInfo) or "CERTIFICATE" (X.509, its
// subject key; validity, issuer and usages are not looked at) block. Errors:
//   "jws: no PUBLIC KEY or CERTIFICATE PEM block found"
//   "jws: parse certificate: %v", "jws: parse public key: %v"
//   "jws: key is not an ECDSA P-384 key: got %s", "jws: key is not an ECDSA P-384 key (curve %s)"
[[nodiscard]] base::Result<PublicKey> ParsePublicKeyPEM(std::string_view pem);

}  // namespace velk::jws
