/*
 * Loads or creates a node's identity in one directory: an ECDSA private key, a self-signed
 * certificate for that key, and a small JSON file naming the node. LoadOrCreate runs everything in
 * a fixed order: resolve and create the directory, read or generate the key, derive the public PEM
 * and kid, settle the node name (its default uses the kid), then load the existing certificate or
 * build and write a new one that embeds that name. Last, the certificate and key are loaded into
 * an OpenSSL server context. Files are written atomically; non-fatal problems go to
 * Identity::warnings and newly written files to Identity::created.
 */
#include "identity/identity.hpp"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <ctime>
#include <filesystem>
#include <memory>

#include "base/file.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "jws/codec.hpp"

namespace velk::identity {

namespace {

namespace fs = std::filesystem;
using jws::detail::sslError;

// Owner-only read and write for the private key; the certificate and node file are readable by all
// (0644).
constexpr fs::perms kKeyPerms = static_cast<fs::perms>(0600);
constexpr fs::perms kFilePerms = static_cast<fs::perms>(0644);
constexpr mode_t kDirMode = 0755;

// Certificate validity around the moment of creation.
constexpr long kBackdateSeconds = 3600;      // 1 hour
constexpr long kLifetimeSeconds = 87600L * 3600;  // 87600 hours, 3650 days

// One deleter covering every OpenSSL type used here, so Owned<T> frees each object with its
// matching free function on every return path, including early error returns.
struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
  void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
  void operator()(EXTENDED_KEY_USAGE* p) const { EXTENDED_KEY_USAGE_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// Wraps an errno value as a base::Error.
base::Error errnoError(int err) { return base::FromErrorCode(std::error_code(err, std::generic_category())); }

// Returns the first non-empty value, or "" when all are empty; this layers options over stored
// values over defaults.
std::string firstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!v.empty()) return std::string(v);
  }
  return "";
}

// Whether the file exists; an error for any failure of the test other than absence.
base::Result<bool> fileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // errno is read straight after the failing stat, before another call can change it; permission
  // or I/O errors become errors instead of "absent".
  if (errno == ENOENT) return false;
  return base::Fail(base::Wrapf(errnoError(errno), "identity: stat {}", path));
}

// Writes the file with exactly these permissions, also when it existed with others. The bytes go
// to a temporary file that replaces the old one, so a crash leaves the old or the new content,
// and a key file is never readable by others, not even while it is written.
base::Status writeFile(const std::string& path, std::string_view data, fs::perms perms) {
  if (base::Status st = base::WriteFileAtomic(path, data, perms); !st) {
    return base::Fail(base::Wrapf(st.error(), "identity: write {}", path));
  }
  return {};
}

// Creates the directory and its missing parents with permissions 0755 (less the umask).
base::Status makeDirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Walks up from the target until an ancestor exists, collecting each missing level; the root
  // check ends the walk at "/" even when the root itself fails stat.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.root_path()) break;
  }
  // Creates from the outermost missing level inward; EEXIST is tolerated, so a directory created
  // by someone else between stat and mkdir is not an error.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), kDirMode) != 0 && errno != EEXIST) {
      return base::Fail(base::PathError("mkdir", it->string(), std::error_code(errno, std::generic_category())));
    }
  }
  // The final stat also catches a path that already existed as a regular file, since the loops
  // above then did nothing.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return base::Fail(base::PathError("mkdir", dir.string(), std::error_code(errno, std::generic_category())));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::PathError("mkdir", dir.string(), std::make_error_code(std::errc::not_a_directory)));
  }
  return {};
}

// Lowercase hex bytes joined by colons: {0x0a, 0xff} gives "0a:ff"; empty input gives "".
std::string colonHex(const unsigned char* data, size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 3);
  for (size_t i = 0; i < size; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

// A null or unparsable time becomes the default base::Time; timegm reads the broken-down fields as
// UTC.
base::Time asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time();
  return base::Time::FromUnix(static_cast<int64_t>(::timegm(&tm)), 0, 0);
}

// Keeps only the DER bytes and the validity window; the X509 object itself is not stored.
Certificate describe(X509* cert, std::string der) {
  Certificate c;
  c.der = std::move(der);
  c.not_before = asn1Time(X509_get0_notBefore(cert));
  c.not_after = asn1Time(X509_get0_notAfter(cert));
  return c;
}

