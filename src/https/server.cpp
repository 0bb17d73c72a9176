/*
 * Serves HTTPS over Boost.Beast and Asio, with OpenSSL for TLS. Listen builds a ServerImpl whose
 * Init loads the certificate and binds the port, and Start runs one io_context per thread plus an
 * accept coroutine that deals connections out to the contexts in turn. Each Connection's Run
 * coroutine performs the handshake, parses requests and passes each one to the handler as an
 * ExchangeImpl. The handler may answer from any thread: Deliver, BeginStream and the Stream*
 * methods change state under mu_ and call Wake, which cancels signal_ so the coroutine looks
 * again. Shutdown closes the acceptor, asks connections to stop, waits out the grace period, then
 * forces them closed and joins the threads.
 */
#include "https/server.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/format.hpp"

namespace velk::https {

// Compares names with EqualFold, so case does not matter. Returns the value of the first match, or
// an empty view if there is none. The view points into headers and is valid only while this
// request lives.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFold(k, name)) return v;
  }
  return {};
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Makes each co_await yield a tuple whose first element is the error code instead of throwing, so
// every step below checks ec itself.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A request body that keeps its first `cap` bytes and reads and drops the rest, so an oversized
// body costs no memory and the connection stays usable.
struct CappedBody {
  // data holds the bytes kept, cap is the limit set once the headers are known, and truncated
  // records that at least one byte was dropped.
  struct value_type {
    std::string data;
    size_t cap = 0;
    bool truncated = false;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    // Reserves at most cap bytes even when Content-Length is larger; a 10 MB body with a 1 MB cap
    // reserves 1 MB.
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (length) body_.data.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, body_.cap)));
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        size_t room = body_.cap > body_.data.size() ? body_.cap - body_.data.size() : 0;
        size_t take = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), take);
        if (take < b.size()) body_.truncated = true;
        n += b.size();
      }
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// Shows IPv4-mapped IPv6 peers from the dual-stack acceptor as plain IPv4 host:port, and puts real
// IPv6 hosts in brackets before the port.
std::string FormatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}


struct Core;

// One TLS connection. Run owns the socket and the timer on the connection's executor; other
// threads touch only the mu_-guarded state and reach the coroutine through Wake or posted work.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Core> core, tcp::socket socket);
  ~Connection();

  asio::awaitable<void> Run();
  auto Executor() { return stream_.get_executor(); }

  // Thread-safe: hand over the answer of the current request.
  void Deliver(Response response);
  // Records the stream's status and headers for Run to pick up and returns a Stream handle that
  // keeps this connection alive.
  std::shared_ptr<Stream> BeginStream(int status, Headers headers);
  // Thread-safe: the stream's operations.
  bool StreamWrite(std::string data);
  void StreamClose();
  void StreamHeartbeat(std::chrono::milliseconds interval, std::string text);
  void StreamOnEnd(std::function<void()> fn);
  // Thread-safe: shutdown asks idle connections to close and streams to end.
  void Stop(bool force);

 private:
  // Lets the coroutine know that guarded state has changed; see the comment above its definition.
  void Wake();
  asio::awaitable<bool> WriteResponse(Response res, bool head, bool keep_alive);
  asio::awaitable<void> RunStream(bool keep_alive);
  // Caller holds mu_. Marks the stream ended only once and moves the on-end callbacks out, so they
  // can run after the lock is released.
  void EndStreamLocked(std::vector<std::function<void()>>& callbacks);

  // Keeps the Core alive for as long as this connection exists; server_ is a plain reference into
  // it.
  std::shared_ptr<Core> core_;
  Core& server_;
  beast::ssl_stream<beast::tcp_stream> stream_;
  asio::steady_timer signal_;  // waited on while a handler works; cancelled to wake the coroutine

  std::string remote_addr_;  // the peer's address, read once after the handshake

  std::mutex mu_;
  // Guarded by mu_.
  bool waiting_ = false;  // the coroutine waits on signal_ (or is about to): Wake must post
  // True before a request's first byte arrives; Stop closes an idle connection at once instead of
  // letting a request finish.
  bool idle_ = true;
  // Set by Stop; Run stops taking requests, and the current response goes out without keep-alive.
  bool stopping_ = false;
  // The handler's answer, taken by Run's wait loop and reset before each Serve.
  std::optional<Response> reply_;
  bool stream_started_ = false;
  int stream_status_ = 200;
  Headers stream_headers_;
  // Chunks queued by StreamWrite; RunStream swaps the whole deque out under mu_ and writes it
  // without holding the lock.
  std::deque<std::string> stream_queue_;
  bool stream_closing_ = false;
  // Once set, StreamWrite refuses data and StreamOnEnd runs callbacks at once.
  bool stream_ended_ = false;
  // Zero turns the heartbeat off.
  std::chrono::milliseconds heartbeat_{0};
  std::string heartbeat_text_;
  std::vector<std::function<void()>> on_end_;
};

