/*
 * Table-driven tests of Endpoint and ParseUrl. Each case pairs an input with the exact result or
 * full error text, and every failure message names the input it came from.
 */
#include "client/url.hpp"

#include <gtest/gtest.h>

namespace velk::client::detail {
namespace {

TEST(Endpoint, Table) {
  struct Case {
    const char* address;
    const char* path;
    const char* want;
  };
  // These cases cover trimming of blanks and a newline, one trailing slash dropped before the
  // path, a base path kept in front, a bracketed host, and the case-sensitive scheme check.
  const Case cases[] = {
      {"peer.example:8443", "/velk", "https://peer.example:8443/velk"},
      {"  10.0.0.7:8443\n", "/velk", "https://10.0.0.7:8443/velk"},
      {"http://peer.example:8080/", "/velk", "http://peer.example:8080/velk"},
      {"https://peer.example/base", "/velk", "https://peer.example/base/velk"},
      {"https://peer.example/base/", "/api/identity", "https://peer.example/base/api/identity"},
      {"[::1]:8443", "/velk", "https://[::1]:8443/velk"},
      {"HTTPS://peer:1", "/velk", "https://HTTPS://peer:1/velk"},  // schemes match exactly
  };
  // ASSERT_TRUE stops at the first rejected address, so *got is never read from an error result.
  for (const Case& c : cases) {
    base::Result<std::string> got = Endpoint(c.address, c.path);
    ASSERT_TRUE(got) << c.address;
    EXPECT_EQ(*got, c.want) << c.address;
  }
  // A text of tabs and line breaks is empty after trimming and gets the same error as "".
  for (const char* empty : {"", " \t\r\n"}) {
    base::Result<std::string> got = Endpoint(empty, "/velk");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "client: no peer address given");
  }
}

TEST(ParseUrl, Parts) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    uint16_t port;
    const char* authority;
    const char* target;
  };
  // These cases cover default ports 80 and 443, bracketed hosts (brackets gone from host, kept in
  // authority), escaped spaces with the fragment dropped, a query straight after the authority,
  // and an empty port that falls back to 443.
  const Case cases[] = {
      {"https://peer.example:8443/velk", true, "peer.example", 8443, "peer.example:8443", "/velk"},
      {"http://peer.example/velk", false, "peer.example", 80, "peer.example", "/velk"},
      {"https://Peer/velk", true, "Peer", 443, "Peer", "/velk"},
      {"https://[::1]:8443/velk", true, "::1", 8443, "[::1]:8443", "/velk"},
      {"https://[fe80::1]/velk", true, "fe80::1", 443, "[fe80::1]", "/velk"},
      {"https://h:1/a b/velk?x=1 2#frag", true, "h", 1, "h:1", "/a%20b/velk?x=1%202"},
      {"https://h:1?x=1/velk", true, "h", 1, "h:1", "/?x=1/velk"},
      {"https://h:/velk", true, "h", 443, "h:", "/velk"},
  };
  for (const Case& c : cases) {
    base::Result<Url> u = ParseUrl(c.url);
    // The message prints the error text, so a wrongly rejected URL shows its reason.
    ASSERT_TRUE(u) << c.url << ": " << u.error().Text();
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->authority, c.authority) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

TEST(ParseUrl, Errors) {
  struct Case {
    const char* url;
    const char* error;
  };
  // Each expected text is the whole message, so the "parse <quoted url>:" prefix is checked along
  // with each reason.
  const Case cases[] = {
      {"https://h:port/velk", R"(parse "https://h:port/velk": invalid port ":port" after host)"},
      {"https://h:70000/velk", R"(parse "https://h:70000/velk": invalid port ":70000" after host)"},
      {"https://a:b:1/velk", R"(parse "https://a:b:1/velk": invalid character ":" in host name)"},
      {"https://a b:1/velk", R"(parse "https://a b:1/velk": invalid character " " in host name)"},
      {"https:///velk", R"(parse "https:///velk": missing host)"},
      {"https://[::1/velk", R"(parse "https://[::1/velk": missing ']' in host)"},
      {"https://[::1]x/velk", R"(parse "https://[::1]x/velk": invalid port "x" after host)"},
      {"https://u:p@h:1/velk", R"(parse "https://u:p@h:1/velk": user info is not supported)"},
      {"ftp://h:1/velk", R"(parse "ftp://h:1/velk": unsupported protocol scheme "ftp")"},
      {"https://h:1/ve\nlk", R"(parse "https://h:1/ve\nlk": invalid control character in URL)"},
  };
  for (const Case& c : cases) {
    base::Result<Url> u = ParseUrl(c.url);
    // ASSERT_FALSE guards the error() access below against a URL that unexpectedly parsed.
    ASSERT_FALSE(u) << c.url;
    EXPECT_EQ(u.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace velk::client::detail
