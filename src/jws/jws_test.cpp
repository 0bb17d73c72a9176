#include "jws/jws.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "jws/codec.hpp"

namespace velk::jws {
namespace {

namespace fs = std::filesystem;
using detail::b64Decode;
using detail::b64Encode;

struct Shell {
  int status = -1;
  std::string out;
};

// Runs a shell command and captures its standard output.
Shell Sh(const std::string& cmd) {
  Shell r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string Slurp(const fs::path& path) {
  base::Result<std::string> data = base::ReadFile(path);
  return data ? *data : std::string();
}

void Spit(const fs::path& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}

// r||s of a DER ECDSA-Sig-Value, or "" when it does not decode.
std::string DerToRaw(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) return "";
  const BIGNUM* r;
  const BIGNUM* s;
  ECDSA_SIG_get0(sig, &r, &s);
  std::string raw(96, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  BN_bn2binpad(r, out, 48);
  BN_bn2binpad(s, out + 48, 48);
  ECDSA_SIG_free(sig);
  return raw;
}

std::string RawToDer(std::string_view raw) {
  const auto* in = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(in, 48, nullptr), BN_bin2bn(in + 48, 48, nullptr));
  unsigned char* buf = nullptr;
  int len = i2d_ECDSA_SIG(sig, &buf);
  std::string der(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  ECDSA_SIG_free(sig);
  return der;
}

std::string Compact(std::string_view header, std::string_view payload, std::string_view sig) {
  return b64Encode(header) + "." + b64Encode(payload) + "." + b64Encode(sig);
}

// Keys made by the openssl command-line tool once for the whole suite, by name: their PEM text.
class JwsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/jws_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = new fs::path(tmpl);
    pem_ = new std::map<std::string, std::string>;
    const std::string d = dir_->string();
    const std::vector<std::pair<std::string, std::string>> make = {
        {"p384", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out " + d + "/p384"},
        {"p384-sec1", "openssl pkey -in " + d + "/p384 -traditional -out " + d + "/p384-sec1"},
        {"p384-pub", "openssl pkey -in " + d + "/p384 -pubout -out " + d + "/p384-pub"},
        {"p384-cert", "openssl req -x509 -new -key " + d + "/p384 -subj /CN=test -days 2 -out " + d +
                          "/p384-cert"},
        {"p256", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/p256"},
        {"p256-pub", "openssl pkey -in " + d + "/p256 -pubout -out " + d + "/p256-pub"},
        {"p521", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out " + d + "/p521"},
        {"k256", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 -out " + d + "/k256"},
        {"k256-sec1", "openssl pkey -in " + d + "/k256 -traditional -out " + d + "/k256-sec1"},
        {"rsa", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + d + "/rsa"},
        {"rsa-pub", "openssl pkey -in " + d + "/rsa -pubout -out " + d + "/rsa-pub"},
        {"ed25519", "openssl genpkey -algorithm ED25519 -out " + d + "/ed25519"},
        {"ed25519-pub", "openssl pkey -in " + d + "/ed25519 -pubout -out " + d + "/ed25519-pub"},
        {"p384-explicit", "openssl ecparam -name secp384r1 -param_enc explicit -genkey -noout -out " + d +
                              "/p384-explicit"},
    };
    for (const auto& [name, cmd] : make) {
      ASSERT_EQ(Sh(cmd + " 2>/dev/null").status, 0) << cmd;
      (*pem_)[name] = Slurp(*dir_ / name);
    }
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
    delete pem_;
  }

  static const std::string& Pem(const std::string& name) { return pem_->at(name); }
  static fs::path Path(const std::string& name) { return *dir_ / name; }

  static PrivateKey P384() {
    base::Result<PrivateKey> k = ParsePrivateKeyPEM(Pem("p384"));
    EXPECT_TRUE(k.has_value());
    return k.value_or(PrivateKey());
  }

  static fs::path* dir_;
  static std::map<std::string, std::string>* pem_;
};

fs::path* JwsTest::dir_ = nullptr;
std::map<std::string, std::string>* JwsTest::pem_ = nullptr;

TEST(Base64Url, EncodesWithoutPaddingAndDecodesStrictly) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},          {"f", "Zg"},        {"fo", "Zm8"},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [plain, text] : vectors) {
    EXPECT_EQ(b64Encode(plain), text);
    base::Result<std::string> back = b64Decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, plain);
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"Zg==", "illegal base64 data at input byte 2"},   // padding is refused
      {"Zm9v+g", "illegal base64 data at input byte 4"},  // standard alphabet is refused
      {"Zm 9v", "illegal base64 data at input byte 2"},
      {"Zm9vY", "illegal base64 data at input byte 4"},  // a lone sixth-bit group
  };
  for (const auto& [text, want] : bad) {
    base::Result<std::string> got = b64Decode(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Text(), want);
  }
}

