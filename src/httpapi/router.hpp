// The service's router: a table of method-and-path patterns.
//
//   Router r;
//   r.Handle("GET /api/frames/{id}", [](Call& c) { c.Reply(JsonResponse(200, ...)); });
//   r.Handle("POST /velk", handleInbound, 1 << 20);   // keeps at most 1 MiB of the body
//   r.Handle("GET /", serveStatic);                    // "/" alone matches every path
//
// A pattern is a method and a path whose segments are literals or "{name}" (exactly one
// segment; its percent-decoded text is Call::Param("name")). The pattern "/" matches every
// path. Of the patterns that match a request the most specific wins: at the first segment
// where two differ, a literal beats a wildcard, and any full-length pattern beats "/". A GET
// route also answers HEAD. A path that matches some pattern but not with this method is
// answered 405 with an Allow header; a path no pattern matches, 404 in plain text.
//
// Cross-origin requests: POST, PUT and DELETE under /api/ that carry an Origin header other
// than this node's own origin ("https://" + the Host header) are refused with 403 and
// {"error":"cross-origin request refused"}, since the API signs and sends with the node's key
// and any web page the operator opens could otherwise post to it.
//
// Routes are added before serving starts; afterwards the table is read-only and the router is
// safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "https/server.hpp"

namespace velk::httpapi {

// One request being handled.
class Call {
 public:
  Call(std::shared_ptr<https::Exchange> exchange, std::vector<std::pair<std::string, std::string>> params)
      : exchange_(std::move(exchange)), params_(std::move(params)) {}

  const https::Request& request() const { return exchange_->request(); }
  // The decoded value of a {name} segment, "" when the pattern has none of that name.
  std::string_view Param(std::string_view name) const;
  // The decoded value of a query parameter, "" when absent.
  std::string Query(std::string_view name) const;
  void Reply(https::Response response) const { exchange_->Reply(std::move(response)); }
  const std::shared_ptr<https::Exchange>& exchange() const { return exchange_; }

 private:
  std::shared_ptr<https::Exchange> exchange_;
  std::vector<std::pair<std::string, std::string>> params_;
};

using RouteFn = std::function<void(Call&)>;

// Body bytes kept for a route unless it says otherwise.
inline constexpr size_t kDefaultBodyLimit = 64 * 1024;

class Router : public https::Handler {
 public:
  // Adds a route. `pattern` is "METHOD /path/{name}".
  void Handle(std::string_view pattern, RouteFn fn, size_t body_limit = kDefaultBodyLimit);

  size_t BodyLimit(const https::Request& head) const override;
  void Serve(std::shared_ptr<https::Exchange> exchange) override;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // "{name}" for a wildcard
    bool catch_all = false;             // the pattern "/"
    RouteFn fn;
    size_t body_limit;
  };
  // The best route for the method and path, and the decoded wildcard values; nullptr when none.
  // `allowed` collects the methods of routes whose path matches.
  const Route* Match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params,
                     std::vector<std::string>* allowed) const;

  std::vector<Route> routes_;
};

// Percent-decodes one path segment or query item ("+" stays as it is in paths).
std::string PercentDecode(std::string_view text, bool plus_is_space = false);

}  // namespace velk::httpapi
