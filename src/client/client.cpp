#include "client/client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "base/format.hpp"
#include "base/json_read.hpp"
#include "client/url.hpp"
#include "identity/identity.hpp"

namespace velk::client {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Answer headers above this size end the exchange.
constexpr size_t kHeaderLimit = 64 * 1024;
// Interim (1xx) answers skipped before the real one, at most.
constexpr int kMaxInterim = 8;

// The client whose thread this is; null on other threads. Guards the blocking calls.
thread_local const Client::Impl* current_client = nullptr;

// An answer body that keeps its first `cap` bytes and stops the read when more arrives, so an
// endless body costs neither memory nor time.
struct CappedBody {
  struct value_type {
    std::string data;
    size_t cap = 0;
    bool truncated = false;
  };
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      if (length) body_.data.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, body_.cap)));
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        size_t room = body_.cap - body_.data.size();
        size_t take = std::min(room, b.size());
        body_.data.append(static_cast<const char*>(b.data()), take);
        n += take;
        if (take < b.size()) {
          body_.truncated = true;
          ec = http::error::body_limit;
          break;
        }
      }
      return n;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

std::string describe(const error_code& ec) { return base::FromErrorCode(ec).Text(); }

// One connection to a peer. Used by one call at a time: a call owns it from Take or Connect
// until it hands it back to the pool or closes it.
struct Conn {
  std::string key;
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  std::string fingerprint;    // of the peer's certificate, set by the handshake
  beast::flat_buffer buffer;  // bytes read but not yet parsed
  Clock::time_point idle_since;

  tcp::socket& Socket() { return tls ? tls->next_layer() : *plain; }
  void Close() {
    error_code ec;
    (void)Socket().shutdown(tcp::socket::shutdown_both, ec);
    (void)Socket().close(ec);
  }
  // An idle connection that has something to read was closed by the peer (or carries bytes
  // nobody asked for); either way it cannot take a request.
  bool LooksAlive() {
    if (!Socket().is_open()) return false;
    if (tls && SSL_pending(tls->native_handle()) > 0) return false;
    pollfd p{Socket().native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

// Connections by peer: the idle keep-alive ones, and how many are open. A call gets a connection
// with Acquire and ends its use with Put (kept for reuse) or Release (closed). With
// `max_open` open connections to a peer, further calls wait in line until one comes back or
// closes: a burst of calls to one peer (automatic replies, say) then shares a few connections
// instead of opening one TLS session each, which costs both nodes more than the frames do.
// Safe for concurrent use; mu_ guards the map, the waiters and the flags; the sweep timer lives on
// its own strand.
class Pool {
 public:
  // A call waiting for a connection. wake() is called under mu_ and must only post.
  struct Waiter {
    std::function<void()> wake;
    bool granted = false;        // guarded by the pool's mu_
    std::shared_ptr<Conn> conn;  // granted with a connection to reuse; else a slot for a new one
  };

  Pool(asio::io_context& ioc, size_t max_idle, size_t max_open, std::chrono::milliseconds idle_timeout)
      : max_idle_(max_idle), max_open_(max_open), idle_timeout_(idle_timeout), strand_(asio::make_strand(ioc)),
        timer_(strand_) {}

  // True when the call may go on: `out` is the most recently used live idle connection, or null
  // when the call holds a slot to open a new one. False when it was put in line: `w` is woken once
  // it is granted (Granted tells), and the call must then take it or give it back with Cancel.
  bool Acquire(const std::string& key, std::shared_ptr<Conn>& out, const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu_);
    Peer& p = peers_[key];
    while (!p.idle.empty()) {
      std::shared_ptr<Conn> c = std::move(p.idle.back());
      p.idle.pop_back();
      if (Clock::now() - c->idle_since < idle_timeout_ && c->LooksAlive()) {
        out = std::move(c);
        return true;
      }
      c->Close();
      --p.open;
    }
    if (closed_ || max_open_ == 0 || p.open < max_open_) {
      ++p.open;
      out = nullptr;
      return true;
    }
    p.waiters.push_back(w);
    return false;
  }

  // Whether `w` was granted; then `out` is what it got (as for Acquire).
  bool Granted(const std::shared_ptr<Waiter>& w, std::shared_ptr<Conn>& out) {
    std::lock_guard lock(mu_);
    if (!w->granted) return false;
    out = std::move(w->conn);
    return true;
  }

  // A waiting call gave up: it leaves the line, or hands on what it was granted meanwhile.
  void Cancel(const std::string& key, const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mu_);
    auto it = peers_.find(key);
    if (it == peers_.end()) return;
    auto& line = it->second.waiters;
    if (auto pos = std::find(line.begin(), line.end(), w); pos != line.end()) {
      line.erase(pos);
    } else if (w->granted) {
      w->granted = false;
      if (w->conn) {
        putLocked(std::move(w->conn));
      } else {
        releaseLocked(key);
      }
    }
  }

  // The call is done with a connection that can take another request.
  void Put(std::shared_ptr<Conn> c) {
    std::lock_guard lock(mu_);
    putLocked(std::move(c));
  }

  // The call closed its connection, or never opened the one its slot allowed.
  void Release(const std::string& key) {
    std::lock_guard lock(mu_);
    releaseLocked(key);
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [key, p] : peers_) {
      for (auto& c : p.idle) c->Close();
      p.open -= p.idle.size();
      p.idle.clear();
    }
    asio::post(strand_, [this] { timer_.cancel(); });
  }