TEST_F(JwsTest, SignedTokenParsesVerifiesAndKeepsPayloadBytes) {
  PrivateKey key = P384();
  const std::string payload = " {\"z\" : 1,\n  \"a\":[ ], \"s\":\"<&>\"}\n";
  base::Result<std::string> compact = Sign(payload, key, "0123456789abcdef");
  ASSERT_TRUE(compact.has_value()) << compact.error().Text();

  base::Result<Token> token = Parse(*compact);
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_EQ(token->raw, *compact);
  EXPECT_EQ(token->payload, payload);
  EXPECT_EQ(token->header_raw, R"({"alg":"ES384","kid":"0123456789abcdef","typ":"JWT"})");
  EXPECT_EQ(token->header.alg, "ES384");
  EXPECT_EQ(token->header.kid, "0123456789abcdef");
  EXPECT_EQ(token->header.typ, "JWT");
  EXPECT_EQ(token->signature.size(), 96u);
  EXPECT_EQ(token->signing_input, compact->substr(0, compact->rfind('.')));
  EXPECT_TRUE(token->Verify(key.Public()).has_value());

  base::Result<PrivateKey> other = GenerateKey();
  ASSERT_TRUE(other.has_value());
  base::Status st = token->Verify(other->Public());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "jws: signature does not verify");
  EXPECT_TRUE(base::Is(st.error(), ErrBadSignature));
}

TEST_F(JwsTest, HeaderLeavesOutEmptyKid) {
  base::Result<std::string> compact = Sign("{}", P384(), "");
  ASSERT_TRUE(compact.has_value());
  base::Result<std::string> header = b64Decode(compact->substr(0, compact->find('.')));
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(*header, R"({"alg":"ES384","typ":"JWT"})");
}

TEST_F(JwsTest, SignAcceptsOnlyOneJsonObject) {
  PrivateKey key = P384();
  for (std::string ok : {" \n{}", "{}\r\n\t ", R"({"a":{"b":[1,2]}})"}) {
    EXPECT_TRUE(Sign(ok, key, "k").has_value()) << ok;
  }
  for (std::string bad : {"[]", "{", "{} x", "{}{}", "", "   ", "\"{}\"", "null", "\xef\xbb\xbf{}"}) {
    base::Result<std::string> r = Sign(bad, key, "k");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "jws: payload is not a JSON object") << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrPayloadNotObject));
  }
}

TEST_F(JwsTest, SignAndVerifyRefuseKeysOffP384) {
  base::Result<PrivateKey> p256 = ParsePrivateKeyPEM(Pem("p256"));
  ASSERT_FALSE(p256.has_value());  // refused by the parser already; build one directly
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", const_cast<char*>("P-256"));
  ASSERT_NE(raw, nullptr);
  PrivateKey wrong = PrivateKey::Adopt(raw);

  for (const PrivateKey& key : {PrivateKey(), wrong}) {
    base::Result<std::string> r = Sign("{}", key, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "jws: key is not an ECDSA P-384 key");
    EXPECT_FALSE(CheckKey(key).has_value());
  }
  base::Result<std::string> compact = Sign("{}", P384(), "");
  ASSERT_TRUE(compact.has_value());
  base::Result<Token> token = Parse(*compact);
  ASSERT_TRUE(token.has_value());
  for (const PublicKey& key : {PublicKey(), wrong.Public()}) {
    base::Status st = token->Verify(key);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "jws: key is not an ECDSA P-384 key");
    EXPECT_TRUE(base::Is(st.error(), ErrNotP384));
  }
  EXPECT_TRUE(CheckKey(P384()).has_value());
  EXPECT_TRUE(CheckPublicKey(P384().Public()).has_value());
}

TEST_F(JwsTest, SignaturesAreRandomisedAndBothVerify) {
  PrivateKey key = P384();
  base::Result<std::string> a = Sign("{}", key, "k");
  base::Result<std::string> b = Sign("{}", key, "k");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  for (const std::string& c : {*a, *b}) {
    base::Result<Token> t = Parse(c);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->Verify(key.Public()).has_value());
  }
}

