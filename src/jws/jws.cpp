/*
 * Implements compact JWS with ES384 and the P-384 key handling behind it. Keys are OpenSSL
 * EVP_PKEY objects held by shared_ptr, wrapped either by adopt, which takes over a reference, or
 * by share, which adds one. Sign builds the header, base64url-encodes header and payload, hashes
 * "header.payload" with SHA-384, and converts OpenSSL's DER ECDSA signature into the fixed 96-byte
 * r||s form. Parse splits and decodes the three parts and checks alg and signature length;
 * Token::Verify rebuilds DER from r||s and checks it over the stored signing input. OpenSSL errors
 * are turned into message text by sslError or cleared with ERR_clear_error.
 */
#include "jws/jws.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "jws/codec.hpp"

namespace velk::jws {

namespace {

using detail::b64Decode;
using detail::b64Encode;
using detail::sslError;

// 48 bytes is the byte length of the P-384 group order, so each of r and s fits exactly.
constexpr size_t kCoordSize = kSignatureSize / 2;  // bytes of r and of s
constexpr size_t kDigestSize = 48;                 // SHA-384

// One deleter serves every OpenSSL type, and overload resolution picks the matching free function
// for each Owned<T>.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::shared_ptr<EVP_PKEY> adopt(EVP_PKEY* key) {
  // The shared_ptr takes over the caller's reference and drops it when the last copy goes away.
  if (key == nullptr) return nullptr;
  return std::shared_ptr<EVP_PKEY>(key, &EVP_PKEY_free);
}

std::shared_ptr<EVP_PKEY> share(EVP_PKEY* key) {
  // share takes a reference of its own first, so the caller still owns and must free its pointer;
  // a failed up_ref gives the absent key.
  if (key == nullptr || EVP_PKEY_up_ref(key) != 1) return nullptr;
  return adopt(key);
}

// The digests are fetched once; an explicitly fetched EVP_MD spares every call the implicit
// provider lookup that EVP_sha384() costs.
const EVP_MD* sha384() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    // If the explicit fetch fails, the built-in EVP_sha384() is used instead.
    return fetched != nullptr ? fetched : EVP_sha384();
  }();
  return md;
}

const EVP_MD* sha256() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

bool digest(const EVP_MD* md, std::string_view data, unsigned char* out) {
  // out must have room for the digest: 48 bytes for SHA-384 and 32 for SHA-256, as the callers
  // size their buffers.
  return EVP_Digest(data.data(), data.size(), out, nullptr, md, nullptr) == 1;
}

// Whether the key is an elliptic-curve key on the named curve P-384. The curve's parameters
// written out explicitly do not count: such a key names no curve, and its SubjectPublicKeyInfo
// (so its kid) would differ from that of the same point on the named curve.
bool isP384(EVP_PKEY* key) {
  // Absent and non-EC keys are refused before any parameter query.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char buf[32];
  size_t len = 0;
  bool named = EVP_PKEY_get_group_name(key, buf, sizeof buf, &len) == 1 &&
               std::string_view(buf, len) == SN_secp384r1;
  // The encoding is checked only for a key named secp384r1; if it cannot be read, the key still
  // counts as named.
  if (named && EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, buf, sizeof buf,
                                              &len) == 1) {
    named = std::string_view(buf, len) != OSSL_PKEY_EC_ENCODING_EXPLICIT;
  }
  // Failed queries leave entries on the queue, which would otherwise surface in a later sslError.
  ERR_clear_error();
  return named;
}

// The refusal of a key that is present but not on P-384: the key's type when it is not an
// elliptic-curve key, else its curve.
base::Error notP384(EVP_PKEY* key) {
  // The key must not be null, and callers pass only parsed keys. For example, an RSA key gives
  // "jws: key is not an ECDSA P-384 key: got RSA", and a P-256 key gives "... (curve P-256)".
  base::Error err(ErrNotP384);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
    return err.WithText(fmt::format("{}: got {}", err.Text(), detail::keyTypeName(key)));
  }
  return err.WithText(fmt::format("{} (curve {})", err.Text(), detail::curveName(key)));
}

base::Error malformed(std::string_view detail) {
  base::Error err(ErrMalformedToken);
  // For example, this produces "jws: malformed compact token: header: illegal base64 data at input
  // byte 3".
  return err.WithText(fmt::format("{}: {}", err.Text(), detail));
}