// Only the first Reply or StartStream has any effect, because answered_ is swapped atomically.
// Holding the Connection keeps it alive until the handler lets the exchange go.
class ExchangeImpl : public Exchange {
 public:
  ExchangeImpl(std::shared_ptr<Connection> conn, Request req) : conn_(std::move(conn)), req_(std::move(req)) {}
  // A handler that drops the exchange without answering still frees the waiting coroutine, which
  // gets a 500.
  ~ExchangeImpl() override {
    if (!answered_.exchange(true)) {
      conn_->Deliver(Response{500, {{"Content-Type", "text/plain; charset=utf-8"}}, "internal server error\n"});
    }
  }
  const Request& request() const override { return req_; }
  void Reply(Response response) override {
    if (answered_.exchange(true)) return;
    conn_->Deliver(std::move(response));
  }
  std::shared_ptr<Stream> StartStream(int status, Headers headers) override {
    // A second answer gets nullptr instead of a stream.
    if (answered_.exchange(true)) return nullptr;
    return conn_->BeginStream(status, std::move(headers));
  }

 private:
  std::shared_ptr<Connection> conn_;
  Request req_;
  std::atomic<bool> answered_{false};
};

class StreamImpl : public Stream {
 public:
  explicit StreamImpl(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  bool Write(std::string data) override { return conn_->StreamWrite(std::move(data)); }
  void SetHeartbeat(std::chrono::milliseconds interval, std::string text) override {
    conn_->StreamHeartbeat(interval, std::move(text));
  }
  void OnEnd(std::function<void()> fn) override { conn_->StreamOnEnd(std::move(fn)); }
  void Close() override { conn_->StreamClose(); }

 private:
  std::shared_ptr<Connection> conn_;
};

// A zero thread count means one thread per hardware thread, and never fewer than 2;
// hardware_concurrency returns 0 when it cannot tell, which gives 2.
size_t ThreadCount(const Options& o) {
  return o.threads != 0 ? o.threads : std::max<size_t>(2, std::thread::hardware_concurrency());
}

// What connections share with the server. Held by every connection, so that an exchange or a
// stream a handler keeps after shutdown still refers to a live io_context and TLS context.
//
// Each server thread runs an io_context of its own, and each accepted connection stays on one of
// them (taken in turn): its reads, writes and handler calls then happen on one thread, with no
// hand-over between threads. Handing each step to whichever thread was free cost about as much
// time per request as the request itself.
struct Core {
  // Members are built in declaration order: options before contexts, which reads it, and contexts
  // before acceptor, which uses the first context.
  Core(Options o, std::shared_ptr<Handler> h)
      : options(std::move(o)), handler(std::move(h)), contexts(MakeContexts(ThreadCount(options))),
        tls(asio::ssl::context::tls_server), acceptor(*contexts.front()) {}

  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts(size_t n) {
    std::vector<std::unique_ptr<asio::io_context>> v;
    // The hint 1 tells each io_context that a single thread runs it.
    for (size_t i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
    return v;
  }
  // The context for the next connection; used by the accept loop only.
  asio::io_context& NextContext() { return *contexts[next_context++ % contexts.size()]; }

  // Connection bookkeeping.
  void Add(Connection* c) {
    std::lock_guard lock(mu);
    connections.push_back(c);
  }
  // Idempotent.
  void Remove(Connection* c) {
    std::lock_guard lock(mu);
    connections.remove(c);
    // Wakes Shutdown, which waits on cv until the list is empty.
    cv.notify_all();
  }
  bool stopping_now() const { return stopping; }
  const Options& options_ref() const { return options; }
  Handler& handler_ref() { return *handler; }
  uint16_t Port() const { return port; }
  void LogError(std::string_view text) {
    if (options.logger != nullptr) options.logger->Log(text);
  }
  // Collects shared pointers under mu, then calls fn without the lock. A connection whose weak
  // pointer no longer locks is skipped: it is either still inside its constructor or already being
  // destroyed.
  void ForEachConnection(const std::function<void(Connection&)>& fn) {
    std::vector<std::shared_ptr<Connection>> live;
    {
      std::lock_guard lock(mu);
      for (Connection* c : connections) {
        if (auto sp = c->weak_from_this().lock()) live.push_back(std::move(sp));
      }
    }
    for (auto& c : live) fn(*c);
  }

  // Constant after Listen.
  Options options;
  std::shared_ptr<Handler> handler;
  uint16_t port = 0;
  std::function<void(base::Status)> ended;

  std::vector<std::unique_ptr<asio::io_context>> contexts;  // one per thread; the first one accepts
  size_t next_context = 0;                                  // used by the accept loop only
  asio::ssl::context tls;
  tcp::acceptor acceptor;
  // Read by the accept loop on another thread, hence atomic.
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable cv;
  std::list<Connection*> connections;  // guarded by mu
};

// Runs on the first context and places each new socket on the next context in turn.
asio::awaitable<void> Accept(std::shared_ptr<Core> core) {
  while (!core->stopping) {
    auto [ec, socket] = co_await core->acceptor.async_accept(core->NextContext(), kTuple);
    // A socket accepted after shutdown began is dropped when it goes out of scope.
    if (core->stopping) co_return;
    if (ec) {
      // These errors come from the acceptor being closed. ended hears of them only when Shutdown
      // did not cause them, since stopping returns earlier.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        if (core->ended) core->ended(base::Fail(base::Wrap("https: accept", base::FromErrorCode(ec))));
        co_return;
      }
      // Out of descriptors and the like: wait a little and go on, as a busy server must.
      core->LogError(fmt::format("https: accept: {}; retrying", base::FromErrorCode(ec).Text()));
      // The timer lives on the first context, where this coroutine runs.
      asio::steady_timer t(*core->contexts.front(), std::chrono::milliseconds(100));
      co_await t.async_wait(kTuple);
      continue;
    }
    boost::system::error_code nd;
    (void)socket.set_option(tcp::no_delay(true), nd);
    auto conn = std::make_shared<Connection>(core, std::move(socket));
    // The lambda's copy of conn keeps the connection alive until Run has started and taken its own
    // reference.
    asio::co_spawn(conn->Executor(), [conn]() { return conn->Run(); }, asio::detached);
  }
}

class ServerImpl : public Server {
 public:
  ServerImpl(Options options, std::shared_ptr<Handler> handler)
      : core_(std::make_shared<Core>(std::move(options), std::move(handler))) {}