TEST_F(JwsTest, TamperedTokensDoNotVerify) {
  PrivateKey key = P384();
  base::Result<std::string> compact = Sign(R"({"n":1})", key, "k");
  ASSERT_TRUE(compact.has_value());
  base::Result<Token> good = Parse(*compact);
  ASSERT_TRUE(good.has_value());

  const size_t dot1 = compact->find('.');
  const size_t dot2 = compact->rfind('.');
  std::vector<std::string> tampered = {
      // another payload under the same signature
      compact->substr(0, dot1 + 1) + b64Encode(R"({"n":2})") + compact->substr(dot2),
      // the signature of r and s all zero, and all 0xff (beyond the group order)
      compact->substr(0, dot2 + 1) + b64Encode(std::string(96, '\0')),
      compact->substr(0, dot2 + 1) + b64Encode(std::string(96, '\xff')),
      // r and s swapped
      compact->substr(0, dot2 + 1) + b64Encode(good->signature.substr(48) + good->signature.substr(0, 48)),
  };
  for (const std::string& c : tampered) {
    base::Result<Token> t = Parse(c);
    ASSERT_TRUE(t.has_value()) << t.error().Text();
    base::Status st = t->Verify(key.Public());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), "jws: signature does not verify");
  }
}

TEST(JwsParse, ErrorsCarryTheirSentinelAndText) {
  const std::string sig96(96, 'x');
  const std::string es = R"({"alg":"ES384"})";
  struct Case {
    std::string name;
    std::string compact;
    std::string want;
    const base::Sentinel* sentinel;
  };
  const std::vector<Case> cases = {
      {"empty", "", "jws: malformed compact token", &ErrMalformedToken},
      {"two parts", "a.b", "jws: malformed compact token", &ErrMalformedToken},
      {"empty middle", "eyJ9.." + b64Encode(sig96), "jws: malformed compact token", &ErrMalformedToken},
      {"empty first", ".e30.eA", "jws: malformed compact token", &ErrMalformedToken},
      {"empty last", "e30.e30.", "jws: malformed compact token", &ErrMalformedToken},
      {"four parts", Compact(es, "{}", sig96) + ".eA", "jws: malformed compact token", &ErrMalformedToken},
      {"padded header", "e30=.e30.eA", "jws: malformed compact token: header: illegal base64 data at input byte 3",
       &ErrMalformedToken},
      {"bad payload", "e30.e3+.eA", "jws: malformed compact token: payload: illegal base64 data at input byte 2",
       &ErrMalformedToken},
      {"bad signature", "e30.e30.eA/", "jws: malformed compact token: signature: illegal base64 data at input byte 2",
       &ErrMalformedToken},
      {"header first", "e30=.e30=.e=", "jws: malformed compact token: header: illegal base64 data at input byte 3",
       &ErrMalformedToken},
      {"header not JSON", Compact("alg", "{}", sig96),
       "jws: malformed compact token: header is not JSON: syntax error", &ErrMalformedToken},
      {"header an array", Compact("[]", "{}", sig96),
       "jws: malformed compact token: header is not JSON: cannot read array into the header object",
       &ErrMalformedToken},
      {"alg a number", Compact(R"({"alg":384})", "{}", sig96),
       "jws: malformed compact token: header is not JSON: member \"alg\" is number, expected string",
       &ErrMalformedToken},
      {"kid an object", Compact(R"({"alg":"ES384","kid":{}})", "{}", sig96),
       "jws: malformed compact token: header is not JSON: member \"kid\" is object, expected string",
       &ErrMalformedToken},
      {"alg RS256", Compact(R"({"alg":"RS256"})", "{}", sig96),
       "jws: unsupported algorithm, expected ES384, got \"RS256\"", &ErrUnsupportedAlg},
      {"alg absent", Compact(R"({"typ":"JWT"})", "{}", sig96),
       "jws: unsupported algorithm, expected ES384, got \"\"", &ErrUnsupportedAlg},
      {"alg lower case", Compact(R"({"alg":"es384"})", "{}", sig96),
       "jws: unsupported algorithm, expected ES384, got \"es384\"", &ErrUnsupportedAlg},
      {"alg before length", Compact(R"({"alg":"none"})", "{}", "x"),
       "jws: unsupported algorithm, expected ES384, got \"none\"", &ErrUnsupportedAlg},
      {"signature 95", Compact(es, "{}", std::string(95, 'x')),
       "jws: malformed compact token: signature is 95 bytes, expected 96", &ErrMalformedToken},
      {"signature 97", Compact(es, "{}", std::string(97, 'x')),
       "jws: malformed compact token: signature is 97 bytes, expected 96", &ErrMalformedToken},
  };
  for (const Case& c : cases) {
    base::Result<Token> t = Parse(c.compact);
    ASSERT_FALSE(t.has_value()) << c.name;
    if (c.name == "header not JSON") {
      EXPECT_TRUE(t.error().Text().starts_with(c.want)) << c.name << ": " << t.error().Text();
    } else {
      EXPECT_EQ(t.error().Text(), c.want) << c.name;
    }
    EXPECT_TRUE(base::Is(t.error(), *c.sentinel)) << c.name;
  }
}