 private:
  struct Peer {
    std::deque<std::shared_ptr<Conn>> idle;  // oldest first
    size_t open = 0;                         // idle ones and those calls hold, slots included
    std::deque<std::shared_ptr<Waiter>> waiters;
  };

  void putLocked(std::shared_ptr<Conn> c) {
    const std::string key = c->key;
    if (closed_ || max_idle_ == 0) {
      c->Close();
      releaseLocked(key);
      return;
    }
    Peer& p = peers_[key];
    if (!p.waiters.empty()) {
      std::shared_ptr<Waiter> w = std::move(p.waiters.front());
      p.waiters.pop_front();
      w->granted = true;
      w->conn = std::move(c);
      w->wake();
      return;
    }
    c->idle_since = Clock::now();
    p.idle.push_back(std::move(c));
    while (p.idle.size() > max_idle_) {
      p.idle.front()->Close();
      p.idle.pop_front();
      --p.open;
    }
    if (!armed_) {
      armed_ = true;
      asio::post(strand_, [this] { Wait(Clock::now() + idle_timeout_); });
    }
  }

  // One connection of the peer is gone: its place goes to the first in line, if any.
  void releaseLocked(const std::string& key) {
    auto it = peers_.find(key);
    if (it == peers_.end()) return;
    Peer& p = it->second;
    if (!p.waiters.empty()) {
      std::shared_ptr<Waiter> w = std::move(p.waiters.front());
      p.waiters.pop_front();
      w->granted = true;
      w->conn = nullptr;
      w->wake();
      return;
    }
    if (p.open > 0) --p.open;
    if (p.open == 0 && p.idle.empty()) peers_.erase(it);
  }

  // On strand_, without mu_.
  void Wait(Clock::time_point at) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
    }
    timer_.expires_at(at);
    timer_.async_wait([this](const error_code& ec) {
      if (!ec) Sweep();
    });
  }

  // On strand_: closes the connections idle for too long, then waits for the next to expire.
  void Sweep() {
    auto next = Clock::time_point::max();
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      auto now = Clock::now();
      for (auto it = peers_.begin(); it != peers_.end();) {
        Peer& p = it->second;
        while (!p.idle.empty() && now - p.idle.front()->idle_since >= idle_timeout_) {
          p.idle.front()->Close();
          p.idle.pop_front();
          --p.open;
        }
        if (!p.idle.empty()) next = std::min(next, p.idle.front()->idle_since + idle_timeout_);
        if (p.open == 0 && p.idle.empty() && p.waiters.empty()) {
          it = peers_.erase(it);
        } else {
          ++it;
        }
      }
      if (next == Clock::time_point::max()) armed_ = false;
    }
    if (next != Clock::time_point::max()) Wait(next);
  }

  const size_t max_idle_;
  const size_t max_open_;  // 0: no limit
  const std::chrono::milliseconds idle_timeout_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;  // used on strand_ only

  std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<std::string, Peer> peers_;
  bool armed_ = false;  // a sweep is scheduled
  bool closed_ = false;
};

