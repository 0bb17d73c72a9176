/*
 * Turns a configured peer address into an endpoint URL, and splits such a URL into the parts an
 * outbound request needs. ParseUrl first rejects control bytes anywhere in the text. It then reads
 * the scheme, drops the fragment and separates the authority from the path and query. Last, it
 * checks host and port and builds a percent-escaped request target through escapeTarget. Endpoint
 * only joins text and rejects nothing but a blank address; all real checking happens in ParseUrl.
 */
#include "client/url.hpp"

#include <cctype>
#include <charconv>

#include "base/format.hpp"

namespace velk::client::detail {

namespace {

// Letters, digits and - . _ ~ never need escaping anywhere in a target.
bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Percent-escapes the bytes a request target may not carry as they are; existing escapes stay.
std::string escapeTarget(std::string_view s, std::string_view also_allowed) {
  // Each escaped byte becomes '%' plus two uppercase hex digits, high nibble first, so a space
  // (0x20) turns into "%20".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // '%' is on the pass-through list, so an existing escape, or even a lone '%', is copied
  // unchanged instead of becoming "%25".
  for (unsigned char c : s) {
    if (isUnreserved(c) || std::string_view("!$&'()*+,;=:@/%").find(static_cast<char>(c)) != std::string_view::npos ||
        also_allowed.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> Endpoint(std::string_view address, std::string_view path) {
  std::string_view a = base::TrimSpace(address);
  if (a.empty()) return base::Fail(base::Error("client: no peer address given"));
  if (a.starts_with("http://") || a.starts_with("https://")) {
    if (a.ends_with('/')) a.remove_suffix(1);
    return std::string(a) + std::string(path);
  }
  // A bare address keeps any trailing slash it has.
  return "https://" + std::string(a) + std::string(path);
}

base::Result<Url> ParseUrl(std::string_view url) {
  // Every error quotes the whole input, not the piece that failed.
  auto fail = [&](std::string_view reason) {
    return base::Fail(base::Errorf("parse {}: {}", base::Quote(url), reason));
  };
  // The scan covers the fragment too, so a newline anywhere is rejected before any other check.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return fail("invalid control character in URL");
  }
  Url u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail("missing protocol scheme");
  // The scheme compares case-insensitively, yet the error below quotes it as written.
  std::string scheme = base::AsciiLower(url.substr(0, sep));
  if (scheme == "https") {
    u.tls = true;
  } else if (scheme != "http") {
    return fail(fmt::format("unsupported protocol scheme {}", base::Quote(url.substr(0, sep))));
  }
  std::string_view rest = url.substr(sep + 3);
  // The fragment goes first, so a '/' or '?' after '#' never reaches the authority or the target.
  rest = rest.substr(0, rest.find('#'));
  // The authority ends at the first '/' or '?', or runs to the end when neither occurs:
  // "h:1?x=1/velk" gives authority "h:1" and tail "?x=1/velk".
  size_t auth_end = std::min(rest.find_first_of("/?"), rest.size());
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view tail = rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) return fail("user info is not supported");

  std::string_view host;
  std::string_view port;
  bool has_port = false;
  // Inside brackets colons belong to the host; only text after ']' can be a port, and it must
  // begin with ':'.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(fmt::format("invalid port {} after host", base::Quote(after)));
      port = after.substr(1);
      has_port = true;
    }
    for (char c : host) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '.' && c != '%') {
        return fail(fmt::format("invalid character {} in host name", base::Quote(std::string_view(&c, 1))));
      }
    }
  } else {
    // The last colon splits host from port, so "a:b:1" yields host "a:b", which the loop below
    // rejects for its ':'.
    size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
    for (char c : host) {
      if (c == ' ' || c == ':' || c == '[' || c == ']' || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
        return fail(fmt::format("invalid character {} in host name", base::Quote(std::string_view(&c, 1))));
      }
    }
  }
  if (host.empty()) return fail("missing host");
  // An empty port, as in "h:", keeps the scheme default while the authority keeps the bare colon.
  u.port = u.tls ? 443 : 80;
  if (has_port && !port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars must consume the whole text: "port" fails to parse and "70000" exceeds 65535, and
    // both are reported with the colon in front.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535 || port[0] == '+' || port[0] == '-') {
      return fail(fmt::format("invalid port {} after host", base::Quote(":" + std::string(port))));
    }
    u.port = static_cast<uint16_t>(value);
  }
  u.host = std::string(host);
  u.authority = std::string(authority);

  std::string_view path = tail.substr(0, tail.find('?'));
  // An empty path becomes "/". The query also lets '?' through, and "x=1 2" becomes "x=1%202".
  u.target = path.empty() ? "/" : escapeTarget(path, "");
  if (size_t q = tail.find('?'); q != std::string_view::npos) u.target += "?" + escapeTarget(tail.substr(q + 1), "?");
  return u;
}

}  // namespace velk::client::detail