TEST(JwsParse, HeaderMembersMatchWithoutCaseAndIgnoreOthers) {
  const std::string header = R"({"ALG":"ES384","Kid":"abc","tYP":"JWT","x5u":7,"crit":null,"kid2":1})";
  base::Result<Token> t = Parse(Compact(header, "[1]", std::string(96, 'x')));
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->header.alg, "ES384");
  EXPECT_EQ(t->header.kid, "abc");
  EXPECT_EQ(t->header.typ, "JWT");
  EXPECT_EQ(t->header_raw, header);
  EXPECT_EQ(t->payload, "[1]");  // the payload is not judged by Parse
}

TEST_F(JwsTest, PemKeysOfOtherKindsAreRefusedByName) {
  struct Case {
    std::string pem;
    bool is_public;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"p256", false, "jws: key is not an ECDSA P-384 key (curve P-256)"},
      {"p521", false, "jws: key is not an ECDSA P-384 key (curve P-521)"},
      {"k256", false, "jws: key is not an ECDSA P-384 key (curve secp256k1)"},
      {"k256-sec1", false, "jws: key is not an ECDSA P-384 key (curve secp256k1)"},
      {"rsa", false, "jws: key is not an ECDSA P-384 key: got RSA"},
      {"ed25519", false, "jws: key is not an ECDSA P-384 key: got Ed25519"},
      {"p256-pub", true, "jws: key is not an ECDSA P-384 key (curve P-256)"},
      {"rsa-pub", true, "jws: key is not an ECDSA P-384 key: got RSA"},
      {"ed25519-pub", true, "jws: key is not an ECDSA P-384 key: got Ed25519"},
      {"p384-explicit", false, "jws: key is not an ECDSA P-384 key (curve none)"},
  };
  for (const Case& c : cases) {
    base::Error err("");
    if (c.is_public) {
      base::Result<PublicKey> k = ParsePublicKeyPEM(Pem(c.pem));
      ASSERT_FALSE(k.has_value()) << c.pem;
      err = k.error();
    } else {
      base::Result<PrivateKey> k = ParsePrivateKeyPEM(Pem(c.pem));
      ASSERT_FALSE(k.has_value()) << c.pem;
      err = k.error();
    }
    EXPECT_EQ(err.Text(), c.want) << c.pem;
    EXPECT_TRUE(base::Is(err, ErrNotP384)) << c.pem;
  }
}

TEST_F(JwsTest, PemReadingErrors) {
  const std::string junk = detail::encodePem("X", "not DER at all");
  auto block = [](std::string type) { return detail::encodePem(type, "\x30\x03\x02\x01\x05"); };
  struct Case {
    std::string pem;
    bool is_public;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"", false, "jws: no PRIVATE KEY or EC PRIVATE KEY PEM block found"},
      {Pem("p384-pub"), false, "jws: no PRIVATE KEY or EC PRIVATE KEY PEM block found"},
      {"-----BEGIN private key-----\nMAA=\n-----END private key-----\n", false,
       "jws: no PRIVATE KEY or EC PRIVATE KEY PEM block found"},
      {Pem("p384"), true, "jws: no PUBLIC KEY or CERTIFICATE PEM block found"},
      {"plain text\n", true, "jws: no PUBLIC KEY or CERTIFICATE PEM block found"},
      {block("PRIVATE KEY"), false, "jws: parse PKCS#8 private key: "},
      {block("EC PRIVATE KEY"), false, "jws: parse EC private key: "},
      {block("CERTIFICATE"), true, "jws: parse certificate: "},
      {block("PUBLIC KEY"), true, "jws: parse public key: "},
  };
  for (const Case& c : cases) {
    std::string text;
    if (c.is_public) {
      base::Result<PublicKey> k = ParsePublicKeyPEM(c.pem);
      ASSERT_FALSE(k.has_value()) << c.want_prefix;
      text = k.error().Text();
    } else {
      base::Result<PrivateKey> k = ParsePrivateKeyPEM(c.pem);
      ASSERT_FALSE(k.has_value()) << c.want_prefix;
      text = k.error().Text();
    }
    if (c.want_prefix.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.want_prefix)) << text;
      EXPECT_GT(text.size(), c.want_prefix.size()) << text;
    } else {
      EXPECT_EQ(text, c.want_prefix);
    }
  }
}