// Exactly three ASCII letters A to Z: "CSU" passes, while "Csu" and "CSUX" fail.
bool validNodeType(std::string_view t) {
  if (t.size() != 3) return false;
  for (char c : t) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// The stored node name; fields stay empty when the file lacks them.
struct NodeFile {
  std::string node_type;
  std::string node_id;
};

// Reads the node file's members; the error text follows "is not valid JSON (".
base::Result<NodeFile> readNodeFile(std::string_view text) {
  base::Result<boost::json::value> doc = base::ParseJson(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) {
    return base::Fail(base::Errorf("cannot read {} into the node file object", base::JsonTypeName(*doc)));
  }
  NodeFile f;
  struct Member {
    std::string_view name;
    std::string* field;
  };
  // Each member is optional: absent or null leaves the field empty, a string fills it, and any
  // other type fails the whole read.
  for (Member m : {Member{"node_type", &f.node_type}, Member{"node_id", &f.node_id}}) {
    const boost::json::value* v = base::FindMember(doc->get_object(), m.name);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) {
      return base::Fail(base::Errorf("member {} is {}, expected string", base::Quote(m.name),
                                     base::JsonTypeName(*v)));
    }
    m.field->assign(v->get_string().data(), v->get_string().size());
  }
  return f;
}

// Writes the two members as indented JSON with a trailing newline, the shape readNodeFile reads
// back.
std::string nodeFileText(const std::string& node_type, const std::string& node_id) {
  base::JsonWriter w;
  w.BeginObject().Key("node_type").String(node_type).Key("node_id").String(node_id).EndObject();
  return base::IndentJson(w.View()) + "\n";
}

base::Status resolveNodeName(Identity& id, const Options& options) {
  NodeFile stored;
  base::Result<std::string> text = base::ReadFile(id.node_path);
  // An unreadable or malformed node file is not fatal: stored stays empty, a warning is recorded
  // and the file is rewritten below. Only a read error other than absence aborts.
  if (text) {
    if (base::Result<NodeFile> f = readNodeFile(*text); f) {
      stored = std::move(*f);
    } else {
      id.warnings.push_back(fmt::format("{} is not valid JSON ({}); the node name was re-derived", kNodeFile,
                                        f.error().Text()));
    }
  } else if (!base::Is(text.error(), base::ErrNotExist)) {
    return base::Fail(base::Wrapf(text.error(), "identity: read {}", id.node_path));
  }

  // The default node id uses the first eight kid characters in upper case, so a kid starting
  // "ab12cd34" gives "P:NODE-AB12CD34"; id.kid must therefore be set before this runs.
  std::string upper_kid = id.kid.substr(0, 8);
  for (char& c : upper_kid) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Explicit options win over stored values, which win over the configured default, then "CSU";
  // the result is validated whatever its source.
  id.node_type = firstNonEmpty({options.node_type, stored.node_type, options.default_node_type, "CSU"});
  if (!validNodeType(id.node_type)) {
    return base::Fail(base::Errorf("identity: node type {} must be exactly three uppercase letters, like CSU or TMH",
                                   base::Quote(id.node_type)));
  }
  id.node_id = firstNonEmpty({options.node_id, stored.node_id, "P:NODE-" + upper_kid});
  if (id.node_id.size() < 3 || id.node_id.size() > 120) {
    return base::Fail(base::Errorf("identity: node id {} must be 3 to 120 characters", base::Quote(id.node_id)));
  }
  // Writes only when the resolved name differs from the stored one; a missing or invalid file
  // leaves stored empty and so always leads to a write.
  if (id.node_type == stored.node_type && id.node_id == stored.node_id) return {};
  return writeFile(id.node_path, nodeFileText(id.node_type, id.node_id), kFilePerms);
}

