#include "identity/identity.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/file.hpp"
#include "jws/codec.hpp"

namespace velk::identity {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  base::Result<std::string> data = base::ReadFile(path);
  return data ? *data : std::string("<unreadable>");
}

void Spit(const fs::path& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }

unsigned Mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ino_t Inode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

std::string Sh(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

X509Ptr ParseDer(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// A self-signed certificate for the key with the given validity (ASN.1 time texts such as
// "20010101000000Z"), as PEM.
std::string MakeCert(EVP_PKEY* key, const char* not_before, const char* not_after) {
  X509Ptr x(X509_new());
  X509_set_version(x.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  ASN1_TIME_set_string_X509(X509_getm_notBefore(x.get()), not_before);
  ASN1_TIME_set_string_X509(X509_getm_notAfter(x.get()), not_after);
  X509_set_pubkey(x.get(), key);
  X509_sign(x.get(), key, EVP_sha384());
  unsigned char* buf = nullptr;
  int len = i2d_X509(x.get(), &buf);
  std::string der(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  return jws::detail::encodePem("CERTIFICATE", der);
}

std::string NameEntry(X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "<none>";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// The subject alternative names as "DNS:name" and "IP:address".
std::vector<std::string> AltNames(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* v = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    const unsigned char* data = ASN1_STRING_get0_data(v);
    int len = ASN1_STRING_length(v);
    if (type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len)));
    } else if (type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(len == 4 ? AF_INET : AF_INET6, data, text, sizeof text);
      out.push_back("IP:" + std::string(text) + (len == 4 ? "/4" : "/16"));
    } else {
      out.push_back("other");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string HostName() {
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    char tmpl[] = "/tmp/identity_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ / "data";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  base::Result<Identity> Load(Options o = {}) {
    if (o.dir.empty()) o.dir = dir_.string();
    return LoadOrCreate(o);
  }
  Identity MustLoad(Options o = {}) {
    base::Result<Identity> id = Load(std::move(o));
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return id.value_or(Identity());
  }
  fs::path Key() const { return dir_ / "velk-key.pem"; }
  fs::path Cert() const { return dir_ / "velk-cert.pem"; }
  fs::path Node() const { return dir_ / "velk-node.json"; }

  fs::path root_;
  fs::path dir_;
};

std::string NodeFileText(std::string_view type, std::string_view id) {
  return "{\n  \"node_type\": \"" + std::string(type) + "\",\n  \"node_id\": \"" + std::string(id) + "\"\n}\n";
}

TEST_F(IdentityTest, FirstStartCreatesKeyCertificateAndNodeFile) {
  dir_ = root_ / "deep" / "er" / "data";
  Identity id = MustLoad({.default_node_type = "LDU"});

  EXPECT_EQ(id.dir, dir_.string());
  EXPECT_EQ(id.key_path, Key().string());
  EXPECT_EQ(id.cert_path, Cert().string());
  EXPECT_EQ(id.node_path, Node().string());
  EXPECT_EQ(id.created, (std::vector<std::string>{Key().string(), Cert().string()}));
  EXPECT_TRUE(id.warnings.empty());

  ASSERT_EQ(id.kid.size(), 16u);
  EXPECT_EQ(id.kid.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string upper = id.kid.substr(0, 8);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(id.node_type, "LDU");
  EXPECT_EQ(id.node_id, "P:NODE-" + upper);
  EXPECT_EQ(id.Label(), "LDU / P:NODE-" + upper);
  EXPECT_EQ(id.ShortKid(), id.kid.substr(0, 8));
  EXPECT_EQ(Slurp(Node()), NodeFileText("LDU", "P:NODE-" + upper));

  EXPECT_EQ(Mode(Key()), 0600u);
  EXPECT_EQ(Mode(Cert()), 0644u);
  EXPECT_EQ(Mode(Node()), 0644u);
  EXPECT_EQ(Mode(dir_), 0755u);
  EXPECT_EQ(Mode(root_ / "deep"), 0755u);

  // The files hold what the identity holds.
  const std::string key_text = Slurp(Key());
  EXPECT_TRUE(key_text.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(id.tls.key_pem, key_text);
  EXPECT_EQ(id.tls.cert_pem, Slurp(Cert()));
  base::Result<jws::PrivateKey> key = jws::ParsePrivateKeyPEM(key_text);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(jws::Kid(*key).value_or(""), id.kid);
  base::Result<jws::PublicKey> pub = jws::ParsePublicKeyPEM(id.public_key_pem);
  ASSERT_TRUE(pub.has_value());
  EXPECT_TRUE(*pub == id.key.Public());
  EXPECT_TRUE(id.public_key_pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
  base::Result<jws::PublicKey> cert_key = jws::ParsePublicKeyPEM(Slurp(Cert()));
  ASSERT_TRUE(cert_key.has_value());
  EXPECT_TRUE(*cert_key == *pub);
}

TEST_F(IdentityTest, LaterStartReadsEverythingAndCreatesNothing) {
  Identity first = MustLoad({.default_node_type = "LDU"});
  const ino_t node_inode = Inode(Node());
  const std::string node_text = Slurp(Node());
  Identity second = MustLoad({.default_node_type = "TMH"});  // the stored type wins over the default
  EXPECT_TRUE(second.created.empty());
  EXPECT_TRUE(second.warnings.empty());
  EXPECT_EQ(second.kid, first.kid);
  EXPECT_EQ(second.fingerprint, first.fingerprint);
  EXPECT_EQ(second.cert.der, first.cert.der);
  EXPECT_EQ(second.Label(), first.Label());
  EXPECT_EQ(Inode(Node()), node_inode);  // not rewritten
  EXPECT_EQ(Slurp(Node()), node_text);
}

TEST_F(IdentityTest, NodeTypeFallsBackToCsu) {
  EXPECT_EQ(MustLoad().node_type, "CSU");
}

TEST_F(IdentityTest, CommandLineNameWinsOverNodeFileAndIsStored) {
  ASSERT_TRUE(fs::create_directories(dir_));
  Spit(Node(), NodeFileText("TMH", "P:STORED"));
  ::chmod(Node().c_str(), 0666);
  Identity id = MustLoad({.node_type = "LDU", .default_node_type = "CSU"});
  EXPECT_EQ(id.node_type, "LDU");
  EXPECT_EQ(id.node_id, "P:STORED");
  EXPECT_EQ(Slurp(Node()), NodeFileText("LDU", "P:STORED"));
  EXPECT_EQ(Mode(Node()), 0644u);  // permissions applied again on rewrite

  Identity again = MustLoad({.node_id = "P:OTHER"});
  EXPECT_EQ(again.Label(), "LDU / P:OTHER");
  EXPECT_EQ(Slurp(Node()), NodeFileText("LDU", "P:OTHER"));
}

TEST_F(IdentityTest, NodeFileMembersMatchWithoutCase) {
  ASSERT_TRUE(fs::create_directories(dir_));
  const std::string text = R"({"NODE_TYPE":"TMH","Node_Id":"abc","comment":[1,2]})";
  Spit(Node(), text);
  Identity id = MustLoad({.default_node_type = "LDU"});
  EXPECT_EQ(id.Label(), "TMH / abc");
  EXPECT_EQ(Slurp(Node()), text);  // the resolved name equals the stored one
}

TEST_F(IdentityTest, DamagedNodeFileWarnsAndIsRewritten) {
  struct Case {
    std::string content;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"node_type=TMH", "syntax error"},
      {R"({"node_type":5})", "member \"node_type\" is number, expected string"},
      {R"(["TMH"])", "cannot read array into the node file object"},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ASSERT_TRUE(fs::create_directories(dir_));
    Spit(Node(), c.content);
    Identity id = MustLoad({.default_node_type = "LDU"});
    ASSERT_EQ(id.warnings.size(), 1u) << c.content;
    EXPECT_TRUE(id.warnings[0].starts_with("velk-node.json is not valid JSON (" + c.reason)) << id.warnings[0];
    EXPECT_TRUE(id.warnings[0].ends_with("); the node name was re-derived")) << id.warnings[0];
    EXPECT_EQ(id.node_type, "LDU");
    EXPECT_EQ(Slurp(Node()), NodeFileText("LDU", id.node_id));
  }
}

TEST_F(IdentityTest, NodeNameRules) {
  struct Case {
    Options options;
    std::string want_error;  // empty: accepted
  };
  const std::string id120(120, 'x');
  const std::vector<Case> cases = {
      {{.node_type = "ldu"}, R"(identity: node type "ldu" must be exactly three uppercase letters, like CSU or TMH)"},
      {{.node_type = "LDUX"}, R"(identity: node type "LDUX" must be exactly three uppercase letters, like CSU or TMH)"},
      {{.default_node_type = "L1U"},
       R"(identity: node type "L1U" must be exactly three uppercase letters, like CSU or TMH)"},
      {{.node_type = "ÄBC"}, "identity: node type \"ÄBC\" must be exactly three uppercase letters, like CSU or TMH"},
      {{.node_id = "ab"}, R"(identity: node id "ab" must be 3 to 120 characters)"},
      {{.node_id = std::string(121, 'x')}, "identity: node id \"" + std::string(121, 'x') + "\" must be 3 to 120 characters"},
      {{.node_id = "abc"}, ""},
      {{.node_id = id120}, ""},
      {{.node_id = " a b "}, ""},  // used unchanged
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    base::Result<Identity> id = Load(c.options);
    if (c.want_error.empty()) {
      ASSERT_TRUE(id.has_value()) << id.error().Text();
      EXPECT_EQ(id->node_id, c.options.node_id);
      // The certificate names the node id in full, beyond the usual 64 characters.
      X509Ptr x = ParseDer(id->cert.der);
      ASSERT_NE(x, nullptr);
      EXPECT_EQ(NameEntry(X509_get_subject_name(x.get()), NID_commonName), c.options.node_id);
    } else {
      ASSERT_FALSE(id.has_value()) << c.want_error;
      EXPECT_EQ(id.error().Text(), c.want_error);
      EXPECT_TRUE(fs::exists(Key()));  // the key written before the failure stays
      EXPECT_FALSE(fs::exists(Cert()));
    }
  }
}

TEST_F(IdentityTest, CertificateWithoutKeyIsRefused) {
  Identity first = MustLoad();
  fs::remove(Key());
  base::Result<Identity> id = Load();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(),
            "identity: velk-cert.pem exists but velk-key.pem does not — a certificate cannot sign; restore the "
            "matching private key or remove the certificate to generate a new pair");
  EXPECT_FALSE(fs::exists(Key()));
}

TEST_F(IdentityTest, CertificateOfAnotherKeyIsRefused) {
  MustLoad();
  base::Result<jws::PrivateKey> other = jws::GenerateKey();
  ASSERT_TRUE(other.has_value());
  Spit(Cert(), MakeCert(other->Native(), "20200101000000Z", "20400101000000Z"));
  base::Result<Identity> id = Load();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(),
            "identity: velk-cert.pem does not match velk-key.pem — the certificate belongs to a different key; "
            "supply the matching pair or remove the certificate to have one generated");
}

TEST_F(IdentityTest, KeyWithoutCertificateGetsANewCertificate) {
  Identity first = MustLoad();
  fs::remove(Cert());
  Identity second = MustLoad();
  EXPECT_EQ(second.created, std::vector<std::string>{Cert().string()});
  EXPECT_EQ(second.kid, first.kid);
  EXPECT_NE(second.fingerprint, first.fingerprint);
  EXPECT_EQ(Mode(Cert()), 0644u);
}

TEST_F(IdentityTest, KeyFileMustHoldAP384Key) {
  ASSERT_TRUE(fs::create_directories(dir_));
  const std::string key = Key().string();
  ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + key).c_str()), 0);
  base::Result<Identity> id = Load();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(),
            "identity: velk-key.pem: jws: key is not an ECDSA P-384 key (curve P-256) (ES384 requires an ECDSA "
            "P-384 key)");
  EXPECT_TRUE(base::Is(id.error(), jws::ErrNotP384));

  // A SEC 1 "EC PRIVATE KEY" on P-384 is read; the TLS key is PKCS#8 all the same.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 | openssl pkey "
                         "-traditional -out " + key).c_str()),
            0);
  Identity ok = MustLoad();
  EXPECT_TRUE(Slurp(Key()).starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_TRUE(ok.tls.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(ok.created, std::vector<std::string>{Cert().string()});
}

TEST_F(IdentityTest, CertificateCarriesEveryProperty) {
  const auto before = std::chrono::system_clock::now();
  Identity id = MustLoad({.node_type = "TMH", .node_id = "P:NODE-ABC"});
  const auto after = std::chrono::system_clock::now();
  X509Ptr x = ParseDer(id.cert.der);
  ASSERT_NE(x, nullptr);

  X509_NAME* subject = X509_get_subject_name(x.get());
  EXPECT_EQ(NameEntry(subject, NID_commonName), "P:NODE-ABC");
  EXPECT_EQ(NameEntry(subject, NID_organizationName), "VELK node");
  EXPECT_EQ(NameEntry(subject, NID_organizationalUnitName), "TMH");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x.get())), 0);
  EXPECT_EQ(X509_get_version(x.get()), X509_VERSION_3);

  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_GT(BN_num_bits(serial), 64);  // random over 128 bits: fails with probability 2^-64
  BN_free(serial);

  const int64_t lo = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  const int64_t hi = std::chrono::duration_cast<std::chrono::seconds>(after.time_since_epoch()).count() + 1;
  EXPECT_GE(id.cert.not_before.UnixSeconds(), lo - 3600);
  EXPECT_LE(id.cert.not_before.UnixSeconds(), hi - 3600);
  EXPECT_GE(id.cert.not_after.UnixSeconds(), lo + 87600LL * 3600);
  EXPECT_LE(id.cert.not_after.UnixSeconds(), hi + 87600LL * 3600);
  EXPECT_EQ(id.cert.not_after.OffsetSeconds(), 0);
  EXPECT_TRUE(id.cert.not_after.FormatSeconds().ends_with("Z"));

  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  EXPECT_EQ(X509_check_ca(x.get()), 1);
  int critical = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x.get(), NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_NE(bc->ca, 0);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA384);
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1);  // self-signed with the node key

  // A second identity draws another serial.
  dir_ = root_ / "other";
  Identity other = MustLoad();
  X509Ptr y = ParseDer(other.cert.der);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(x.get()), X509_get0_serialNumber(y.get())), 0);
}