// How a peer answered, or why it did not.
struct Answer {
  std::optional<base::Error> transport;  // set: no answer at all
  int status = 0;
  std::string reason;
  std::string body;  // untrimmed, at most the call's limit
  std::string node;
  std::string fingerprint;
  std::optional<base::Error> body_error;  // the body broke off
};

std::string statusText(const Answer& a) {
  std::string reason = a.reason;
  if (reason.empty()) {
    std::string_view known = http::obsolete_reason(static_cast<http::status>(a.status));
    if (known != "<unknown-status>") reason = std::string(known);
  }
  return reason.empty() ? std::to_string(a.status) : std::to_string(a.status) + " " + reason;
}

bool validHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

namespace detail {

// One call: its request, its limits and the connection it uses. Everything but `id` is used on
// `strand` only.
struct Op : std::enable_shared_from_this<Op> {
  Op(Client::Impl& impl, asio::io_context& ioc)
      : impl(impl), strand(asio::make_strand(ioc)), timer(strand), wait(strand), resolver(strand) {}

  void Abort(const base::Error& why) {
    if (abort || completed) return;
    abort = why;
    timer.cancel();
    wait.cancel();
    resolver.cancel();
    if (conn) conn->Close();
  }

  Client::Impl& impl;
  uint64_t id = 0;
  detail::Url url;
  std::string key;  // the pool's key of the peer
  http::request<http::string_body> req;
  size_t body_limit = 0;
  Context context;
  Clock::time_point deadline;
  std::function<void(Answer)> complete;  // turns the answer into the caller's outcome

  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  asio::steady_timer wait;  // waited on while the call is in line for a connection
  tcp::resolver resolver;
  std::shared_ptr<Conn> conn;        // the connection being set up or used, for Abort
  std::optional<base::Error> abort;  // why the call was cut short
  bool completed = false;
  std::optional<std::stop_callback<std::function<void()>>> stop;
};

}  // namespace detail

using detail::Op;

struct Client::Impl {
  explicit Impl(Options o)
      : options(std::move(o)),
        tls(ssl::context::tls_client),
        pool(ioc, options.max_idle_per_peer, options.max_conns_per_peer, options.idle_timeout),
        work(asio::make_work_guard(ioc)) {}

  base::Status InitTls() {
    SSL_CTX* ctx = tls.native_handle();
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
      ERR_clear_error();
      return base::Fail(base::Error("client: tls: cannot require TLS 1.2"));
    }
    tls.set_options(ssl::context::default_workarounds | ssl::context::no_compression);
    error_code ec;
    if (options.insecure) {
      (void)tls.set_verify_mode(ssl::verify_none, ec);
    } else {
      (void)tls.set_verify_mode(ssl::verify_peer, ec);
      if (!ec) (void)tls.set_default_verify_paths(ec);
      if (!ec && !options.extra_roots_pem.empty()) {
        (void)tls.add_certificate_authority(asio::buffer(options.extra_roots_pem), ec);
      }
    }
    if (ec) return base::Fail(base::Errorf("client: tls: {}", describe(ec)));
    return {};
  }

  void Start() {
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([this] {
        current_client = this;
        ioc.run();
      });
    }
  }

  // Registers and runs the call; after Close it ends at once on this thread.
  void Run(std::shared_ptr<Op> op);
  asio::awaitable<void> Perform(std::shared_ptr<Op> op);
  asio::awaitable<Answer> Exchange(Op& op);
  // A connection from the pool, or null with a slot to open one; `got` is false when the call
  // was aborted while in line.
  asio::awaitable<std::shared_ptr<Conn>> Lease(Op& op, bool& got);
  asio::awaitable<std::shared_ptr<Conn>> Connect(Op& op, std::optional<base::Error>& error);
  template <class Stream>
  asio::awaitable<bool> Talk(Op& op, Stream& stream, Conn& conn, Answer& answer, bool& answer_started,
                             bool& reusable);
  void Finish(Op& op, Answer answer);

  // Runs fn on a client thread, or here when the client is closed.
  void Later(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!closed) {
        asio::post(ioc, std::move(fn));
        return;
      }
    }
    fn();
  }

  void Close() {
    std::lock_guard close_lock(close_mu);
    std::vector<std::shared_ptr<Op>> running;
    {
      std::lock_guard lock(mu);
      closed = true;
      for (auto& [id, weak] : ops) {
        if (auto op = weak.lock()) running.push_back(std::move(op));
      }
    }
    for (auto& op : running) {
      asio::post(op->strand, [op] { op->Abort(ErrClosed); });
    }
    running.clear();
    pool.Close();
    work.reset();
    if (current_client == this) return;  // from `done`: the threads end by themselves
    for (auto& t : threads) t.join();
    threads.clear();
  }

  // Constant after New.
  const Options options;
  asio::io_context ioc;
  ssl::context tls;
  Pool pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;  // guarded by close_mu after New

  std::mutex close_mu;  // serialises Close; taken before mu
  std::mutex mu;
  // Guarded by mu.
  bool closed = false;
  uint64_t next_id = 0;
  std::unordered_map<uint64_t, std::weak_ptr<Op>> ops;
};