// r||s of an ECDSA signature over the digest, into out (96 bytes).
base::Status signDigest(EVP_PKEY* key, const unsigned char* dgst, unsigned char* out) {
  // Each call gets its own context, so one key can sign on several threads at once.
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // der_len goes in as the buffer's capacity and comes back as the DER length. 160 bytes is above
  // the longest encoding of two 49-byte integers.
  unsigned char der[160];
  size_t der_len = sizeof der;
  if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), der, &der_len, dgst, kDigestSize) != 1) {
    return base::Fail(base::Error("jws: sign: " + sslError("signing failed")));
  }
  const unsigned char* p = der;
  Owned<ECDSA_SIG> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
  if (sig == nullptr) return base::Fail(base::Error("jws: sign: " + sslError("bad signature encoding")));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  // BN_bn2binpad left-pads to exactly 48 bytes and returns -1 for a larger value. For example, an
  // r with 47 significant bytes gets one leading zero, which keeps the r||s layout fixed.
  if (BN_bn2binpad(r, out, kCoordSize) != static_cast<int>(kCoordSize) ||
      BN_bn2binpad(s, out + kCoordSize, kCoordSize) != static_cast<int>(kCoordSize)) {
    ERR_clear_error();
    return base::Fail(base::Error("jws: sign: signature integer out of range"));
  }
  return {};
}

// Whether the r||s signature verifies over the digest.
bool verifyDigest(EVP_PKEY* key, const unsigned char* dgst, const unsigned char* rs) {
  Owned<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(rs, kCoordSize, nullptr);
  BIGNUM* s = BN_bin2bn(rs + kCoordSize, kCoordSize, nullptr);
  // ECDSA_SIG_set0 takes r and s only on success, so they are freed here on failure; BN_free of
  // null does nothing.
  if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ERR_clear_error();
    return false;
  }
  // Two 48-byte integers need at most 2 * (2 + 49) bytes plus a 3-byte sequence header.
  unsigned char der[112];
  // A first call with a null output measures the encoding, so the second call cannot overrun der.
  if (i2d_ECDSA_SIG(sig.get(), nullptr) > static_cast<int>(sizeof der)) return false;
  unsigned char* p = der;
  int der_len = i2d_ECDSA_SIG(sig.get(), &p);
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // EVP_PKEY_verify returns 1 only for a match and 0 or a negative value otherwise, so any failure
  // along the way gives false.
  bool ok = der_len > 0 && ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der, static_cast<size_t>(der_len), dgst, kDigestSize) == 1;
  // A mismatch leaves entries on the queue, which are cleared here.
  ERR_clear_error();
  return ok;
}

std::string headerJson(std::string_view kid) {
  base::JsonWriter w;
  // The members are written in a fixed order, so one kid always gives the same header bytes; an
  // empty kid leaves out the member.
  w.BeginObject().Key("alg").String("ES384");
  if (!kid.empty()) w.Key("kid").String(kid);
  w.Key("typ").String("JWT").EndObject();
  return w.Take();
}

// Reads the header's members; the error text follows "header is not JSON: ".
base::Result<Header> readHeader(std::string_view bytes) {
  base::Result<boost::json::value> doc = base::ParseJson(bytes);
  // The parser's error is passed on unchanged; Parse adds the "header is not JSON" prefix.
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail(base::Errorf("cannot read {} into the header object", base::JsonTypeName(*doc)));
  }
  Header header;
  struct Member {
    std::string_view name;
    std::string* field;
  };
  for (Member m : {Member{"alg", &header.alg}, Member{"kid", &header.kid}, Member{"typ", &header.typ}}) {
    const boost::json::value* v = base::FindMember(doc->get_object(), m.name);
    // A missing or null member leaves its field empty; an absent alg therefore reaches Parse as ""
    // and is refused there.
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) {
      return base::Fail(base::Errorf("member {} is {}, expected string", base::Quote(m.name),
                                     base::JsonTypeName(*v)));
    }
    m.field->assign(v->get_string().data(), v->get_string().size());
  }
  return header;
}

}  // namespace

// ---- keys

