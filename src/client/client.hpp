// The node's outbound HTTPS client: Send posts one signed frame (a compact JWS) to a peer's
// /velk endpoint and reports how the peer answered; FetchIdentity reads a peer's /api/identity
// document so that the operator can adopt its public key.
//
//   auto c = client::Client::New({.insecure = true, .advertise = "node-a:8443",
//                                 .node_label = id.Label()});
//   if (!c) return c.error();
//   (*c)->Send("peer.example:8443", token, client::Context::WithTimeout(15s),
//              [](client::SendOutcome out) {           // on a client thread
//                if (out.error) log(out.error->Text()); // "client: send to ...: ..."
//              });
//   client::SendOutcome out = (*c)->SendWait("peer.example:8443", token);  // blocking form
//
// Transport: HTTP/1.1 over TLS 1.2 or newer (or plain HTTP for an "http://" address), with SNI
// for host names. With `insecure` (the node's default) the peer's certificate is not verified;
// otherwise it is verified against the system's trusted roots and the host name (or IP
// address). Either way the fingerprint of the first certificate the peer presented is recorded.
// Proxy settings of the environment are not used.
//
// Time limits: every call ends within `Options::timeout` (15 s) of its start, covering name
// lookup, connecting, the TLS handshake, sending and reading the answer, or earlier at the
// caller's Context deadline, or when the caller's stop token is triggered. The cause is then
// ErrDeadlineExceeded or ErrCanceled.
//
// Connection reuse: answered keep-alive connections are kept idle per peer (scheme, host and
// port), at most `max_idle_per_peer` each, for at most `idle_timeout`; an idle connection that
// the peer has closed is dropped before use. When a reused connection fails before any byte of
// the answer arrives, the request is sent once more on a new connection. At most
// `max_conns_per_peer` connections to one peer are open at once; further calls wait in line,
// within their time limits, for one of them to become free.
//
// Threading: the client runs its own asio::io_context on two threads of its own, started by New
// and joined by Close (or the destructor). Send and FetchIdentity never block: they start the
// call and return; `done` is called exactly once, on a client thread, when the call ends (only
// after Close, on the calling thread). `done` must not throw, should return promptly (it holds
// one of the two threads) and must not call SendWait, FetchIdentityWait or Close. Every operation
// may be called from any thread at once; the idle-connection pool is guarded by its own mutex
// and each call's connection is used by that call alone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.hpp"

namespace velk::client {

// Causes of calls that ran out of time, were cancelled or outlived the client.
inline const base::Sentinel ErrDeadlineExceeded{"context deadline exceeded"};
inline const base::Sentinel ErrCanceled{"context canceled"};
inline const base::Sentinel ErrClosed{"client closed"};

// At most this many bytes of an answer body are read.
inline constexpr size_t kSendBodyLimit = 8192;
inline constexpr size_t kIdentityBodyLimit = 65536;
// The limit on one whole call.
inline constexpr std::chrono::seconds kTimeout{15};

using Clock = std::chrono::steady_clock;

// What bounds one call besides the client's own time limit.
struct Context {
  Clock::time_point deadline = Clock::time_point::max();  // max: none
  std::stop_token stop;  // cancels the call when a stop is requested; default: never

  // A deadline `timeout` from now.
  static Context WithTimeout(Clock::duration timeout, std::stop_token stop = {}) {
    return Context{Clock::now() + timeout, std::move(stop)};
  }
};

// How a peer answered a frame.
struct Result {
  int status = 0;           // the HTTP status; 0 when the peer did not answer
  std::string body;         // at most kSendBodyLimit bytes of the body, then trimmed of blanks
  std::string node;         // the answer's "X-VELK-Node" header (the peer's label); may be empty
  std::string fingerprint;  // identity::Fingerprint of the peer's first certificate; empty
                            // without TLS

  bool OK() const { return status >= 200 && status <= 299; }
};

// A peer's public identity document; members matched without regard to case, others ignored.
struct Identity {
  std::string node_type;
  std::string node_id;
  std::string label;
  std::string advertise;
  std::string public_key_pem;
  std::string kid;
  std::string fingerprint;
  std::string alg;
};

// The end of a Send. No error means the peer accepted the frame (a 2xx answer). `result` is
// filled whenever the peer answered, also when it refused the frame; it is empty otherwise.
// Errors:
//   "client: no peer address given"
//   "client: build request: <reason>"                     (a malformed URL or header value)
//   "client: send to <address>: <cause>"                  (no answer: lookup, connect, TLS,
//                                                          write, read, ErrDeadlineExceeded,
//                                                          ErrCanceled, ErrClosed)
//   "client: <address> rejected the frame: <status text>" (e.g. "400 Bad Request"; the body is
//                                                          not part of the text)
// <address> is the address as the caller passed it.
struct SendOutcome {
  Result result;
  std::optional<base::Error> error;
};

// The end of a FetchIdentity. Errors:
//   "client: no peer address given", "client: build request: <reason>"
//   "client: fetch identity from <address>: <cause>"        (no answer; causes as for Send)
//   "client: <address> answered <status text>"              (any status but 200)
//   "client: read identity from <address>: <cause>"         (the body broke off)
//   "client: <address> did not return a VELK identity: <reason>"  (not the identity JSON)
//   "client: <address> published no public key"             (identity holds what was read)
// The fields are not validated otherwise.
struct FetchOutcome {
  Identity identity;
  std::optional<base::Error> error;
};

struct Options {
  bool insecure = true;     // skip certificate verification (the node's insecure-peers)
  std::string advertise;    // sent as "X-VELK-From" when not empty
  std::string node_label;   // sent as "X-VELK-Node" when not empty
  std::chrono::milliseconds timeout = kTimeout;
  size_t max_idle_per_peer = 8;
  size_t max_conns_per_peer = 8;  // 0: no limit
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(90);
  // PEM certificates trusted in addition to the system's roots when verifying (tests).
  std::string extra_roots_pem;
};

class Client {
 public:
  // Starts the client's threads. Error: "client: tls: <reason>" when the TLS settings cannot be
  // made (e.g. extra_roots_pem holds no certificate).
  [[nodiscard]] static base::Result<std::unique_ptr<Client>> New(Options options);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Close().
  ~Client();

  // Posts `token` to `address`'s /velk with "Content-Type: application/jwt" and the VELK headers.
  void Send(std::string address, std::string token, Context context, std::function<void(SendOutcome)> done);
  // Reads `address`'s /api/identity (no VELK headers sent).
  void FetchIdentity(std::string address, Context context, std::function<void(FetchOutcome)> done);

  // The same, waiting for the end. Must not be called on a client thread (from `done`): that
  // gives the error "client: blocking call on a client thread" at once.
  SendOutcome SendWait(std::string address, std::string token, Context context = {});
  FetchOutcome FetchIdentityWait(std::string address, Context context = {});

  // Ends every running call with ErrClosed (their `done` runs), closes the idle connections and
  // joins the threads. Later calls end at once with ErrClosed. Idempotent; not from `done`.
  void Close();

  const Options& options() const;

  struct Impl;  // internal

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::client