TEST_F(IdentityTest, CertificateNamesEachHostOnce) {
  Identity id = MustLoad({.hosts = {"127.0.0.1", "  ", "example.org", " example.org ", "example.net", "example.org",
                                    "10.1.2.3", "fe80::1", "::ffff:192.0.2.1"}});
  X509Ptr x = ParseDer(id.cert.der);
  ASSERT_NE(x, nullptr);
  std::vector<std::string> want = {"DNS:localhost", "IP:127.0.0.1/4", "IP:::1/16"};
  const std::string host = HostName();
  if (!host.empty() && host != "localhost" && host != "127.0.0.1" && host != "::1") {
    want.push_back("DNS:" + host);
  }
  for (std::string s : {"DNS:example.org", "DNS:example.net", "IP:10.1.2.3/4", "IP:fe80::1/16", "IP:192.0.2.1/4"}) {
    want.push_back(s);
  }
  EXPECT_EQ(AltNames(x.get()), want);

  std::vector<std::string> hosts = detail::certHosts({" a ", "", "localhost", "a", "b"});
  ASSERT_GE(hosts.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(hosts.end() - 2, hosts.end()), (std::vector<std::string>{"a", "b"}));
}

TEST_F(IdentityTest, NonAsciiHostNameFailsCertificateCreation) {
  base::Result<Identity> id = Load({.hosts = {"bücher.example"}});
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), "identity: create certificate: host name \"bücher.example\" cannot be encoded as an IA5String");
}