PublicKey PublicKey::FromNative(evp_pkey_st* key) { return PublicKey(share(key)); }
PublicKey PublicKey::Adopt(evp_pkey_st* key) { return PublicKey(adopt(key)); }

base::Result<std::string> PublicKey::Der() const {
  if (key_ == nullptr) return base::Fail(base::Error("jws: marshal public key: no key"));
  unsigned char* buf = nullptr;
  // With buf null, i2d_PUBKEY allocates the output, which is copied and then freed.
  int len = i2d_PUBKEY(key_.get(), &buf);
  if (len <= 0) {
    return base::Fail(base::Error("jws: marshal public key: " + sslError("cannot encode the key")));
  }
  std::string der(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  return der;
}

bool operator==(const PublicKey& a, const PublicKey& b) {
  // When either key is absent, the keys are equal only if both are absent.
  if (a.key_ == nullptr || b.key_ == nullptr) return a.key_ == b.key_;
  // A result other than 1, including the negative error result, counts as not equal.
  bool eq = EVP_PKEY_eq(a.key_.get(), b.key_.get()) == 1;
  ERR_clear_error();
  return eq;
}

PrivateKey PrivateKey::FromNative(evp_pkey_st* key) { return PrivateKey(share(key)); }
PrivateKey PrivateKey::Adopt(evp_pkey_st* key) { return PrivateKey(adopt(key)); }

PublicKey PrivateKey::Public() const {
  if (key_ == nullptr) return PublicKey();
  // A copy through the DER SubjectPublicKeyInfo carries no private material.
  unsigned char* buf = nullptr;
  int len = i2d_PUBKEY(key_.get(), &buf);
  EVP_PKEY* pub = nullptr;
  if (len > 0) {
    const unsigned char* p = buf;
    pub = d2i_PUBKEY(nullptr, &p, len);
  }
  OPENSSL_free(buf);
  ERR_clear_error();
  // The key pair itself verifies as well; it stands in should the copy ever fail.
  if (pub == nullptr) return PublicKey(key_);
  return PublicKey::Adopt(pub);
}

base::Status CheckKey(const PrivateKey& key) {
  // The absent key has a null Native(), which isP384 refuses, so it gives ErrNotP384.
  if (!isP384(key.Native())) return base::Fail(ErrNotP384);
  return {};
}

base::Status CheckPublicKey(const PublicKey& key) {
  if (!isP384(key.Native())) return base::Fail(ErrNotP384);
  return {};
}

base::Result<std::string> Kid(const PublicKey& key) {
  base::Result<std::string> der = key.Der();
  if (!der) return base::Fail(der.error());
  unsigned char sum[32];
  if (!digest(sha256(), *der, sum)) {
    return base::Fail(base::Error("jws: kid: " + sslError("SHA-256 failed")));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string kid(16, '0');
  // Each byte becomes its high nibble and then its low nibble; for example, 0x3a becomes "3a", and
  // 8 bytes give 16 characters.
  for (size_t i = 0; i < 8; ++i) {
    kid[2 * i] = kHex[sum[i] >> 4];
    kid[2 * i + 1] = kHex[sum[i] & 15];
  }
  return kid;
}

base::Result<std::string> Kid(const PrivateKey& key) {
  // i2d_PUBKEY of a key pair writes its public half, so no separate public key is needed.
  return Kid(PublicKey::FromNative(key.Native()));
}

base::Result<PrivateKey> GenerateKey() {
  // The curve name is passed as the variadic char* argument that EC key generation takes.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", const_cast<char*>("P-384"));
  if (key == nullptr) {
    return base::Fail(base::Error("jws: generate key: " + sslError("key generation failed")));
  }
  // The single reference returned by keygen is handed to the key.
  return PrivateKey::Adopt(key);
}

base::Result<std::string> EncodePrivateKeyPEM(const PrivateKey& key) {
  if (key.Empty()) return base::Fail(base::Error("jws: marshal private key: no key"));
  Owned<PKCS8_PRIV_KEY_INFO> p8(EVP_PKEY2PKCS8(key.Native()));
  unsigned char* buf = nullptr;
  // A failed PKCS#8 conversion leaves len at 0 and takes the error path.
  int len = p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &buf) : 0;
  if (len <= 0) {
    return base::Fail(base::Error("jws: marshal private key: " + sslError("cannot encode the key")));
  }
  std::string pem = detail::encodePem(
      "PRIVATE KEY", std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(len)));
  // The DER holds the private scalar, so it is wiped before being freed.
  OPENSSL_clear_free(buf, static_cast<size_t>(len));
  return pem;
}