void Client::Impl::Run(std::shared_ptr<Op> op) {
  {
    std::lock_guard lock(mu);
    if (!closed) {
      op->id = ++next_id;
      ops.emplace(op->id, op);
      asio::co_spawn(op->strand, Perform(op), [op](std::exception_ptr e) {
        if (!e) return;
        std::string what = "unknown error";
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          what = ex.what();
        } catch (...) {
        }
        Answer a;
        a.transport = base::Errorf("internal error: {}", what);
        op->impl.Finish(*op, std::move(a));
      });
      return;
    }
  }
  Answer a;
  a.transport = base::Error(ErrClosed);
  op->completed = true;
  op->complete(std::move(a));
}

void Client::Impl::Finish(Op& op, Answer answer) {
  if (op.completed) return;
  op.completed = true;
  op.timer.cancel();
  op.stop.reset();
  {
    std::lock_guard lock(mu);
    ops.erase(op.id);
  }
  op.complete(std::move(answer));
}

asio::awaitable<void> Client::Impl::Perform(std::shared_ptr<Op> op) {
  std::weak_ptr<Op> weak = op;
  if (op->context.stop.stop_possible()) {
    op->stop.emplace(op->context.stop, [weak, strand = op->strand] {
      asio::post(strand, [weak] {
        if (auto o = weak.lock()) o->Abort(ErrCanceled);
      });
    });
  }
  op->timer.expires_at(op->deadline);
  op->timer.async_wait([weak](const error_code& ec) {
    if (ec) return;
    if (auto o = weak.lock()) o->Abort(ErrDeadlineExceeded);
  });
  Answer answer = co_await Exchange(*op);
  Finish(*op, std::move(answer));
}

asio::awaitable<std::shared_ptr<Conn>> Client::Impl::Lease(Op& op, bool& got) {
  auto w = std::make_shared<Pool::Waiter>();
  // Runs under the pool's lock: it only posts. The cancel runs on the call's strand, so after
  // the wait below has begun even when the grant comes first.
  w->wake = [weak = op.weak_from_this(), strand = op.strand] {
    asio::post(strand, [weak] {
      if (auto o = weak.lock()) o->wait.cancel();
    });
  };
  std::shared_ptr<Conn> conn;
  got = true;
  if (pool.Acquire(op.key, conn, w)) co_return conn;
  while (true) {
    op.wait.expires_at(Clock::time_point::max());
    co_await op.wait.async_wait(kTuple);
    if (op.abort) {
      pool.Cancel(op.key, w);
      got = false;
      co_return nullptr;
    }
    if (pool.Granted(w, conn)) co_return conn;
  }
}