  ~ServerImpl() override {
    // A server that was started but never shut down is shut down here with no grace period.
    if (!threads_.empty()) (void)Shutdown(std::chrono::milliseconds(0));
  }

  base::Status Init() {
    auto& c = *core_;
    try {
      // Refuses TLS versions older than 1.2.
      SSL_CTX_set_min_proto_version(c.tls.native_handle(), TLS1_2_VERSION);
      c.tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression |
                        asio::ssl::context::single_dh_use);
      // The asio calls throw on bad PEM data; the catch turns that into a failed Status.
      c.tls.use_certificate_chain(asio::buffer(c.options.cert_pem));
      c.tls.use_private_key(asio::buffer(c.options.key_pem), asio::ssl::context::pem);
    } catch (const std::exception& e) {
      return base::Fail(base::Errorf("https: tls: {}", e.what()));
    }
    std::string where = ":" + std::to_string(c.options.port);
    boost::system::error_code ec;
    // Listens on IPv6 any with v6_only off, so IPv4 clients arrive as mapped addresses. If IPv6
    // cannot be opened, it falls back to IPv4 any.
    tcp::endpoint ep(asio::ip::address_v6::any(), c.options.port);
    (void)c.acceptor.open(ep.protocol(), ec);
    if (!ec) {
      (void)c.acceptor.set_option(asio::ip::v6_only(false), ec);
    } else {
      // No IPv6 on this machine: all IPv4 interfaces.
      ep = tcp::endpoint(asio::ip::address_v4::any(), c.options.port);
      (void)c.acceptor.open(ep.protocol(), ec);
    }
    // Each step runs only if the previous one succeeded, so ec holds the first failure for the
    // error message.
    if (!ec) (void)c.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) (void)c.acceptor.bind(ep, ec);
    if (!ec) (void)c.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return base::Fail(base::Wrapf(base::FromErrorCode(ec), "listen on {}", where));
    // Reads back the bound port, which differs from options.port when that is 0 and the system
    // picks one.
    c.port = c.acceptor.local_endpoint().port();
    return {};
  }

  uint16_t Port() const override { return core_->port; }

  // Stores ended before any thread runs, so the accept loop always sees it. Each thread's lambda
  // also holds core, keeping the contexts alive while run() executes.
  void Start(std::function<void(base::Status)> ended) override {
    core_->ended = std::move(ended);
    asio::co_spawn(*core_->contexts.front(), Accept(core_), asio::detached);
    for (auto& ctx : core_->contexts) {
      // Keeps a context without connections running until Shutdown.
      guards_.emplace_back(asio::make_work_guard(*ctx));
      threads_.emplace_back([core = core_, c = ctx.get()] { c->run(); });
    }
  }

  // The order matters: stop accepting, ask every connection to finish gracefully, wait up to
  // grace, force the rest closed, drop the work guards so the contexts can run out of work, then
  // join. Overrunning grace yields an error but still completes the shutdown.
  base::Status Shutdown(std::chrono::milliseconds grace) override {
    auto& c = *core_;
    c.stopping = true;
    // The close is posted because the acceptor belongs to the first context's thread.
    asio::post(*c.contexts.front(), [core = core_] {
      boost::system::error_code ec;
      (void)core->acceptor.close(ec);
    });
    c.ForEachConnection([](Connection& conn) { conn.Stop(false); });
    auto deadline = Clock::now() + grace;
    base::Status result;
    {
      std::unique_lock lock(c.mu);
      if (!c.cv.wait_until(lock, deadline, [&c] { return c.connections.empty(); })) {
        result = base::Fail(base::Error("context deadline exceeded"));
      }
    }
    c.ForEachConnection([](Connection& conn) { conn.Stop(true); });
    guards_.clear();
    bool closed;
    {
      // Forced connections close within moments; then the loop runs out of work and the threads
      // end by themselves. Only a connection that still hangs on makes us stop the loop.
      std::unique_lock lock(c.mu);
      closed = c.cv.wait_for(lock, std::chrono::seconds(1), [&c] { return c.connections.empty(); });
    }
    if (!closed) {
      // Makes run() return even though handlers still hold work.
      for (auto& ctx : c.contexts) ctx->stop();
    }
    for (auto& t : threads_) t.join();
    threads_.clear();
    return result;
  }

 private:
  std::shared_ptr<Core> core_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Registers a raw pointer before any shared_ptr owns the object; ForEachConnection skips it until
