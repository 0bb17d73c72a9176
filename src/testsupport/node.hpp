// Test support: real velkmask nodes on loopback ports, and HTTPS requests to them with curl.
//
//   testsupport::Node a = testsupport::Node::Start("a");
//   testsupport::Answer r = testsupport::Curl("GET", a.url + "/api/identity");
//   testsupport::Str(r.Json(), {"label"});
//
// For tests only.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "testsupport/process.hpp"

namespace velk::testsupport {

struct Node {
  std::unique_ptr<TempDir> dir;  // absent when the node runs on a directory given to Start
  std::unique_ptr<Process> proc;
  int port = 0;
  std::string url;  // "https://127.0.0.1:<port>"

  // Starts the node on a free port and waits for its banner. `data_dir` reuses a directory.
  static Node Start(const std::string& name, std::vector<std::string> extra = {}, TempDir* data_dir = nullptr);
  // "localhost:<port>", the address peers use.
  std::string Address() const { return "localhost:" + std::to_string(port); }
};

struct Answer {
  int status = 0;
  std::string body;
  // The body as JSON; null when it is not JSON.
  boost::json::value Json() const;
};

// One request with curl (certificate checks off); `extra` is added to curl's arguments.
Answer Curl(const std::string& method, const std::string& url, const std::string& body = "",
            const std::string& extra = "");

// The text (or compact JSON) at a member path; "<absent>" when a member is missing.
std::string Str(const boost::json::value& v, std::initializer_list<std::string_view> path);

// POST /api/send on `from` of the message to `to`.
Answer Send(const Node& from, const Node& to, const std::string& message);

}  // namespace velk::testsupport