base::Status loadCert(Identity& id) {
  base::Result<std::string> text = base::ReadFile(id.cert_path);
  if (!text) return base::Fail(base::Wrapf(text.error(), "identity: read {}", id.cert_path));
  // The block's bytes are the DER that d2i_X509 parses and that describe keeps.
  base::Result<jws::detail::PemBlock> block = jws::detail::firstBlock(*text, {"CERTIFICATE"});
  if (!block) return base::Fail(base::Errorf("identity: {} contains no CERTIFICATE block", kCertFile));
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  Owned<X509> cert(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
  if (cert == nullptr) {
    return base::Fail(base::Errorf("identity: parse {}: {}", kCertFile, sslError("not an X.509 certificate")));
  }
  // The certificate must hold an EC public key equal to the public half of the loaded key; any
  // mismatch is fatal. ERR_clear_error drops whatever the key lookup queued.
  EVP_PKEY* cert_key = X509_get0_pubkey(cert.get());
  ERR_clear_error();
  if (cert_key == nullptr || EVP_PKEY_get_base_id(cert_key) != EVP_PKEY_EC ||
      !(jws::PublicKey::FromNative(cert_key) == id.key.Public())) {
    return base::Fail(base::Errorf(
        "identity: {} does not match {} — the certificate belongs to a different key; supply the matching "
        "pair or remove the certificate to have one generated",
        kCertFile, kKeyFile));
  }
  id.cert = describe(cert.get(), std::move(block->bytes));

  // A certificate outside its validity window only adds a warning; it is still loaded and used as
  // it is.
  const base::Time now = base::Time::Now();
  if (now < id.cert.not_before) {
    id.warnings.push_back(fmt::format("{} is not valid until {}", kCertFile, id.cert.not_before.Utc().Format()));
  } else if (now > id.cert.not_after) {
    id.warnings.push_back(fmt::format("{} expired on {}; peers verifying TLS will refuse to connect", kCertFile,
                                      id.cert.not_after.Utc().Format()));
  }
  return {};
}

base::Error createError(std::string_view cause) {
  return base::Error(fmt::format("identity: create certificate: {}", cause));
}

// Adds the subject's entries as UTF8String. Entries are written as given, without the length
// limits of X.520 (a node id may be longer than the 64 characters of a common name).
bool addName(X509_NAME* name, int nid, const std::string& value) {
  // Location -1 appends and set 0 opens a new RDN, so entries appear in the order of the calls.
  return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// The subject alternative names: IP addresses for the hosts that read as one, DNS names else.
base::Result<Owned<GENERAL_NAMES>> altNames(const std::vector<std::string>& hosts) {
  // Each host becomes one GENERAL_NAME, in the order given.
  Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
  if (names == nullptr) return base::Fail(createError(sslError("out of memory")));
  for (const std::string& host : hosts) {
    Owned<GENERAL_NAME> gn(GENERAL_NAME_new());
    if (gn == nullptr) return base::Fail(createError(sslError("out of memory")));
    unsigned char ip[16];
    int ip_len = 0;
    // IPv4 text is tried first, then IPv6; anything neither parses, such as "localhost", becomes a
    // DNS name.
    if (::inet_pton(AF_INET, host.c_str(), ip) == 1) {
      ip_len = 4;
    } else if (::inet_pton(AF_INET6, host.c_str(), ip) == 1) {
      ip_len = 16;
      // An IPv4 address written in IPv6 form is listed as the IPv4 address.
      static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::equal(kMapped, kMapped + 12, ip)) {
        std::copy(ip + 12, ip + 16, ip);
        ip_len = 4;
      }
    }
    if (ip_len > 0) {
      Owned<ASN1_OCTET_STRING> os(ASN1_OCTET_STRING_new());
      if (os == nullptr || ASN1_OCTET_STRING_set(os.get(), ip, ip_len) != 1) {
        return base::Fail(createError(sslError("out of memory")));
      }
      // set0 hands the octet string over to gn, hence the release.
      GENERAL_NAME_set0_value(gn.get(), GEN_IPADD, os.release());
    } else {
      for (char c : host) {
        // An IA5String holds only 7-bit characters, so any byte above 0x7f fails the whole
        // certificate rather than dropping that host.
        if (static_cast<unsigned char>(c) > 0x7f) {
          return base::Fail(createError(fmt::format("host name {} cannot be encoded as an IA5String", base::Quote(host))));
        }
      }
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      if (s == nullptr || ASN1_STRING_set(s, host.data(), static_cast<int>(host.size())) != 1) {
        // The string is neither in an Owned nor attached to gn yet, so it is freed by hand.
        ASN1_IA5STRING_free(s);
        return base::Fail(createError(sslError("out of memory")));
      }
      GENERAL_NAME_set0_value(gn.get(), GEN_DNS, s);
    }
    // After a successful push the stack owns gn and the unique_ptr lets go; if the push fails, gn
    // is still freed by its Owned.
    if (sk_GENERAL_NAME_push(names.get(), gn.get()) <= 0) return base::Fail(createError(sslError("out of memory")));
    gn.release();
  }
  return names;
}

// Fills the self-signed certificate of the table in the header comment; nullptr and an error text
// on failure.
base::Result<Owned<X509>> buildCert(const Identity& id, const std::vector<std::string>& hosts) {
  // Sixteen random bytes, read by BN_bin2bn as an unsigned big-endian number, give the serial.
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) {
    return base::Fail(base::Error("identity: serial number: " + sslError("random source failed")));
  }
  // Checked before any OpenSSL work because addName declares every entry a UTF8String.
  for (const std::string* text : {&id.node_id, &id.node_type}) {
    if (!base::IsValidUtf8(*text)) {
      return base::Fail(createError(fmt::format("subject {} is not valid UTF-8", base::Quote(*text))));
    }
  }
  Owned<X509> cert(X509_new());
  Owned<BIGNUM> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  Owned<X509_NAME> name(X509_NAME_new());
  if (cert == nullptr || serial == nullptr || name == nullptr) return base::Fail(createError(sslError("out of memory")));

  // One timestamp anchors both ends: notBefore is an hour before it and notAfter 3650 days after
  // it.
  time_t now = ::time(nullptr);
  // Subject and issuer are the same name, making the certificate self-signed; O is "VELK node", OU
  // the node type and CN the node id.
  bool ok = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr &&
            addName(name.get(), NID_organizationName, "VELK node") &&
            addName(name.get(), NID_organizationalUnitName, id.node_type) &&
            addName(name.get(), NID_commonName, id.node_id) &&
            X509_set_subject_name(cert.get(), name.get()) == 1 &&
            X509_set_issuer_name(cert.get(), name.get()) == 1 &&
            X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -kBackdateSeconds, &now) != nullptr &&
            X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, kLifetimeSeconds, &now) != nullptr &&
            X509_set_pubkey(cert.get(), id.key.Native()) == 1;
  if (!ok) return base::Fail(createError(sslError("cannot fill the certificate")));

  Owned<BASIC_CONSTRAINTS> bc(BASIC_CONSTRAINTS_new());
  Owned<ASN1_BIT_STRING> usage(ASN1_BIT_STRING_new());
  Owned<EXTENDED_KEY_USAGE> eku(sk_ASN1_OBJECT_new_null());
  if (bc == nullptr || usage == nullptr || eku == nullptr) return base::Fail(createError(sslError("out of memory")));
  // Any non-zero value sets the CA flag to true.
  bc->ca = 0xff;
  ok = ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) == 1 &&  // digitalSignature
       ASN1_BIT_STRING_set_bit(usage.get(), 5, 1) == 1 &&  // keyCertSign
       sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) > 0 &&
       sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_client_auth)) > 0;
  if (!ok) return base::Fail(createError(sslError("cannot fill the extensions")));
  base::Result<Owned<GENERAL_NAMES>> sans = altNames(hosts);
  if (!sans) return base::Fail(sans.error());
  // Key usage and basic constraints are marked critical (fourth argument 1); extended key usage
  // and the alternative names are not.
  ok = X509_add1_ext_i2d(cert.get(), NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) == 1 &&
       X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) == 1 &&
       X509_add1_ext_i2d(cert.get(), NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) == 1 &&
       X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans->get(), 0, X509V3_ADD_DEFAULT) == 1;
  if (!ok) return base::Fail(createError(sslError("cannot add the extensions")));

  if (X509_sign(cert.get(), id.key.Native(), EVP_sha384()) <= 0) {
    return base::Fail(createError(sslError("signing failed")));
  }
  return cert;
}