TEST_F(JwsTest, PemReadingPassesOverOtherAndDamagedBlocks) {
  // A certificate followed by its private key, as many tools write them into one file.
  const std::string both = "subject=/CN=test\n" + Pem("p384-cert") + "\n" + Pem("p384");
  base::Result<PrivateKey> priv = ParsePrivateKeyPEM(both);
  ASSERT_TRUE(priv.has_value()) << priv.error().Text();
  base::Result<PublicKey> pub = ParsePublicKeyPEM(both);
  ASSERT_TRUE(pub.has_value()) << pub.error().Text();
  EXPECT_TRUE(priv->Public() == *pub);

  const std::string damaged = "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n" + Pem("p384");
  base::Result<PrivateKey> after = ParsePrivateKeyPEM(damaged);
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  EXPECT_TRUE(after->Public() == *pub);

  base::Result<PrivateKey> sec1 = ParsePrivateKeyPEM(Pem("p384-sec1"));
  ASSERT_NE(Pem("p384-sec1").find("BEGIN EC PRIVATE KEY"), std::string::npos);
  ASSERT_TRUE(sec1.has_value()) << sec1.error().Text();
  EXPECT_TRUE(sec1->Public() == *pub);
}

TEST_F(JwsTest, EncodedPemIsStandardAndReadableByOpenssl) {
  PrivateKey key = P384();
  base::Result<std::string> priv = EncodePrivateKeyPEM(key);
  base::Result<std::string> pub = EncodePublicKeyPEM(key.Public());
  ASSERT_TRUE(priv.has_value() && pub.has_value());
  for (const auto& [text, type] : {std::pair{*priv, std::string("PRIVATE KEY")}, {*pub, "PUBLIC KEY"}}) {
    EXPECT_TRUE(text.starts_with("-----BEGIN " + type + "-----\n")) << text;
    EXPECT_TRUE(text.ends_with("\n-----END " + type + "-----\n")) << text;
    std::istringstream lines(text);
    std::vector<std::string> body;
    for (std::string line; std::getline(lines, line);) body.push_back(line);
    ASSERT_GE(body.size(), 3u);
    for (size_t i = 1; i + 1 < body.size(); ++i) {
      EXPECT_EQ(body[i].size(), i + 2 < body.size() ? 64u : body[i].size()) << text;
      EXPECT_LE(body[i].size(), 64u);
      EXPECT_EQ(body[i].find(':'), std::string::npos);  // no PEM headers
    }
  }
  Spit(Path("enc-priv"), *priv);
  Spit(Path("enc-pub"), *pub);
  Shell a = Sh("openssl pkey -in " + Path("enc-priv").string() + " -pubout");
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.out, *pub);  // openssl derives the same public key PEM
  EXPECT_EQ(Sh("openssl pkey -pubin -in " + Path("enc-pub").string() + " -noout").status, 0);

  base::Result<PrivateKey> again = ParsePrivateKeyPEM(*priv);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(Kid(*again).value_or(""), Kid(key).value_or("-"));
  EXPECT_FALSE(EncodePrivateKeyPEM(PrivateKey()).has_value());
  EXPECT_EQ(EncodePublicKeyPEM(PublicKey()).error().Text(), "jws: marshal public key: no key");
}