TEST_F(IdentityTest, FingerprintMatchesOpenssl) {
  Identity id = MustLoad();
  ASSERT_EQ(id.fingerprint.size(), 95u);
  EXPECT_EQ(id.fingerprint.find_first_not_of("0123456789abcdef:"), std::string::npos);
  std::string out = Sh("openssl x509 -in " + Cert().string() + " -noout -fingerprint -sha256");
  const size_t eq = out.find('=');
  ASSERT_NE(eq, std::string::npos) << out;
  std::string want = out.substr(eq + 1, 95);
  for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(id.fingerprint, want);
  EXPECT_EQ(Fingerprint(""),
            "e3:b0:c4:42:98:fc:1c:14:9a:fb:f4:c8:99:6f:b9:24:27:ae:41:e4:64:9b:93:4c:a4:95:99:1b:78:52:b8:55");
}

TEST_F(IdentityTest, CertificateOutsideItsValidityOnlyWarns) {
  Identity first = MustLoad();
  struct Case {
    const char* not_before;
    const char* not_after;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"20010101000000Z", "20020304050607Z",
       "velk-cert.pem expired on 2002-03-04T05:06:07Z; peers verifying TLS will refuse to connect"},
      {"20450607080910Z", "20460101000000Z", "velk-cert.pem is not valid until 2045-06-07T08:09:10Z"},
  };
  for (const Case& c : cases) {
    Spit(Cert(), MakeCert(first.key.Native(), c.not_before, c.not_after));
    Identity id = MustLoad();
    EXPECT_EQ(id.warnings, std::vector<std::string>{c.warning});
    EXPECT_TRUE(id.created.empty());
    EXPECT_EQ(id.tls.cert_pem, Slurp(Cert()));  // used all the same
  }
}