asio::awaitable<Answer> Client::Impl::Exchange(Op& op) {
  for (int attempt = 0;; ++attempt) {
    Answer answer;
    if (op.abort) {
      if (attempt > 0) pool.Release(op.key);
      answer.transport = *op.abort;
      co_return answer;
    }
    // A retry keeps the failed connection's place and always opens a new connection.
    std::shared_ptr<Conn> conn;
    if (attempt == 0) {
      bool got = false;
      conn = co_await Lease(op, got);
      if (!got) {
        answer.transport = *op.abort;
        co_return answer;
      }
    }
    bool reused = conn != nullptr;
    if (!conn) {
      std::optional<base::Error> error;
      conn = co_await Connect(op, error);
      if (!conn) {
        pool.Release(op.key);
        answer.transport = op.abort ? *op.abort : *error;
        co_return answer;
      }
    }
    op.conn = conn;
    bool started = false;
    bool reusable = false;
    bool ok;
    if (conn->tls) {
      ok = co_await Talk(op, *conn->tls, *conn, answer, started, reusable);
    } else {
      ok = co_await Talk(op, *conn->plain, *conn, answer, started, reusable);
    }
    op.conn.reset();
    if (!ok) {
      conn->Close();
      // A kept connection the peer had already given up on: nothing of the answer arrived, so
      // the peer did not take the request; send it once more on a new connection.
      if (reused && !started && !op.abort && attempt == 0) continue;
      pool.Release(op.key);
      if (op.abort) answer.transport = *op.abort;
      co_return answer;
    }
    if (reusable && !op.abort) {
      pool.Put(std::move(conn));
    } else {
      conn->Close();
      pool.Release(op.key);
    }
    co_return answer;
  }
}

asio::awaitable<std::shared_ptr<Conn>> Client::Impl::Connect(Op& op, std::optional<base::Error>& error) {
  auto conn = std::make_shared<Conn>();
  conn->key = op.key;
  const std::string& host = op.url.host;
  error_code aec;
  (void)asio::ip::make_address(host, aec);
  const bool is_ip = !aec;
  if (op.url.tls) {
    conn->tls.emplace(ioc, tls);
    SSL* ssl = conn->tls->native_handle();
    // Server name indication is for host names only, never for address literals.
    if (!is_ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
      ERR_clear_error();
      error = base::Errorf("tls: server name {}", base::Quote(host));
      co_return nullptr;
    }
    if (!options.insecure) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      int set = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : SSL_set1_host(ssl, host.c_str());
      if (set != 1) {
        ERR_clear_error();
        error = base::Errorf("tls: cannot verify host {}", base::Quote(host));
        co_return nullptr;
      }
    }
  } else {
    conn->plain.emplace(ioc);
  }
  op.conn = conn;  // from here on Abort closes it
  std::string where = is_ip && host.find(':') != std::string::npos ? "[" + host + "]" : host;
  where += ":" + std::to_string(op.url.port);

  auto [rec, endpoints] = co_await op.resolver.async_resolve(host, std::to_string(op.url.port),
                                                               tcp::resolver::numeric_service, kTuple);
  if (rec || op.abort) {
    error = base::Errorf("lookup {}: {}", host, describe(rec));
    co_return nullptr;
  }
  auto [cec, endpoint] = co_await asio::async_connect(conn->Socket(), endpoints, kTuple);
  (void)endpoint;
  if (cec || op.abort) {
    error = base::Errorf("connect {}: {}", where, describe(cec));
    co_return nullptr;
  }
  error_code nd;
  (void)conn->Socket().set_option(tcp::no_delay(true), nd);
  if (conn->tls) {
    auto [hec] = co_await conn->tls->async_handshake(ssl::stream_base::client, kTuple);
    if (hec || op.abort) {
      long verify = SSL_get_verify_result(conn->tls->native_handle());
      if (verify != X509_V_OK && !options.insecure) {
        error = base::Errorf("tls handshake with {}: certificate verify failed: {}", where,
                             X509_verify_cert_error_string(verify));
      } else {
        error = base::Errorf("tls handshake with {}: {}", where, describe(hec));
      }
      ERR_clear_error();
      co_return nullptr;
    }
    if (X509* cert = SSL_get1_peer_certificate(conn->tls->native_handle()); cert != nullptr) {
      unsigned char* der = nullptr;
      int n = i2d_X509(cert, &der);
      if (n > 0) conn->fingerprint = identity::Fingerprint(std::string_view(reinterpret_cast<char*>(der), n));
      OPENSSL_free(der);
      X509_free(cert);
    }
  }
  co_return conn;
}

