/*
 * Maps HTTP method and path to handler functions. Handle parses "METHOD path" patterns into
 * segments, where a braced segment is a wildcard and a bare "/" catches every path. Match picks
 * the most specific fitting route, captures wildcard values and collects the methods the path
 * allows. Serve refuses cross-origin API writes, then answers 404 or 405, or runs the handler
 * through a Call that exposes the captured parameters and query values.
 */
#include "httpapi/router.hpp"

#include <algorithm>

#include "httpapi/respond.hpp"

namespace velk::httpapi {

namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  // Only one leading slash is dropped, and a trailing slash yields a final empty segment: "/a/"
  // splits into ["a", ""], and "/" into [""].
  if (path.starts_with('/')) path.remove_prefix(1);
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

bool IsWildcard(const std::string& seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Malformed or cut-off escapes such as "%4g" or a final "%4" are copied unchanged; "%2F"
    // becomes "/".
    if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Returns the first value captured under the name, or an empty view. The view points into params_.
std::string_view Call::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// The first matching key wins. A key without "=" gives "", as does an absent key: for "a=1&b&a=2",
// "a" gives "1" and "b" gives "".
std::string Call::Query(std::string_view name) const {
  std::string_view q = request().query;
  size_t start = 0;
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    std::string_view item = q.substr(start, amp - start);
    size_t eq = item.find('=');
    std::string key = PercentDecode(item.substr(0, eq), true);
    if (key == name) return eq == std::string_view::npos ? "" : PercentDecode(item.substr(eq + 1), true);
    start = amp + 1;
  }
  return "";
}

void Router::Handle(std::string_view pattern, RouteFn fn, size_t body_limit) {
  Route r;
  size_t space = pattern.find(' ');
  r.method = std::string(pattern.substr(0, space));
  std::string_view path = pattern.substr(space + 1);
  if (path == "/") {
    r.catch_all = true;
  } else {
    for (auto seg : SplitPath(path)) r.segments.emplace_back(seg);
  }
  r.fn = std::move(fn);
  r.body_limit = body_limit;
  routes_.push_back(std::move(r));
}

const Router::Route* Router::Match(std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params,
                                   std::vector<std::string>* allowed) const {
  auto segs = SplitPath(path);
  const Route* best = nullptr;
  // Whether route a is more specific than route b (both match the path).
  auto more_specific = [](const Route& a, const Route& b) {
    // Any segment route beats the catch-all. Otherwise the first position where one route has a
    // literal and the other a wildcard decides, so /x/y beats /x/{id}. Routes of the same shape
    // keep the earlier registration.
    if (a.catch_all != b.catch_all) return !a.catch_all;
    for (size_t i = 0; i < a.segments.size() && i < b.segments.size(); ++i) {
      bool wa = IsWildcard(a.segments[i]), wb = IsWildcard(b.segments[i]);
      if (wa != wb) return !wa;
    }
    return false;
  };
  for (const auto& r : routes_) {
    bool path_ok = r.catch_all;
    if (!r.catch_all && r.segments.size() == segs.size()) {
      path_ok = true;
      for (size_t i = 0; i < segs.size() && path_ok; ++i) {
        if (IsWildcard(r.segments[i])) {
          // A wildcard refuses an empty segment, so "/x/" does not match /x/{id}.
          path_ok = !segs[i].empty();
        } else {
          path_ok = r.segments[i] == segs[i];
        }
      }
    }
    if (!path_ok) continue;
    // Every path match adds its method, whatever the request's method, so a 405 can list them; a
    // GET route also allows HEAD.
    if (allowed != nullptr) {
      allowed->push_back(r.method);
      if (r.method == "GET") allowed->push_back("HEAD");
    }
    bool method_ok = r.method == method || (r.method == "GET" && method == "HEAD");
    if (method_ok && (best == nullptr || more_specific(r, *best))) best = &r;
  }
  if (best != nullptr && params != nullptr && !best->catch_all) {
    for (size_t i = 0; i < segs.size(); ++i) {
      const std::string& s = best->segments[i];
      if (IsWildcard(s)) params->emplace_back(s.substr(1, s.size() - 2), PercentDecode(segs[i]));
    }
  }
  return best;
}

// Lets the server pick a body limit from the request head alone; an unmatched request gets 0.
size_t Router::BodyLimit(const https::Request& head) const {
  const Route* r = Match(head.method, head.path, nullptr, nullptr);
  return r == nullptr ? 0 : r->body_limit;
}

void Router::Serve(std::shared_ptr<https::Exchange> exchange) {
  const https::Request& req = exchange->request();
  // An API write that carries an Origin header must name https and the same Host; writes without
  // Origin pass.
  if ((req.method == "POST" || req.method == "PUT" || req.method == "DELETE") && req.path.starts_with("/api/")) {
    std::string_view origin = req.Header("Origin");
    if (!origin.empty() && origin != "https://" + std::string(req.Header("Host"))) {
      exchange->Reply(ErrorResponse(403, "cross-origin request refused"));
      return;
    }
  }
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::string> allowed;
  const Route* r = Match(req.method, req.path, &params, &allowed);
  if (r == nullptr) {
    if (allowed.empty()) {
      exchange->Reply(https::Response{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"});
      return;
    }
    // Sorting and deduplicating give each method once, in a fixed order such as "GET, HEAD, POST".
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    exchange->Reply(https::Response{
        405, {{"Allow", allow}, {"Content-Type", "text/plain; charset=utf-8"}}, "Method Not Allowed\n"});
    return;
  }
  Call call(std::move(exchange), std::move(params));
  r->fn(call);
}

}  // namespace velk::httpapi