TEST_F(IdentityTest, CertificateFileReading) {
  Identity first = MustLoad();
  const std::string cert = Slurp(Cert());

  Spit(Cert(), "notes\n" + Slurp(Key()) + cert);  // other blocks before the certificate
  Identity id = MustLoad();
  EXPECT_EQ(id.fingerprint, first.fingerprint);

  Spit(Cert(), Slurp(Key()));
  base::Result<Identity> none = Load();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "identity: velk-cert.pem contains no CERTIFICATE block");

  Spit(Cert(), jws::detail::encodePem("CERTIFICATE", "not DER"));
  base::Result<Identity> bad = Load();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Text().starts_with("identity: parse velk-cert.pem: ")) << bad.error().Text();
}

TEST_F(IdentityTest, SignedTokensVerifyWithThePublishedKey) {
  Identity id = MustLoad();
  base::Result<std::string> compact = id.Sign(R"({"ping":true})");
  ASSERT_TRUE(compact.has_value());
  base::Result<jws::Token> token = jws::Parse(*compact);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->header.kid, id.kid);
  base::Result<jws::PublicKey> pub = jws::ParsePublicKeyPEM(id.public_key_pem);
  ASSERT_TRUE(pub.has_value());
  EXPECT_TRUE(token->Verify(*pub).has_value());
  EXPECT_EQ(id.Sign("[]").error().Text(), "jws: payload is not a JSON object");
}