base::Result<std::string> EncodePublicKeyPEM(const PublicKey& key) {
  base::Result<std::string> der = key.Der();
  if (!der) return base::Fail(der.error());
  return detail::encodePem("PUBLIC KEY", *der);
}

base::Result<PrivateKey> ParsePrivateKeyPEM(std::string_view pem) {
  base::Result<detail::PemBlock> block = detail::firstBlock(pem, {"PRIVATE KEY", "EC PRIVATE KEY"});
  if (!block) return base::Fail(block.error());
  const auto* data = reinterpret_cast<const unsigned char*>(block->bytes.data());
  const size_t size = block->bytes.size();
  EVP_PKEY* raw = nullptr;
  // This placeholder is replaced on each failure path and is read only when raw is null.
  base::Error failure("");
  if (block->type == "EC PRIVATE KEY") {
    // SEC 1 (RFC 5915): OpenSSL calls this the type-specific structure of an EC key.
    Owned<OSSL_DECODER_CTX> dctx(OSSL_DECODER_CTX_new_for_pkey(
        &raw, "DER", "type-specific", "EC", EVP_PKEY_KEYPAIR, nullptr, nullptr));
    const unsigned char* p = data;
    size_t left = size;
    if (dctx == nullptr || OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1 || raw == nullptr) {
      failure = base::Error("jws: parse EC private key: " + sslError("not a SEC 1 EC private key"));
    }
  } else {
    const unsigned char* p = data;
    Owned<PKCS8_PRIV_KEY_INFO> p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(size)));
    // EVP_PKCS82PKEY makes a key of its own, so p8 can be freed at the end of this scope.
    if (p8 != nullptr) raw = EVP_PKCS82PKEY(p8.get());
    if (raw == nullptr) {
      failure = base::Error("jws: parse PKCS#8 private key: " + sslError("not a PKCS#8 private key"));
    }
  }
  // The decoded DER is wiped whether parsing succeeded or not, before any return.
  OPENSSL_cleanse(block->bytes.data(), block->bytes.size());
  if (raw == nullptr) return base::Fail(failure);
  // The key is adopted before the curve check, so a refused key is freed when key goes out of
  // scope.
  PrivateKey key = PrivateKey::Adopt(raw);
  if (!isP384(raw)) return base::Fail(notP384(raw));
  return key;
}

base::Result<PublicKey> ParsePublicKeyPEM(std::string_view pem) {
  base::Result<detail::PemBlock> block = detail::firstBlock(pem, {"PUBLIC KEY", "CERTIFICATE"});
  if (!block) return base::Fail(block.error());
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  const auto* end = p + block->bytes.size();
  EVP_PKEY* raw = nullptr;
  if (block->type == "CERTIFICATE") {
    Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
    if (cert == nullptr) {
      return base::Fail(base::Error("jws: parse certificate: " + sslError("not an X.509 certificate")));
    }
    // If p stops short of end, the DER ended before the block did.
    if (p != end) return base::Fail(base::Error("jws: parse certificate: trailing data"));
    // X509_get_pubkey returns a new reference, which outlives the certificate freed at the end of
    // the block.
    raw = X509_get_pubkey(cert.get());
    if (raw == nullptr) {
      return base::Fail(base::Error("jws: parse certificate: " + sslError("unsupported public key")));
    }
  } else {
    raw = d2i_PUBKEY(nullptr, &p, static_cast<long>(block->bytes.size()));
    if (raw == nullptr) {
      return base::Fail(base::Error("jws: parse public key: " + sslError("not a SubjectPublicKeyInfo")));
    }
    if (p != end) {
      // raw is not yet owned by anything here, so it is freed explicitly.
      EVP_PKEY_free(raw);
      return base::Fail(base::Error("jws: parse public key: trailing data"));
    }
  }
  PublicKey key = PublicKey::Adopt(raw);
  if (!isP384(raw)) return base::Fail(notP384(raw));
  return key;
}

// ---- tokens

