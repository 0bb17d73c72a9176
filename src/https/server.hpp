// The HTTPS server: TLS 1.2 or newer with one certificate, HTTP/1.1 keep-alive, a few threads
// (each connection is served by one of them throughout), explicit timeouts and graceful shutdown. It knows nothing of routes: every request
// goes to one Handler, which answers through its Exchange, at once or later from any thread,
// with a whole response or a stream of chunks (server-sent events).
//
//   auto server = https::Server::Listen({.port = 8444, .cert_pem = c, .key_pem = k}, handler);
//   if (!server) return server.error();           // "listen on :8444: address already in use"
//   (*server)->Start([](base::Status end) {...});  // end is reported once if serving fails
//   ...
//   (*server)->Shutdown(std::chrono::seconds(5));
//
// Timeouts: the TLS handshake and the first request's header must arrive within the
// read-header timeout (10 s); on a kept-alive connection the next request's first byte must
// arrive within the idle timeout (120 s) and the rest of its header within the read-header
// timeout; a body must arrive within the idle timeout. Header size is limited to 64 KiB; body
// bytes beyond the handler's BodyLimit are read and dropped (Request::body_truncated tells).
//
// Thread safety: Listen, Start and Shutdown are called from one controlling thread. Exchange
// and Stream operations may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/logger.hpp"

namespace velk::https {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;       // "GET"
  std::string target;       // as sent: "/api/frames?limit=3"
  std::string path;         // the target before "?", not decoded
  std::string query;        // the target after "?", not decoded
  Headers headers;          // in arrival order
  std::string body;         // at most BodyLimit bytes
  bool body_truncated = false;
  std::string remote_addr;  // "192.0.2.7:51234", "[::1]:51234"
  uint16_t local_port = 0;

  // The first header of that name (case-insensitive), or "".
  std::string_view Header(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
};

// A response written as a stream of chunks. Writes are queued and sent in order.
class Stream {
 public:
  virtual ~Stream() = default;
  // Queues bytes. Returns false when the stream has ended (client gone, closed, shutdown).
  virtual bool Write(std::string data) = 0;
  // Writes `text` every `interval` until the stream ends.
  virtual void SetHeartbeat(std::chrono::milliseconds interval, std::string text) = 0;
  // Called once, on a server thread, when the stream ends for any reason. Set it right after
  // StartStream; if the stream already ended, it is called at once.
  virtual void OnEnd(std::function<void()> fn) = 0;
  // Ends the stream after the queued bytes are written.
  virtual void Close() = 0;
};

// One request and the way to answer it. Exactly one of Reply or StartStream should be called;
// an exchange dropped without either is answered 500.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;
  virtual void Reply(Response response) = 0;
  // Sends the status and headers at once (chunked body) and returns the stream for the body.
  virtual std::shared_ptr<Stream> StartStream(int status, Headers headers) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // How many body bytes of this request to keep, decided from its header (body empty).
  virtual size_t BodyLimit(const Request& head) const = 0;
  // Called on a server thread for each request; must not block on the network.
  virtual void Serve(std::shared_ptr<Exchange> exchange) = 0;
};

struct Options {
  uint16_t port = 0;  // 0 picks a free port (tests)
  std::string cert_pem;
  std::string key_pem;
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  size_t threads = 0;  // 0: the number of cores, at least 2
  base::Logger* logger = nullptr;  // the server's own error messages; absent: none
};

class Server {
 public:
  // Binds ":port" on all interfaces (IPv6 and IPv4). Errors: "listen on :%d: <cause>";
  // a bad certificate or key: "https: tls: <cause>".
  [[nodiscard]] static base::Result<std::unique_ptr<Server>> Listen(Options options,
                                                                    std::shared_ptr<Handler> handler);
  virtual ~Server() = default;

  virtual uint16_t Port() const = 0;
  // Starts the threads. `ended` is called at most once, from a server thread, if the accept
  // loop fails; it is not called after Shutdown.
  virtual void Start(std::function<void(base::Status)> ended) = 0;
  // Stops accepting, ends streams, closes idle connections and waits for running requests to
  // finish, at most `grace`; then closes everything and joins the threads. Error when the grace
  // period ran out: "context deadline exceeded".
  virtual base::Status Shutdown(std::chrono::milliseconds grace) = 0;
};

}  // namespace velk::https
