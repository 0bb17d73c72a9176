/*
 * Runs real node processes for tests and talks to them through curl in a shell. Start gives each
 * node a port from FreePort and, unless a directory is passed in, its own TempDir, launches
 * Binary() with those and any extra arguments, and waits for the stderr banner. Curl exchanges
 * bodies with curl through temporary files and reads the status from curl's output; Str digs
 * values out of the decoded answers, and Send wraps a message for POST /api/send.
 */
#include "testsupport/node.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/json_read.hpp"

namespace velk::testsupport {

Node Node::Start(const std::string& name, std::vector<std::string> extra, TempDir* data_dir) {
  Node n;
  // With a given directory, n.dir stays null and the caller keeps ownership of that directory.
  if (data_dir == nullptr) n.dir = std::make_unique<TempDir>(name);
  n.port = FreePort();
  std::vector<std::string> argv{Binary(), "-port", std::to_string(n.port), "-data-dir",
                                data_dir != nullptr ? data_dir->path() : n.dir->path()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  n.proc = Process::Start(argv);
  n.url = "https://127.0.0.1:" + std::to_string(n.port);
  // A missing banner within 30 seconds records a non-fatal failure with the stderr so far, and the
  // node is still returned.
  EXPECT_TRUE(n.proc->WaitForStderr("The certificate is self-signed", std::chrono::seconds(30))) << n.proc->Stderr();
  return n;
}

boost::json::value Answer::Json() const {
  auto v = base::ParseJson(body);
  return v ? *v : boost::json::value();
}

Answer Curl(const std::string& method, const std::string& url, const std::string& body, const std::string& extra) {
  // The process id and a shared atomic counter make each call's file stem distinct across
  // concurrent calls and parallel test processes.
  static std::atomic<int> n{0};
  std::string stem = "/tmp/velk-curl-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
  // -w prints only the status code on stdout while -o sends the body to a file; `extra` is
  // inserted unquoted, so the shell splits it into separate arguments.
  std::string cmd = "curl -sk --max-time 20 -o " + stem + ".out -w '%{http_code}' -X " + method + " " + extra + " ";
  if (!body.empty()) {
    std::ofstream(stem + ".in", std::ios::binary) << body;
    cmd += "--data-binary @" + stem + ".in ";
  }
  cmd += "'" + url + "'";
  Answer a;
  // Status is whatever leading number curl printed, and 0 when the output holds none.
  a.status = std::atoi(Shell(cmd).c_str());
  a.body = base::ReadFile(stem + ".out").value_or("");
  std::filesystem::remove(stem + ".out");
  // Removing the .in file is harmless when no body was written.
  std::filesystem::remove(stem + ".in");
  return a;
}

std::string Str(const boost::json::value& v, std::initializer_list<std::string_view> path) {
  const boost::json::value* cur = &v;
  for (auto k : path) {
    if (cur->is_object() && cur->as_object().contains(k)) {
      cur = &cur->as_object().at(k);
    } else if (cur->is_array() && !k.empty() && std::isdigit(static_cast<unsigned char>(k[0])) &&
               static_cast<size_t>(std::atoi(std::string(k).c_str())) < cur->as_array().size()) {
      cur = &cur->as_array()[static_cast<size_t>(std::atoi(std::string(k).c_str()))];
    } else {
      return "<absent>";
    }
  }
  return cur->is_string() ? std::string(cur->as_string()) : boost::json::serialize(*cur);
}

Answer Send(const Node& from, const Node& to, const std::string& message) {
  // The message is spliced in as raw JSON text, so it must already be valid JSON.
  return Curl("POST", from.url + "/api/send", "{\"peer\":\"" + to.Address() + "\",\"message\":" + message + "}");
}

}  // namespace velk::testsupport
