// Peer URLs of the outbound client: the endpoint URL built from a peer address, and the parts of
// such a URL that a request needs. Internal to the client; pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velk::client::detail {

// The URL of `path` ("/velk", "/api/identity") at a peer address:
//   1. blanks trimmed at both ends; empty: "client: no peer address given";
//   2. an address starting with "http://" or "https://" loses one trailing "/" and gets the path
//      appended (so a path of its own stays in front of it);
//   3. anything else becomes "https://" + address + path.
[[nodiscard]] base::Result<std::string> Endpoint(std::string_view address, std::string_view path);

// What a request needs of an http or https URL.
struct Url {
  bool tls = false;       // https
  std::string host;       // without brackets: "127.0.0.1", "::1", "peer.example"
  uint16_t port = 0;      // the explicit port, else 443 or 80
  std::string authority;  // the Host header: the URL's host and port as written ("[::1]:8443")
  std::string target;     // the request target: path (at least "/") and "?query", percent-escaped
};

// Splits a URL. Errors (texts in the form "parse <%q url>: <reason>"):
//   "unsupported protocol scheme <%q>", "missing host", "invalid port <%q> after host",
//   "invalid character <%q> in host name", "missing ']' in host", "user info is not supported",
//   "invalid control character in URL".
[[nodiscard]] base::Result<Url> ParseUrl(std::string_view url);

}  // namespace velk::client::detail