TEST_F(IdentityTest, TlsPairLoadsIntoAServerContext) {
  Identity id = MustLoad();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(id.tls.cert_pem.data(), static_cast<int>(id.tls.cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(id.tls.key_pem.data(), static_cast<int>(id.tls.key_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  ASSERT_NE(cert, nullptr);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx, cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, key), 1);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  SSL_CTX_free(ctx);
}

TEST_F(IdentityTest, FileSystemFailuresNameTheirPath) {
  // A regular file where the data directory's parent should be.
  Spit(root_ / "file", "x");
  base::Result<Identity> under_file = LoadOrCreate({.dir = (root_ / "file" / "data").string()});
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().Text(), "identity: create " + (root_ / "file" / "data").string() + ": mkdir " +
                                           (root_ / "file" / "data").string() + ": not a directory");

  // A key path that cannot be tested for existence.
  ASSERT_TRUE(fs::create_directories(dir_));
  fs::create_symlink(Key(), Key());
  base::Result<Identity> loop = Load();
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().Text(), "identity: stat " + Key().string() + ": too many levels of symbolic links");
  fs::remove(Key());

  // A node file that exists but cannot be read.
  fs::create_directory(Node());
  base::Result<Identity> unreadable = Load();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Text(),
            "identity: read " + Node().string() + ": read " + Node().string() + ": is a directory");
}

TEST_F(IdentityTest, RelativeDirectoryIsMadeAbsolute) {
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  base::Result<Identity> id = LoadOrCreate({.dir = "rel/./data/"});
  fs::current_path(cwd);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(id->dir, (root_ / "rel" / "data").string());
  EXPECT_EQ(id->key_path, (root_ / "rel" / "data" / "velk-key.pem").string());
}

TEST_F(IdentityTest, TemporaryDirectoryDetection) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  fs::create_directories(root_ / "tmp" / "sub");
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "tmp" / "sub", root_ / "elsewhere" / "link");
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  struct Case {
    fs::path dir;
    bool want;
  };
  const std::vector<Case> cases = {
      {root_ / "tmp", true},
      {root_ / "tmp" / "sub", true},
      {root_ / "tmp" / "not-yet" / "made", true},
      {root_ / "elsewhere" / "link", true},  // resolves into the temporary directory
      {root_ / "elsewhere", false},
      {root_ / "tmp" / "..", false},
      {root_ / "tmpx", false},
      {"/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::isUnderTemp(c.dir.string()), c.want) << c.dir;
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }

  // The test binary lives in the build tree, not in the temporary directory.
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  if (!detail::isUnderTemp(exe_dir.string())) {
    EXPECT_EQ(DefaultDir(), exe_dir.string());
  }
}

}  // namespace
}  // namespace velk::identity