base::Status createCert(Identity& id, const std::vector<std::string>& extra) {
  // The hosts always start from certHosts' defaults, with options.hosts appended.
  base::Result<Owned<X509>> cert = buildCert(id, detail::certHosts(extra));
  if (!cert) return base::Fail(cert.error());
  unsigned char* buf = nullptr;
  // i2d_X509 allocates buf itself; it is copied into der and freed with OPENSSL_free before
  // anything else can return.
  int len = i2d_X509(cert->get(), &buf);
  if (len <= 0) return base::Fail(createError(sslError("cannot encode the certificate")));
  std::string der(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
  OPENSSL_free(buf);
  // The file is written before id.cert is set, so a failed write leaves id without a certificate
  // and the error propagates.
  if (base::Status st = writeFile(id.cert_path, jws::detail::encodePem("CERTIFICATE", der), kFilePerms); !st) {
    return st;
  }
  // The certificate is taken from the bytes written, as a later start will read it.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<X509> written(d2i_X509(nullptr, &p, len));
  if (written == nullptr) return base::Fail(createError(sslError("cannot parse the certificate written")));
  id.cert = describe(written.get(), std::move(der));
  return {};
}

// Loads the pair into an OpenSSL server context from the PEM texts, as the HTTPS server will.
base::Status checkTls(const TlsCertificate& tls) {
  auto fail = [](std::string_view what) {
    return base::Fail(base::Error(fmt::format("identity: build TLS certificate: {}", sslError(what))));
  };
  // A throwaway context freed on return; only the outcome of each step matters.
  Owned<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()));
  if (ctx == nullptr) return fail("cannot create a TLS context");
  Owned<BIO> cert_bio(BIO_new_mem_buf(tls.cert_pem.data(), static_cast<int>(tls.cert_pem.size())));
  Owned<BIO> key_bio(BIO_new_mem_buf(tls.key_pem.data(), static_cast<int>(tls.key_pem.size())));
  if (cert_bio == nullptr || key_bio == nullptr) return fail("out of memory");
  Owned<X509> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (cert == nullptr) return fail("cannot read the certificate");
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (key == nullptr) return fail("cannot read the private key");
  if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1) return fail("certificate refused");
  if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) return fail("private key refused");
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return fail("the private key does not match the certificate");
  // Clears errors queued by the calls that succeeded, so a later error report does not pick them
  // up.
  ERR_clear_error();
  return {};
}