// Sends the request and reads the answer. Returns false when no whole answer header arrived;
// `answer.transport` says why and `answer_started` whether any byte of the answer came.
template <class Stream>
asio::awaitable<bool> Client::Impl::Talk(Op& op, Stream& stream, Conn& conn, Answer& answer, bool& answer_started,
                                         bool& reusable) {
  auto [wec, wn] = co_await http::async_write(stream, op.req, kTuple);
  (void)wn;
  if (wec || op.abort) {
    answer.transport = base::Errorf("write request: {}", describe(wec));
    co_return false;
  }
  std::optional<http::response_parser<CappedBody>> parser;
  for (int interim = 0;; ++interim) {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(boost::none);
    parser->get().body().cap = op.body_limit;
    size_t buffered = conn.buffer.size();
    auto [hec, hn] = co_await http::async_read_header(stream, conn.buffer, *parser, kTuple);
    (void)hn;
    if (hec || op.abort) {
      answer_started = interim > 0 || buffered > 0 || parser->got_some() || conn.buffer.size() > 0;
      answer.transport = base::Errorf("read answer: {}", describe(hec));
      co_return false;
    }
    int status = parser->get().result_int();
    if (status / 100 != 1 || status == 101 || interim >= kMaxInterim) break;
  }
  answer_started = true;
  error_code bec;
  if (!parser->is_done()) {
    auto [ec, n] = co_await http::async_read(stream, conn.buffer, *parser, kTuple);
    (void)n;
    bec = ec;
  }
  auto& res = parser->get();
  bool truncated = res.body().truncated;
  if (op.abort) {
    answer.body_error = *op.abort;
  } else if (bec && !(bec == http::error::body_limit && truncated)) {
    answer.body_error = base::Errorf("read answer: {}", describe(bec));
  }
  reusable = !bec && !truncated && !op.abort && parser->keep_alive() && conn.buffer.size() == 0;
  answer.status = res.result_int();
  answer.reason = std::string(res.reason());
  answer.node = std::string(res["X-VELK-Node"]);
  answer.fingerprint = conn.fingerprint;
  answer.body = std::move(res.body().data);
  co_return true;
}

namespace {

// Reads the identity document; the error text follows "did not return a VELK identity: ".
base::Result<Identity> readIdentity(std::string_view text) {
  base::Result<boost::json::value> doc = base::ParseJson(text);
  if (!doc) return base::Fail(doc.error());
  Identity id;
  if (doc->is_null()) return id;
  if (!doc->is_object()) {
    return base::Fail(base::Errorf("cannot read {} into the identity object", base::JsonTypeName(*doc)));
  }
  const std::pair<std::string_view, std::string*> members[] = {
      {"node_type", &id.node_type}, {"node_id", &id.node_id},
      {"label", &id.label},         {"advertise", &id.advertise},
      {"public_key_pem", &id.public_key_pem}, {"kid", &id.kid},
      {"fingerprint", &id.fingerprint},       {"alg", &id.alg},
  };
  for (auto [name, field] : members) {
    const boost::json::value* v = base::FindMember(doc->get_object(), name);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) {
      return base::Fail(base::Errorf("member {} is {}, expected string", base::Quote(name), base::JsonTypeName(*v)));
    }
    field->assign(v->get_string().data(), v->get_string().size());
  }
  return id;
}

// The common start of both calls: the URL and a request without body. On failure the error
// (already in its final form) is returned.
base::Result<std::shared_ptr<Op>> prepare(Client::Impl& impl, asio::io_context& ioc, std::string_view address,
                                          std::string_view path, http::verb method, Context context, size_t limit,
                                          std::chrono::milliseconds timeout) {
  base::Result<std::string> url = detail::Endpoint(address, path);
  if (!url) return base::Fail(url.error());
  base::Result<detail::Url> parsed = detail::ParseUrl(*url);
  if (!parsed) return base::Fail(base::Wrap("client: build request", parsed.error()));
  auto op = std::make_shared<Op>(impl, ioc);
  op->url = std::move(*parsed);
  op->key = (op->url.tls ? "https://" : "http://") + op->url.host + ":" + std::to_string(op->url.port);
  op->req.method(method);
  op->req.target(op->url.target);
  op->req.version(11);
  op->req.set(http::field::host, op->url.authority);
  op->req.keep_alive(true);
  op->body_limit = limit;
  Clock::time_point own = Clock::now() + timeout;
  op->deadline = std::min(own, context.deadline);
  op->context = std::move(context);
  return op;
}

}  // namespace