// it does.
Connection::Connection(std::shared_ptr<Core> core, tcp::socket socket)
    : core_(std::move(core)), server_(*core_), stream_(std::move(socket), core_->tls), signal_(stream_.get_executor()) {
  server_.Add(this);
}

// Remove may already have run through Deregister; a second call finds nothing to remove.
Connection::~Connection() { server_.Remove(this); }

namespace {
// Takes the connection off the server's list when its coroutine ends, even if a handler still
// holds the object (a stream kept after shutdown).
struct Deregister {
  Core& core;
  Connection* conn;
  // Also wakes Shutdown through Remove's notify.
  ~Deregister() { core.Remove(conn); }
};
}  // namespace

// Callers change the state under mu_ first. The coroutine sets waiting_ in the same critical
// section in which it finds nothing to do, and only then waits; the posted cancel runs on the
// connection's thread after the wait has begun. When the coroutine is not waiting (a handler
// that answers within Serve), it finds the change at its next look, so nothing is posted.
void Connection::Wake() {
  {
    std::lock_guard lock(mu_);
    if (!waiting_) return;
  }
  // The cancel is posted because signal_ may only be touched on the connection's thread. The
  // captured pointer keeps the connection alive until it runs.
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->signal_.cancel(); });
}

void Connection::Deliver(Response response) {
  {
    std::lock_guard lock(mu_);
    // Overwrites any earlier reply; ExchangeImpl calls this at most once per request.
    reply_ = std::move(response);
  }
  Wake();
}

