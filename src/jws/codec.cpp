/*
 * Converts between the byte forms the token and key code share: unpadded base64url in both
 * directions, reading and writing PEM blocks, a test for a JSON object, and readable names for
 * keys, curves and OpenSSL errors. Base64url uses one 64-character alphabet and a reverse table
 * built from it at compile time. PEM reading goes through OpenSSL's PEM reader on a memory BIO,
 * and PEM writing through EVP_EncodeBlock. None of the functions keeps state of its own, but the
 * OpenSSL helpers read or clear the calling thread's OpenSSL error queue.
 */
#include "jws/codec.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "base/json_read.hpp"

namespace velk::jws::detail {

namespace {

// A character's position in this string is the 6-bit value it encodes; '-' and '_' take the places
// of '+' and '/' in standard base64.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Value of each byte in the base64url alphabet, or -1.
constexpr std::array<int8_t, 256> kDecode = [] {
  std::array<int8_t, 256> t{};
  // Every byte starts as -1, so '=', '+', '/', whitespace and any other byte outside the alphabet
  // are rejected by b64Decode.
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

base::Error illegalAt(size_t offset) {
  return base::Errorf("illegal base64 data at input byte {}", offset);
}

}  // namespace

std::string b64Encode(std::string_view data) {
  std::string out;
  // Unpadded length is ceil(4n/3); for example, n = 4 gives (16 + 2) / 3 = 6 characters: four for
  // the first three bytes and two for the last byte.
  out.resize((data.size() * 4 + 2) / 3);
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t i = 0, o = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three input bytes fill 24 bits, and each 6-bit group from the top down picks one character.
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  size_t rest = data.size() - i;
  // One leftover byte gives 2 characters (8 bits plus 4 zero bits) and two leftover bytes give 3
  // (16 bits plus 2 zero bits); no '=' is appended.
  if (rest == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

base::Result<std::string> b64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = kDecode[static_cast<unsigned char>(text[i])];
    // The offset is the index of the first rejected character, so a padding '=' fails at its own
    // position, and a bad character is reported before any length error.
    if (v < 0) return base::Fail(illegalAt(i));
    // At most 13 bits are ever pending, so bits shifted out of the top of acc were already
    // emitted. For example, "TWE" gives 'M' after two characters and 'a' after the third, with 2
    // bits left over and dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // One character left over carries only 6 bits, less than a byte.
  if (text.size() % 4 == 1) return base::Fail(illegalAt(text.size() - 1));
  return out;
}

base::Result<PemBlock> firstBlock(std::string_view pem,
                                  std::initializer_list<std::string_view> types) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (bio != nullptr) {
    while (true) {
      // The pending byte count before the read is compared with the count afterwards to tell
      // whether the reader consumed anything.
      size_t before = BIO_ctrl_pending(bio.get());
      char* name = nullptr;
      char* header = nullptr;
      unsigned char* data = nullptr;
      long len = 0;
      if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
        ERR_clear_error();
        // Past the last block, or a damaged block: the reader has consumed its lines, so go on
        // with the next one as long as input is left and the reader made progress.
        size_t after = BIO_ctrl_pending(bio.get());
        // A count of zero means the input is used up, and an unchanged count would loop forever,
        // so both end the search.
        if (after == 0 || after == before) break;
        continue;
      }
      std::string_view type(name);
      bool accepted = false;
      // The match is exact and case-sensitive. The first accepted block in the text wins, whatever
      // its position in the types list.
      for (std::string_view t : types) accepted = accepted || t == type;
      PemBlock block;
      if (accepted) {
        block.type.assign(type);
        block.bytes.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      // The body is wiped before it is freed because it may be private key DER; the copy in
      // block.bytes belongs to the caller.
      OPENSSL_clear_free(data, static_cast<size_t>(len));
      if (accepted) return block;
    }
  }
  // This is reached both when no block matched and when the BIO could not be made. For example,
  // {"PUBLIC KEY", "CERTIFICATE"} gives "jws: no PUBLIC KEY or CERTIFICATE PEM block found".
  std::string joined;
  for (std::string_view t : types) {
    if (!joined.empty()) joined += " or ";
    joined += t;
  }
  return base::Fail(base::Errorf("jws: no {} PEM block found", joined));
}

std::string encodePem(std::string_view type, std::string_view der) {
  std::string out;
  out.reserve(der.size() * 4 / 3 + der.size() / 48 + 2 * type.size() + 40);
  out.append("-----BEGIN ").append(type).append("-----\n");
  const auto* in = reinterpret_cast<const unsigned char*>(der.data());
  // 48 input bytes encode to 64 characters, plus the NUL that EVP_EncodeBlock writes, hence 65.
  unsigned char line[65];
  for (size_t off = 0; off < der.size(); off += 48) {
    // Each line is standard padded base64. For example, 100 bytes of DER give lines of 64, 64 and
    // 8 characters; empty DER gives no body line.
    int n = EVP_EncodeBlock(line, in + off, static_cast<int>(std::min<size_t>(48, der.size() - off)));
    out.append(reinterpret_cast<const char*>(line), static_cast<size_t>(n)).push_back('\n');
  }
  out.append("-----END ").append(type).append("-----\n");
  return out;
}

bool isJSONObject(std::string_view bytes) {
  size_t i = bytes.find_first_not_of(" \t\r\n");
  // Blank or empty input has no first character and fails, and the '{' test narrows the valid JSON
  // value to an object.
  return i != std::string_view::npos && bytes[i] == '{' && base::IsValidJson(bytes);
}

std::string curveName(evp_pkey_st* key) {
  char name[80];
  size_t len = 0;
  // OpenSSL names the curve of explicit parameters when they match a known curve; those keys
  // still carry no curve name of their own.
  char encoding[32];
  size_t enc_len = 0;
  if (key != nullptr &&
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding, sizeof encoding,
                                     &enc_len) == 1 &&
      std::string_view(encoding, enc_len) == OSSL_PKEY_EC_ENCODING_EXPLICIT) {
    return "none";
  }
  // This also clears any error the encoding query left behind.
  if (key == nullptr ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) != 1 ||
      len == 0) {
    ERR_clear_error();
    return "none";
  }
  // The OpenSSL short name is mapped to a NID and then to a NIST name. For example, "secp384r1"
  // becomes "P-384", while "secp256k1" has no NIST name and is returned unchanged.
  int nid = OBJ_txt2nid(name);
  if (nid != NID_undef) {
    if (const char* nist = EC_curve_nid2nist(nid); nist != nullptr) return nist;
  }
  return std::string(name, len);
}

std::string keyTypeName(evp_pkey_st* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_RSA_PSS: return "RSA-PSS";
    case EVP_PKEY_DSA: return "DSA";
    case EVP_PKEY_DH:
    // The X9.42 form of DH is reported under the same name as plain DH.
    case EVP_PKEY_DHX: return "DH";
    case EVP_PKEY_EC: return "EC";
    case EVP_PKEY_ED25519: return "Ed25519";
    case EVP_PKEY_ED448: return "Ed448";
    case EVP_PKEY_X25519: return "X25519";
    case EVP_PKEY_X448: return "X448";
    default: break;
  }
  // Other key types take the type name from OpenSSL, or "unknown" when it gives none.
  const char* name = EVP_PKEY_get0_type_name(key);
  return name != nullptr ? name : "unknown";
}

std::string sslError(std::string_view fallback) {
  // ERR_get_error removes the oldest code from this thread's queue.
  unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code); reason != nullptr) {
      text = reason;
    } else {
      char buf[256];
      // When there is no reason string, the full error string with its library and code is used
      // instead.
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  }
  // The rest of the queue is dropped, so a later call starts empty. A code with no text falls back
  // like an empty queue.
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace velk::jws::detail