// The absolute, cleaned form of the directory (no trailing separator).
base::Result<fs::path> absoluteDir(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(dir), ec);
  if (ec) return base::Fail(base::Wrapf(base::FromErrorCode(ec), "identity: resolve {}", dir));
  abs = abs.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty filename, so "/a/b/" stays "/a/b/"
  // until parent_path turns it into "/a/b"; the root "/" is left as it is.
  if (!abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

}  // namespace

// ---- Identity

std::string Identity::Label() const { return node_type + " / " + node_id; }

// Returns the whole kid when it is shorter than eight characters.
std::string Identity::ShortKid() const { return kid.substr(0, 8); }

base::Result<std::string> Identity::Sign(std::string_view payload) const { return jws::Sign(payload, key, kid); }

// SHA-256 of the DER as 32 colon-joined hex bytes, 95 characters in all; "" when the digest fails.
std::string Fingerprint(std::string_view der) {
  unsigned char sum[32];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), sum, &len, EVP_sha256(), nullptr) != 1) {
    ERR_clear_error();
    return "";
  }
  return colonHex(sum, len);
}

namespace detail {

// Compares canonical forms so paths reached through symlinks still match; a path that cannot be
// resolved, such as one that does not exist, is compared in lexical form.
bool isUnderTemp(const std::string& dir) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  auto resolve = [](const fs::path& p) {
    std::error_code err;
    fs::path r = fs::canonical(p, err);
    return err ? p.lexically_normal() : r;
  };
  // The relative path tells containment: "." or "x/y" is inside, ".." or "../x" outside, and an
  // empty result (no relative path exists) counts as outside.
  const fs::path rel = resolve(fs::path(dir)).lexically_relative(resolve(tmp));
  if (rel.empty()) return false;
  const std::string s = rel.string();
  return !(s == ".." || s.starts_with("../"));
}

std::vector<std::string> certHosts(const std::vector<std::string>& extra) {
  std::vector<std::string> candidates = {"localhost", "127.0.0.1", "::1"};
  // The buffer is zero-filled and gethostname gets one byte less, so the name stays terminated
  // even when cut.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') candidates.emplace_back(host);
  candidates.insert(candidates.end(), extra.begin(), extra.end());

  std::vector<std::string> out;
  // Trims ASCII whitespace, skips blank entries and keeps only the first occurrence of each host
  // in order: extra {" localhost ", "db"} adds only "db".
  for (const std::string& c : candidates) {
    const size_t b = c.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) continue;
    const size_t e = c.find_last_not_of(" \t\r\n\v\f");
    std::string h = c.substr(b, e - b + 1);
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(std::move(h));
  }
  return out;
}

}  // namespace detail

// The directory of the running executable, found through /proc/self/exe; the working directory
// when that link cannot be read or the executable sits under the temp directory; "." when even the
// working directory is unknown.
std::string DefaultDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) {
    fs::path wd = fs::current_path(ec);
    return ec ? "." : wd.string();
  }
  const fs::path folder = exe.parent_path();
  if (detail::isUnderTemp(folder.string())) {
    fs::path wd = fs::current_path(ec);
    if (!ec) return wd.string();
  }
  return folder.string();
}