std::shared_ptr<Stream> Connection::BeginStream(int status, Headers headers) {
  {
    std::lock_guard lock(mu_);
    stream_started_ = true;
    stream_status_ = status;
    stream_headers_ = std::move(headers);
  }
  Wake();
  return std::make_shared<StreamImpl>(shared_from_this());
}

bool Connection::StreamWrite(std::string data) {
  {
    std::lock_guard lock(mu_);
    // A true result only means the data was queued, not that it was sent.
    if (stream_ended_ || stream_closing_) return false;
    stream_queue_.push_back(std::move(data));
  }
  Wake();
  return true;
}

void Connection::StreamClose() {
  {
    std::lock_guard lock(mu_);
    stream_closing_ = true;
  }
  Wake();
}

void Connection::StreamHeartbeat(std::chrono::milliseconds interval, std::string text) {
  {
    std::lock_guard lock(mu_);
    heartbeat_ = interval;
    heartbeat_text_ = std::move(text);
  }
  Wake();
}

// If the stream has already ended, fn runs right away on the caller's thread, outside the lock.
void Connection::StreamOnEnd(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!stream_ended_) {
      on_end_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void Connection::EndStreamLocked(std::vector<std::function<void()>>& callbacks) {
  if (stream_ended_) return;
  stream_ended_ = true;
  callbacks.swap(on_end_);
}

// Runs on the connection's executor because it touches the socket and timer. A graceful stop still
// closes idle connections at once, marks a started stream as closing, and wakes any wait so Run
// checks stopping_ again.
void Connection::Stop(bool force) {
  asio::post(stream_.get_executor(), [self = shared_from_this(), force] {
    bool close = force;
    {
      std::lock_guard lock(self->mu_);
      self->stopping_ = true;
      if (self->idle_) close = true;
      if (self->stream_started_) self->stream_closing_ = true;
    }
    self->signal_.cancel();
    if (close) {
      boost::system::error_code ec;
      (void)beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->stream_).close();
    }
  });
}