base::Result<std::unique_ptr<Client>> Client::New(Options options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  if (auto st = impl->InitTls(); !st) return base::Fail(st.error());
  impl->Start();
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { Close(); }

void Client::Close() { impl_->Close(); }

const Options& Client::options() const { return impl_->options; }

void Client::Send(std::string address, std::string token, Context context, std::function<void(SendOutcome)> done) {
  if (!done) done = [](SendOutcome) {};
  const Options& o = impl_->options;
  base::Result<std::shared_ptr<Op>> op =
      prepare(*impl_, impl_->ioc, address, "/velk", http::verb::post, std::move(context), kSendBodyLimit, o.timeout);
  if (op) {
    for (auto [name, value] : {std::pair<std::string_view, const std::string*>{"X-VELK-From", &o.advertise},
                               std::pair<std::string_view, const std::string*>{"X-VELK-Node", &o.node_label}}) {
      if (!validHeaderValue(*value)) {
        op = base::Fail(base::Errorf("client: build request: invalid header field value for {}", base::Quote(name)));
        break;
      }
    }
  }
  if (!op) {
    impl_->Later([done = std::move(done), err = op.error()] { done(SendOutcome{{}, err}); });
    return;
  }
  auto& req = (*op)->req;
  req.set(http::field::content_type, "application/jwt");
  if (!o.advertise.empty()) req.set("X-VELK-From", o.advertise);
  if (!o.node_label.empty()) req.set("X-VELK-Node", o.node_label);
  req.body() = std::move(token);
  req.prepare_payload();
  (*op)->complete = [done = std::move(done), address = std::move(address)](Answer a) {
    SendOutcome out;
    if (a.transport) {
      out.error = base::Wrapf(*a.transport, "client: send to {}", address);
      done(std::move(out));
      return;
    }
    // A body that broke off counts with what arrived of it.
    out.result.status = a.status;
    out.result.body = std::string(base::TrimSpace(a.body));
    out.result.node = std::move(a.node);
    out.result.fingerprint = std::move(a.fingerprint);
    if (!out.result.OK()) out.error = base::Errorf("client: {} rejected the frame: {}", address, statusText(a));
    done(std::move(out));
  };
  impl_->Run(std::move(*op));
}

void Client::FetchIdentity(std::string address, Context context, std::function<void(FetchOutcome)> done) {
  if (!done) done = [](FetchOutcome) {};
  base::Result<std::shared_ptr<Op>> op = prepare(*impl_, impl_->ioc, address, "/api/identity", http::verb::get,
                                                 std::move(context), kIdentityBodyLimit, impl_->options.timeout);
  if (!op) {
    impl_->Later([done = std::move(done), err = op.error()] { done(FetchOutcome{{}, err}); });
    return;
  }
  (*op)->complete = [done = std::move(done), address = std::move(address)](Answer a) {
    FetchOutcome out;
    if (a.transport) {
      out.error = base::Wrapf(*a.transport, "client: fetch identity from {}", address);
    } else if (a.status != 200) {
      out.error = base::Errorf("client: {} answered {}", address, statusText(a));
    } else if (a.body_error) {
      out.error = base::Wrapf(*a.body_error, "client: read identity from {}", address);
    } else if (base::Result<Identity> id = readIdentity(base::TrimSpace(a.body)); !id) {
      out.error = base::Wrapf(id.error(), "client: {} did not return a VELK identity", address);
    } else {
      out.identity = std::move(*id);
      if (out.identity.public_key_pem.empty()) {
        out.error = base::Errorf("client: {} published no public key", address);
      }
    }
    done(std::move(out));
  };
  impl_->Run(std::move(*op));
}

SendOutcome Client::SendWait(std::string address, std::string token, Context context) {
  if (current_client == impl_.get()) return SendOutcome{{}, base::Error("client: blocking call on a client thread")};
  std::promise<SendOutcome> promise;
  std::future<SendOutcome> future = promise.get_future();
  Send(std::move(address), std::move(token), std::move(context),
       [&promise](SendOutcome out) { promise.set_value(std::move(out)); });
  return future.get();
}

FetchOutcome Client::FetchIdentityWait(std::string address, Context context) {
  if (current_client == impl_.get()) return FetchOutcome{{}, base::Error("client: blocking call on a client thread")};
  std::promise<FetchOutcome> promise;
  std::future<FetchOutcome> future = promise.get_future();
  FetchIdentity(std::move(address), std::move(context),
                [&promise](FetchOutcome out) { promise.set_value(std::move(out)); });
  return future.get();
}

}  // namespace velk::client