base::Result<std::string> Sign(std::string_view payload, const PrivateKey& key, std::string_view kid) {
  // The key is checked before the payload, so an absent key with a bad payload gives ErrNotP384.
  if (!isP384(key.Native())) return base::Fail(ErrNotP384);
  if (!detail::isJSONObject(payload)) return base::Fail(ErrPayloadNotObject);
  const std::string header = headerJson(kid);

  std::string out;
  out.reserve((header.size() + payload.size() + kSignatureSize) * 4 / 3 + 8);
  // The signing input is the base64url text. It is hashed as built in out, before the '.' and the
  // signature are appended.
  out.append(b64Encode(header)).push_back('.');
  out.append(b64Encode(payload));

  unsigned char dgst[kDigestSize];
  if (!digest(sha384(), out, dgst)) {
    return base::Fail(base::Error("jws: sign: " + sslError("SHA-384 failed")));
  }
  unsigned char sig[kSignatureSize];
  if (base::Status st = signDigest(key.Native(), dgst, sig); !st) return base::Fail(st.error());
  out.push_back('.');
  // 96 bytes encode to exactly 128 characters with no leftover bits.
  out.append(b64Encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig)));
  return out;
}

base::Result<Token> Parse(std::string_view compact) {
  const size_t dot1 = compact.find('.');
  const size_t dot2 = dot1 == std::string_view::npos ? dot1 : compact.find('.', dot1 + 1);
  // Exactly two dots and three non-empty parts are required. For example, ".b.c" fails on dot1 ==
  // 0, "a..c" on dot2 == dot1 + 1, "a.b." on the final test, and "a.b.c.d" on the third find.
  if (dot2 == std::string_view::npos || compact.find('.', dot2 + 1) != std::string_view::npos ||
      dot1 == 0 || dot2 == dot1 + 1 || dot2 + 1 == compact.size()) {
    return base::Fail(ErrMalformedToken);
  }
  Token t;
  // The parts are decoded in order, so the first bad one names itself in the error.
  base::Result<std::string> header = b64Decode(compact.substr(0, dot1));
  if (!header) return base::Fail(malformed("header: " + header.error().Text()));
  base::Result<std::string> payload = b64Decode(compact.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return base::Fail(malformed("payload: " + payload.error().Text()));
  base::Result<std::string> signature = b64Decode(compact.substr(dot2 + 1));
  if (!signature) return base::Fail(malformed("signature: " + signature.error().Text()));

  base::Result<Header> h = readHeader(*header);
  if (!h) return base::Fail(malformed("header is not JSON: " + h.error().Text()));
  // alg is compared exactly; a missing alg arrives as "" and is reported as got "".
  if (h->alg != "ES384") {
    base::Error err(ErrUnsupportedAlg);
    return base::Fail(err.WithText(fmt::format("{}, got {}", err.Text(), base::Quote(h->alg))));
  }
  // The algorithm is checked before the length, so a wrong alg is reported even when the signature
  // size is also wrong.
  if (signature->size() != kSignatureSize) {
    return base::Fail(
        malformed(fmt::format("signature is {} bytes, expected {}", signature->size(), kSignatureSize)));
  }
  // Fields are filled only after every check has passed.
  t.raw.assign(compact);
  t.header = std::move(*h);
  t.header_raw = std::move(*header);
  t.payload = std::move(*payload);
  t.signature = std::move(*signature);
  // The signed text is taken from the original input, not re-encoded, so verification covers
  // exactly the bytes the sender hashed.
  t.signing_input.assign(compact.substr(0, dot2));
  return t;
}

base::Status Token::Verify(const PublicKey& key) const {
  if (!isP384(key.Native())) return base::Fail(ErrNotP384);
  // The size is checked again because Token's fields are public and may have been set without
  // Parse.
  if (signature.size() != kSignatureSize) return base::Fail(ErrBadSignature);
  unsigned char dgst[kDigestSize];
  if (!digest(sha384(), signing_input, dgst)) {
    // The digest failure is reported as ErrBadSignature, and its queue entries are dropped.
    ERR_clear_error();
    return base::Fail(ErrBadSignature);
  }
  if (!verifyDigest(key.Native(), dgst, reinterpret_cast<const unsigned char*>(signature.data()))) {
    return base::Fail(ErrBadSignature);
  }
  return {};
}

}  // namespace velk::jws