asio::awaitable<void> Connection::Run() {
  // self keeps the object alive while the coroutine runs; deregister takes it off the server's
  // list on any exit.
  auto self = shared_from_this();
  Deregister deregister{server_, this};
  auto& tcp_stream = beast::get_lowest_layer(stream_);
  const auto& opts = server_.options_ref();

  // The header timeout also bounds the TLS handshake. A failed handshake ends the connection
  // without a TLS shutdown.
  tcp_stream.expires_after(opts.read_header_timeout);
  auto [hec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
  if (hec) co_return;
  {
    boost::system::error_code rec;
    auto remote = tcp_stream.socket().remote_endpoint(rec);
    if (!rec) remote_addr_ = FormatEndpoint(remote);
  }

  beast::flat_buffer buffer;
  bool first = true;
  while (true) {
    // Skipped for the first request and whenever pipelined bytes are already in buffer; those go
    // straight to the parser.
    if (!first && buffer.size() == 0) {
      // Idle between requests: wait for the next request's first byte.
      {
        std::lock_guard lock(mu_);
        if (stopping_) break;
        idle_ = true;
      }
      tcp_stream.expires_after(opts.idle_timeout);
      // Only the idle wait runs under idle_timeout; header parsing below switches to
      // read_header_timeout.
      auto [ec, n] = co_await stream_.async_read_some(buffer.prepare(16 * 1024), kTuple);
      if (ec) break;
      buffer.commit(n);
    }
    {
      std::lock_guard lock(mu_);
      // A request whose first byte already came in is served even after a stop. Only a byte that
      // arrived after stopping_ was set ends the loop here.
      if (stopping_ && !first) break;
      idle_ = false;
    }
    first = false;

    // A fresh parser per request. Headers are capped at 64 KiB, which yields the 431 below; the
    // body has no parser limit because CappedBody keeps only cap bytes.
    http::request_parser<CappedBody> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(boost::none);
    tcp_stream.expires_after(opts.read_header_timeout);
    auto [ec, n] = co_await http::async_read_header(stream_, buffer, parser, kTuple);
    (void)n;
    // header_limit gets a 431 and closes. End of stream, timeout, TLS truncation and aborts from
    // Stop close without a reply. Any other parse error gets a 400 and closes.
    if (ec) {
      if (ec == http::error::header_limit) {
        Response r{431, {{"Content-Type", "text/plain; charset=utf-8"}}, "request header fields too large\n"};
        co_await WriteResponse(std::move(r), false, false);
      } else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != beast::error::timeout && ec != asio::ssl::error::stream_truncated &&
                 ec != asio::error::operation_aborted) {
        Response r{400, {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}},
                   "400 Bad Request"};
        co_await WriteResponse(std::move(r), false, false);
      }
      break;
    }

    Request req;
    const auto& msg = parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // Splits at the first '?': a target of /a?b=1 gives path /a and query b=1. Without a '?',
    // query stays empty.
    if (auto q = req.target.find('?'); q != std::string::npos) {
      req.path = req.target.substr(0, q);
      req.query = req.target.substr(q + 1);
    } else {
      req.path = req.target;
    }
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.remote_addr = remote_addr_;
    req.local_port = server_.Port();
    // The handler chooses the body cap from the parsed request, before any body bytes are read.
    parser.get().body().cap = server_.handler_ref().BodyLimit(req);

    if (!parser.is_done()) {
      tcp_stream.expires_after(opts.idle_timeout);
      auto [bec, bn] = co_await http::async_read(stream_, buffer, parser, kTuple);
      (void)bn;
      if (bec) break;
    }
    req.body = std::move(parser.get().body().data);
    req.body_truncated = parser.get().body().truncated;
    bool keep_alive = parser.get().keep_alive();
    bool head = req.method == "HEAD";

    // No deadline while the handler works; Stop is what ends a wait that never resolves.
    tcp_stream.expires_never();
    {
      // Clears what the previous request left behind, so its answer cannot be taken for this one.
      std::lock_guard lock(mu_);
      reply_.reset();
      stream_started_ = false;
    }
    // Serve may answer before it returns; the loop below then finds reply_ already set and never
    // waits.
    server_.handler_ref().Serve(std::make_shared<ExchangeImpl>(self, std::move(req)));

    // Wait for the handler's answer, which may come from any thread.
    bool streaming = false;
    std::optional<Response> reply;
    // The timer is set to expire at the maximum time, so only a cancel from Wake or Stop ends the
    // wait. After a wake with nothing to do, such as a stop while the handler is still working,
    // the loop waits again.
    while (true) {
      {
        std::lock_guard lock(mu_);
        waiting_ = false;
        if (reply_) {
          reply = std::move(reply_);
          reply_.reset();
          break;
        }
        if (stream_started_) {
          streaming = true;
          break;
        }
        waiting_ = true;
      }
      signal_.expires_at(asio::steady_timer::time_point::max());
      co_await signal_.async_wait(kTuple);
    }
    if (streaming) {
      // A streamed response always ends the connection, since RunStream turns keep-alive off.
      co_await RunStream(keep_alive);
      break;
    }
    bool stopping;
    {
      std::lock_guard lock(mu_);
      stopping = stopping_;
    }
    // During shutdown the current answer still goes out, but the connection closes after it.
    if (stopping) keep_alive = false;
    if (!co_await WriteResponse(std::move(*reply), head, keep_alive) || !keep_alive) break;
  }
  // Sends a TLS close_notify with at most one second to finish, then shuts down and closes TCP
  // whatever the outcome.
  boost::system::error_code ec;
  tcp_stream.expires_after(std::chrono::seconds(1));
  co_await stream_.async_shutdown(kTuple);
  (void)tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  tcp_stream.close();
}

