/*
 * Drives the router with in-memory requests: a fake exchange captures each reply, and table-driven
 * cases check which route wins, the 405 and 404 fallbacks with their Allow header, per-route body
 * limits, the cross-origin refusal and query decoding. Most tests share the table from TestRouter,
 * whose handlers echo a route tag plus any non-empty id, base, variant and name parameters, so one
 * body shows both the chosen route and its decoded wildcard values.
 */
#include "httpapi/router.hpp"

#include <gtest/gtest.h>

namespace velk::httpapi {
namespace {

// Reply stores the response in the public field for the test to read after Serve returns;
// StartStream yields nullptr, so a handler that wants a stream gets none here.
class FakeExchange : public https::Exchange {
 public:
  explicit FakeExchange(https::Request r) : req_(std::move(r)) {}
  const https::Request& request() const override { return req_; }
  void Reply(https::Response r) override { response = std::move(r); }
  std::shared_ptr<https::Stream> StartStream(int, https::Headers) override { return nullptr; }
  https::Response response;

 private:
  https::Request req_;
};

// Builds the request as the server would present it: the target kept whole, the path as everything
// before the first '?', and the query as everything after it. For example, "/q?limit=2" gives path
// "/q" and query "limit=2". Only handlers that reply before Router::Serve returns are observed.
https::Response Serve(Router& r, std::string method, std::string target, https::Headers headers = {}) {
  https::Request req;
  req.method = std::move(method);
  req.target = target;
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  req.headers = std::move(headers);
  auto ex = std::make_shared<FakeExchange>(req);
  r.Serve(ex);
  return ex->response;
}

// Returns the first header with exactly this name, or "" when there is none; the tests use "" to
// mean the header was not sent.
std::string Header(const https::Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

Router TestRouter() {
  Router r;
  // echo(tag) gives a handler whose body is the tag followed by " key=value" for each non-empty
  // parameter among id, base, variant and name, in that order. For example, GET /api/example/a/b
  // yields "example2 base=a variant=b".
  auto echo = [](std::string name) {
    return [name](Call& c) {
      std::string body = name;
      for (const char* p : {"id", "base", "variant", "name"}) {
        if (!c.Param(p).empty()) body += " " + std::string(p) + "=" + std::string(c.Param(p));
      }
      c.Reply(https::Response{200, {}, body});
    };
  };
  r.Handle("POST /velk", echo("inbound"), 1 << 20);
  r.Handle("GET /api/frames/{id}", echo("frame"));
  r.Handle("POST /api/frames/read", echo("all-read"));
  r.Handle("POST /api/frames/{id}/read", echo("read"));
  r.Handle("GET /api/example/{base}/{variant}", echo("example2"));
  r.Handle("GET /api/example/{base}", echo("example1"));
  r.Handle("DELETE /api/peers/{name}", echo("delete"));
  // Although registered last, the catch-all still loses to every longer matching pattern, and it
  // takes every GET path that nothing else matches, such as /api/nothing.
  r.Handle("GET /", echo("static"));
  return r;
}

TEST(Router, PicksTheMostSpecificRoute) {
  Router r = TestRouter();
  // The f%2F2 case shows that segments are split before decoding: the encoded slash stays inside
  // one segment, and only the value becomes "f/2". POST /api/frames/read picks the literal route
  // over {id}, and HEAD is answered by the GET route.
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"POST", "/velk", 200, "inbound"},
      {"GET", "/api/frames/f1", 200, "frame id=f1"},
      {"HEAD", "/api/frames/f1", 200, "frame id=f1"},
      {"POST", "/api/frames/read", 200, "all-read"},
      {"POST", "/api/frames/f%2F2/read", 200, "read id=f/2"},
      {"GET", "/api/example/ping_request", 200, "example1 base=ping_request"},
      {"GET", "/api/example/a/b", 200, "example2 base=a variant=b"},
      {"DELETE", "/api/peers/my%20peer", 200, "delete name=my peer"},
      {"GET", "/js/app.js", 200, "static"},
      {"GET", "/api/nothing", 200, "static"},
      {"POST", "/foo", 405, "Method Not Allowed\n"},
      {"PUT", "/velk", 405, "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    auto res = Serve(r, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.target;
  }
  // POST /foo matches only the catch-all GET path, so Allow lists GET and the HEAD it implies.
  EXPECT_EQ(Header(Serve(r, "POST", "/foo"), "Allow"), "GET, HEAD");
  // GET /velk is served by the catch-all, so no 405 and no Allow header result.
  EXPECT_EQ(Header(Serve(r, "GET", "/velk"), "Allow"), "") << "the static route takes every GET";
  // PUT /velk matches both the POST /velk path and the catch-all GET path, so Allow reads GET,
  // HEAD, POST.
  EXPECT_EQ(Header(Serve(r, "PUT", "/velk"), "Allow"), "GET, HEAD, POST");
}

TEST(Router, NotFoundWithoutCatchAll) {
  Router r;
  r.Handle("GET /a/{x}", [](Call& c) { c.Reply(https::Response{200, {}, "a"}); });
  auto res = Serve(r, "GET", "/b");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  // "/a/" ends in an empty segment, which cannot fill {x}, and no catch-all is registered, so the
  // answer is the plain 404.
  EXPECT_EQ(Serve(r, "GET", "/a/").status, 404) << "a wildcard needs a non-empty segment";
}

TEST(Router, BodyLimitFollowsTheRoute) {
  Router r = TestRouter();
  https::Request head;
  head.method = "POST";
  head.path = "/velk";
  EXPECT_EQ(r.BodyLimit(head), 1u << 20);
  head.path = "/api/frames/read";
  EXPECT_EQ(r.BodyLimit(head), kDefaultBodyLimit);
  // No POST route matches /nowhere, and the catch-all is GET only, so no body bytes are kept: the
  // limit is 0.
  head.path = "/nowhere";
  EXPECT_EQ(r.BodyLimit(head), 0u);
}

TEST(Router, RefusesCrossOriginChanges) {
  Router r = TestRouter();
  // An empty origin means no Origin header is sent. GET requests and /velk, which is outside
  // /api/, are not checked, and the literal origin "null" is refused like any other foreign
  // origin.
  const struct {
    const char* method;
    const char* target;
    const char* origin;
    int status;
  } cases[] = {
      {"POST", "/api/frames/read", "https://evil.example", 403},
      {"DELETE", "/api/peers/x", "null", 403},
      {"POST", "/api/frames/read", "https://node.test:8444", 200},
      {"POST", "/api/frames/read", "", 200},
      {"GET", "/api/frames/f1", "https://evil.example", 200},
      {"POST", "/velk", "https://evil.example", 200},
  };
  for (const auto& c : cases) {
    https::Headers h{{"Host", "node.test:8444"}};
    if (*c.origin != '\0') h.emplace_back("Origin", c.origin);
    auto res = Serve(r, c.method, c.target, h);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.target << " " << c.origin;
    // A refusal is JSON with a trailing newline, sent with Cache-Control no-store.
    if (c.status == 403) {
      EXPECT_EQ(res.body, "{\"error\":\"cross-origin request refused\"}\n");
      EXPECT_EQ(Header(res, "Cache-Control"), "no-store");
    }
  }
}

TEST(Router, QueryValuesAreDecoded) {
  Router r;
  std::string got;
  r.Handle("GET /q", [&](Call& c) {
    got = c.Query("peer") + "|" + c.Query("limit") + "|" + c.Query("none");
    c.Reply({});
  });
  Serve(r, "GET", "/q?limit=2&peer=https%3A%2F%2FHost%3A1+x");
  EXPECT_EQ(got, "https://Host:1 x|2|");
}

}  // namespace
}  // namespace velk::httpapi