base::Result<Identity> LoadOrCreate(const Options& options) {
  Identity id;
  base::Result<fs::path> dir = absoluteDir(options.dir.empty() ? DefaultDir() : options.dir);
  if (!dir) return base::Fail(dir.error());
  if (base::Status st = makeDirs(*dir); !st) {
    return base::Fail(base::Wrapf(st.error(), "identity: create {}", dir->string()));
  }
  id.dir = dir->string();
  id.key_path = (*dir / kKeyFile).string();
  id.cert_path = (*dir / kCertFile).string();
  id.node_path = (*dir / kNodeFile).string();

  // Both checks come first because their combination picks the branch below: an existing key is
  // loaded, a certificate without a key is fatal, and neither means a fresh key.
  base::Result<bool> have_key = fileExists(id.key_path);
  if (!have_key) return base::Fail(have_key.error());
  base::Result<bool> have_cert = fileExists(id.cert_path);
  if (!have_cert) return base::Fail(have_cert.error());

  std::string key_pem;
  if (*have_key) {
    base::Result<std::string> text = base::ReadFile(id.key_path);
    if (!text) return base::Fail(base::Wrapf(text.error(), "identity: read {}", id.key_path));
    base::Result<jws::PrivateKey> key = jws::ParsePrivateKeyPEM(*text);
    // The PEM text held the private key; it is wiped right after parsing, whether parsing worked
    // or not.
    OPENSSL_cleanse(text->data(), text->size());
    if (!key) {
      // The error keeps its kind but gets a message naming the key file and the curve required.
      return base::Fail(key.error().WithText(
          fmt::format("identity: {}: {} (ES384 requires an ECDSA P-384 key)", kKeyFile, key.error().Text())));
    }
    id.key = std::move(*key);
  } else if (*have_cert) {
    return base::Fail(base::Errorf(
        "identity: {} exists but {} does not — a certificate cannot sign; restore the matching private key or "
        "remove the certificate to generate a new pair",
        kCertFile, kKeyFile));
  } else {
    base::Result<jws::PrivateKey> key = jws::GenerateKey();
    if (!key) return base::Fail(base::Wrap("identity: generate key", key.error()));
    id.key = std::move(*key);
    base::Result<std::string> pem = jws::EncodePrivateKeyPEM(id.key);
    if (!pem) return base::Fail(pem.error());
    // The new key is on disk with 0600 before any certificate exists; key_pem keeps its text so it
    // need not be encoded again for TLS.
    if (base::Status st = writeFile(id.key_path, *pem, kKeyPerms); !st) return base::Fail(st.error());
    id.created.push_back(id.key_path);
    key_pem = std::move(*pem);
  }

  base::Result<std::string> public_pem = jws::EncodePublicKeyPEM(id.key.Public());
  if (!public_pem) return base::Fail(public_pem.error());
  id.public_key_pem = std::move(*public_pem);
  base::Result<std::string> kid = jws::Kid(id.key);
  if (!kid) return base::Fail(kid.error());
  id.kid = std::move(*kid);

  // Has to follow the kid, which the default node id uses, and precede the certificate, whose
  // subject holds the node name.
  if (base::Status st = resolveNodeName(id, options); !st) return base::Fail(st.error());

  // An existing certificate is only loaded, never regenerated here, even when expired; a new one
  // is made only when the file is missing.
  if (*have_cert) {
    if (base::Status st = loadCert(id); !st) return base::Fail(st.error());
  } else {
    if (base::Status st = createCert(id, options.hosts); !st) return base::Fail(st.error());
    id.created.push_back(id.cert_path);
  }

  // key_pem is empty exactly when the key was read from disk.
  if (key_pem.empty()) {
    base::Result<std::string> pem = jws::EncodePrivateKeyPEM(id.key);
    if (!pem) return base::Fail(base::Wrap("identity: build TLS certificate", pem.error()));
    key_pem = std::move(*pem);
  }
  // Rebuilt from the DER, so it holds exactly one certificate block.
  id.tls.cert_pem = jws::detail::encodePem("CERTIFICATE", id.cert.der);
  id.tls.key_pem = std::move(key_pem);
  // A failure here stops the load even though any new files are already written.
  if (base::Status st = checkTls(id.tls); !st) return base::Fail(st.error());

  id.fingerprint = Fingerprint(id.cert.der);
  return id;
}

}  // namespace velk::identity