// Builds an HTTP/1.1 response with the handler's headers added by insert, so repeated names are
// all kept. Content-Length is taken from the body before it is moved, so a HEAD reply states the
// size but writes only the header. Write errors are logged only for full responses.
asio::awaitable<bool> Connection::WriteResponse(Response r, bool head, bool keep_alive) {
  auto& tcp_stream = beast::get_lowest_layer(stream_);
  http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
  for (auto& [k, v] : r.headers) res.insert(k, v);
  res.keep_alive(keep_alive);
  size_t length = r.body.size();
  if (!head) res.body() = std::move(r.body);
  res.content_length(length);
  tcp_stream.expires_after(server_.options_ref().idle_timeout);
  if (head) {
    http::response_serializer<http::string_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(stream_, sr, kTuple);
    (void)n;
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream_, res, kTuple);
  (void)n;
  if (ec) server_.LogError(fmt::format("https: write response: {}", base::FromErrorCode(ec).Text()));
  co_return !ec;
}

// Writes a chunked header without keep-alive, then loops. Each pass takes the queue, writes each
// non-empty string as a chunk, adds the heartbeat text when it is due, and sends the last chunk
// once closing is set. Otherwise it sleeps until next_beat or a wake.
asio::awaitable<void> Connection::RunStream(bool keep_alive) {
  (void)keep_alive;  // a stream ends its connection
  auto& tcp_stream = beast::get_lowest_layer(stream_);
  http::response<http::empty_body> res{static_cast<http::status>(stream_status_), 11};
  {
    std::lock_guard lock(mu_);
    for (auto& [k, v] : stream_headers_) res.insert(k, v);
  }
  res.chunked(true);
  res.keep_alive(false);
  http::response_serializer<http::empty_body> sr{res};
  tcp_stream.expires_after(server_.options_ref().idle_timeout);
  auto [hec, hn] = co_await http::async_write_header(stream_, sr, kTuple);
  (void)hn;
  bool ok = !hec;
  auto next_beat = Clock::time_point::max();
  std::chrono::milliseconds beat_interval{0};
  while (ok) {
    std::deque<std::string> out;
    bool closing;
    {
      std::lock_guard lock(mu_);
      waiting_ = false;
      out.swap(stream_queue_);
      closing = stream_closing_;
      // A new heartbeat interval restarts the count: 15 s set now gives next_beat of now plus 15
      // s, and 0 means never.
      if (heartbeat_ != beat_interval) {
        beat_interval = heartbeat_;
        next_beat = beat_interval.count() > 0 ? Clock::now() + beat_interval : Clock::time_point::max();
      }
    }
    if (beat_interval.count() > 0 && Clock::now() >= next_beat) {
      std::lock_guard lock(mu_);
      out.push_back(heartbeat_text_);
      next_beat = Clock::now() + beat_interval;
    }
    for (auto& data : out) {
      // Empty strings are skipped and write nothing.
      if (data.empty()) continue;
      tcp_stream.expires_after(server_.options_ref().idle_timeout);
      auto [ec, n] = co_await asio::async_write(stream_, http::make_chunk(asio::buffer(data)), kTuple);
      (void)n;
      if (ec) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
    if (closing) {
      // The final chunk gets five seconds; its result does not matter because the stream ends
      // either way.
      tcp_stream.expires_after(std::chrono::seconds(5));
      co_await asio::async_write(stream_, http::make_chunk_last(), kTuple);
      break;
    }
    bool pending;
    {
      std::lock_guard lock(mu_);
      // Checks again under mu_ and sets waiting_ in the same critical section, as Wake requires;
      // otherwise a write made during the chunk writes could be missed.
      pending = !stream_queue_.empty() || stream_closing_ || heartbeat_ != beat_interval;
      waiting_ = !pending;
    }
    if (pending) continue;
    tcp_stream.expires_never();
    // Expiry here means a heartbeat is due; a cancel means the state changed. Without a heartbeat
    // next_beat is the maximum time, so only a cancel ends the wait.
    signal_.expires_at(next_beat);
    co_await signal_.async_wait(kTuple);
  }
  // Runs on every exit, including write errors; EndStreamLocked ensures the callbacks run only
  // once, outside the lock.
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    EndStreamLocked(callbacks);
  }
  for (auto& fn : callbacks) fn();
}

}  // namespace

// The returned server is bound but not yet serving; the caller must call Start. A TLS or bind
// failure comes back as an error.
base::Result<std::unique_ptr<Server>> Server::Listen(Options options, std::shared_ptr<Handler> handler) {
  auto server = std::make_unique<ServerImpl>(std::move(options), std::move(handler));
  if (auto st = server->Init(); !st) return base::Fail(st.error());
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace velk::https
