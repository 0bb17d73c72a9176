// The node's lasting identity: an ECDSA P-384 key, a self-signed TLS certificate for that key,
// and a node name (node type and node id). All three live as files in the data directory and
// are created on first start:
//
//   velk-key.pem    the private key, PKCS#8 "PRIVATE KEY" (an "EC PRIVATE KEY" is read too), 0600
//   velk-cert.pem   the certificate, one "CERTIFICATE" block (other blocks before it are skipped), 0644
//   velk-node.json  {"node_type": ..., "node_id": ...} on four lines, 0644
//
//   base::Result<identity::Identity> id = identity::LoadOrCreate({.dir = dir, .default_node_type = "LDU"});
//   for (const std::string& w : id->warnings) log("warning: " + w);
//   ssl_ctx.use_certificate_chain(asio::buffer(id->tls.cert_pem));
//   ssl_ctx.use_private_key(asio::buffer(id->tls.key_pem), asio::ssl::context::pem);
//   base::Result<std::string> compact = id->Sign(payload);
//
// LoadOrCreate runs once at start-up, before other threads exist. The Identity it returns is a
// plain value that is only read afterwards; it may be shared by all threads without a lock
// (Sign included: the key signs from many threads at once).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "jws/jws.hpp"

namespace velk::identity {

// Names of the three files inside the data directory.
inline constexpr std::string_view kKeyFile = "velk-key.pem";
inline constexpr std::string_view kCertFile = "velk-cert.pem";
inline constexpr std::string_view kNodeFile = "velk-node.json";

struct Options {
  std::string dir;                 // data directory; empty: DefaultDir()
  std::string node_type;           // requested node type; may be empty
  std::string node_id;             // requested node id; may be empty
  std::vector<std::string> hosts;  // extra certificate host names or IP addresses
  std::string default_node_type;   // the program's default node type; may be empty
};

// The node's certificate as parsed from its file (or as just created).
struct Certificate {
  std::string der;        // the DER bytes
  base::Time not_before;  // UTC
  base::Time not_after;   // UTC
};

// The TLS server certificate: a chain of exactly the node's certificate, and its key. Both were
// loaded into an OpenSSL server context and checked to match while the identity was loaded.
struct TlsCertificate {
  std::string cert_pem;  // one "CERTIFICATE" PEM block
  std::string key_pem;   // the private key as one "PRIVATE KEY" (PKCS#8) PEM block
};

struct Identity {
  std::string dir;        // the absolute data directory
  std::string key_path;   // absolute paths of the three files
  std::string cert_path;
  std::string node_path;
  jws::PrivateKey key;
  Certificate cert;
  TlsCertificate tls;
  std::string public_key_pem;  // "PUBLIC KEY" PEM block of the key
  std::string kid;             // jws::Kid of the key: 16 lower-case hex characters
  std::string fingerprint;     // Fingerprint(cert.der)
  std::string node_type;       // three upper-case letters
  std::string node_id;         // 3 to 120 bytes
  std::vector<std::string> created;   // paths created by this load, in order (key, then cert)
  std::vector<std::string> warnings;  // problems that did not stop the load

  // Node type, " / ", node id; e.g. "LDU / P:NODE-0A1B2C3D".
  std::string Label() const;
  // The first 8 characters of the kid (all of it when shorter).
  std::string ShortKid() const;
  // jws::Sign with the node key and the full kid; its errors unchanged.
  [[nodiscard]] base::Result<std::string> Sign(std::string_view payload) const;
};

// Loads the identity from the data directory, creating what is missing. Errors (files written
// before a failure stay):
//   "identity: resolve %s: %v", "identity: create %s: %v"       the data directory
//   "identity: stat %s: %v", "identity: read %s: %v", "identity: write %s: %v"
//   "identity: generate key: %v"
//   "identity: velk-key.pem: %v (ES384 requires an ECDSA P-384 key)"
//   "identity: velk-cert.pem exists but velk-key.pem does not — a certificate cannot sign; ..."
//   "identity: node type %q must be exactly three uppercase letters, like CSU or TMH"
//   "identity: node id %q must be 3 to 120 characters"
//   "identity: velk-cert.pem contains no CERTIFICATE block", "identity: parse velk-cert.pem: %v"
//   "identity: velk-cert.pem does not match velk-key.pem — the certificate belongs to a
//    different key; ..."
//   "identity: serial number: %v", "identity: create certificate: %v"
//   "identity: build TLS certificate: %v"
// Warnings (the load goes on): a node file that is not valid JSON, a certificate not yet valid
// or expired.
[[nodiscard]] base::Result<Identity> LoadOrCreate(const Options& options);

// The default data directory: the folder of the running executable, or the working directory
// when the executable lies inside the system's temporary directory. Never fails.
std::string DefaultDir();

// SHA-256 of the certificate's DER as lower-case hex pairs joined by ":" (95 characters).
std::string Fingerprint(std::string_view der);

namespace detail {

// Whether dir lies inside the system's temporary directory (or is it), symbolic links resolved.
bool isUnderTemp(const std::string& dir);

// "localhost", "127.0.0.1", "::1", the host name, then the extra hosts; trimmed, without empty
// entries and later duplicates.
std::vector<std::string> certHosts(const std::vector<std::string>& extra);

}  // namespace detail

}  // namespace velk::identity