TEST_F(JwsTest, KidIsTheSameFromEveryFormAndMatchesOpenssl) {
  Shell sh = Sh("openssl pkey -pubin -in " + Path("p384-pub").string() +
                " -outform DER | openssl dgst -sha256 -r");
  ASSERT_EQ(sh.status, 0);
  const std::string want = sh.out.substr(0, 16);

  PrivateKey key = P384();
  base::Result<PublicKey> from_pub = ParsePublicKeyPEM(Pem("p384-pub"));
  base::Result<PublicKey> from_cert = ParsePublicKeyPEM(Pem("p384-cert"));
  base::Result<PrivateKey> from_sec1 = ParsePrivateKeyPEM(Pem("p384-sec1"));
  ASSERT_TRUE(from_pub && from_cert && from_sec1);
  base::Result<std::string> pem = EncodePublicKeyPEM(key.Public());
  ASSERT_TRUE(pem.has_value());
  base::Result<PublicKey> from_pem = ParsePublicKeyPEM(*pem);
  ASSERT_TRUE(from_pem.has_value());

  for (base::Result<std::string> kid : {Kid(key), Kid(key.Public()), Kid(*from_pub), Kid(*from_cert),
                                        Kid(*from_sec1), Kid(*from_pem)}) {
    ASSERT_TRUE(kid.has_value());
    EXPECT_EQ(*kid, want);
  }
  EXPECT_EQ(want.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Kid(PublicKey()).error().Text(), "jws: marshal public key: no key");
}

TEST_F(JwsTest, PublicHalfHoldsNoPrivateKey) {
  PrivateKey key = P384();
  PublicKey pub = key.Public();
  EXPECT_FALSE(EncodePrivateKeyPEM(PrivateKey::FromNative(pub.Native())).has_value());
  EXPECT_TRUE(pub == key.Public());
  EXPECT_FALSE(pub == GenerateKey()->Public());
  EXPECT_FALSE(pub == PublicKey());
  EXPECT_TRUE(PublicKey() == PublicKey());
}

TEST_F(JwsTest, OpensslVerifiesOurSignature) {
  PrivateKey key = P384();
  base::Result<std::string> compact = Sign(R"({"hello":"world"})", key, *Kid(key));
  ASSERT_TRUE(compact.has_value());
  base::Result<Token> token = Parse(*compact);
  ASSERT_TRUE(token.has_value());
  Spit(Path("in1"), token->signing_input);
  Spit(Path("sig1.der"), RawToDer(token->signature));
  Shell sh = Sh("openssl dgst -sha384 -verify " + Path("p384-pub").string() + " -signature " +
                Path("sig1.der").string() + " " + Path("in1").string());
  EXPECT_EQ(sh.status, 0);
  EXPECT_EQ(sh.out, "Verified OK\n");
}

TEST_F(JwsTest, OpensslSignatureVerifiesHereOnlyInRawForm) {
  const std::string input = b64Encode(R"({"alg":"ES384","typ":"JWT"})") + "." + b64Encode(R"({"n":1})");
  Spit(Path("in2"), input);
  ASSERT_EQ(Sh("openssl dgst -sha384 -sign " + Path("p384").string() + " -out " + Path("sig2.der").string() +
               " " + Path("in2").string())
                .status,
            0);
  const std::string der = Slurp(Path("sig2.der"));
  const std::string raw = DerToRaw(der);
  ASSERT_EQ(raw.size(), 96u);

  base::Result<PublicKey> pub = ParsePublicKeyPEM(Pem("p384-pub"));
  ASSERT_TRUE(pub.has_value());
  base::Result<Token> token = Parse(input + "." + b64Encode(raw));
  ASSERT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_TRUE(token->Verify(*pub).has_value());
  EXPECT_EQ(token->payload, R"({"n":1})");

  base::Result<Token> asn1 = Parse(input + "." + b64Encode(der));
  ASSERT_FALSE(asn1.has_value());
  EXPECT_EQ(asn1.error().Text(),
            "jws: malformed compact token: signature is " + std::to_string(der.size()) + " bytes, expected 96");
}

TEST_F(JwsTest, OneKeySignsAndVerifiesOnManyThreads) {
  PrivateKey key = P384();
  PublicKey pub = key.Public();
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        base::Result<std::string> c = Sign(R"({"i":)" + std::to_string(i) + "}", key, "k");
        if (!c) continue;
        base::Result<Token> tok = Parse(*c);
        if (tok && tok->Verify(pub)) ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok, std::vector<int>(4, 10));
}

}  // namespace
}  // namespace velk::jws
