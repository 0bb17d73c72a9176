/*
 * Tests the Client against two kinds of loopback peer. The first is an https::Server whose
 * PeerHandler records each request and the address it came from, and answers with a function each
 * test can swap. The second is ScriptedPeer, a bare Beast listener whose per-connection script
 * makes it hang up at chosen points. One identity is made for the whole suite, and every peer
 * presents its certificate, so recorded fingerprints are compared with id_->fingerprint. Tests
 * drive the client mostly through the blocking SendWait and FetchIdentityWait. Holding answers
 * with Hold and releasing them with Release keeps connections busy, which lets the tests exercise
 * deadlines, cancellation, queueing and Close.
 */
#include "client/client.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "base/format.hpp"
#include "https/server.hpp"
#include "identity/identity.hpp"

namespace velk::client {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The peer's side: records every request and the connections they came on, and answers as the
// test says.
class PeerHandler : public https::Handler {
 public:
  using Serve_ = std::function<void(std::shared_ptr<https::Exchange>)>;

  // A 1 MiB limit, far above any body sent here, so the peer never cuts a test's request for size.
  size_t BodyLimit(const https::Request&) const override { return 1 << 20; }
  // The request is recorded and the answer function is copied out under mu_, but the function runs
  // after the lock is released. Answer functions that call Hold, which takes mu_ again, would
  // otherwise deadlock on this non-recursive mutex. The default answer ends in "\n", which the
  // client trims away.
  void Serve(std::shared_ptr<https::Exchange> ex) override {
    Serve_ fn;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(ex->request());
      remotes_.insert(ex->request().remote_addr);
      fn = serve_;
    }
    if (fn) {
      fn(std::move(ex));
    } else {
      ex->Reply(https::Response{202, {{"X-VELK-Node", "LDU / P:PEER"}}, "{\"node\":\"LDU / P:PEER\"}\n"});
    }
  }

  // Applies to requests served after this call; passing nullptr restores the default 202 answer.
  void Answer(Serve_ fn) {
    std::lock_guard lock(mu_);
    serve_ = std::move(fn);
  }
  // Keeps the exchange unanswered until Release.
  void Hold(std::shared_ptr<https::Exchange> ex) {
    std::lock_guard lock(mu_);
    held_.push_back(std::move(ex));
  }
  // The held exchanges are swapped out under the lock and answered outside it, each with a 503.
  // CallsBeyondTheConnectionLimitWaitInLine checks for that status, and TearDown relies on this to
  // answer whatever a test left pending.
  void Release() {
    std::vector<std::shared_ptr<https::Exchange>> held;
    {
      std::lock_guard lock(mu_);
      held.swap(held_);
    }
    for (auto& ex : held) ex->Reply(https::Response{503, {}, ""});
  }
  std::vector<https::Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Distinct connections the requests came on (each has its own source port).
  size_t Connections() {
    std::lock_guard lock(mu_);
    return remotes_.size();
  }

 private:
  std::mutex mu_;
  Serve_ serve_;
  std::vector<https::Request> requests_;
  // One entry per distinct remote address string, so every request on a reused connection adds
  // nothing new.
  std::set<std::string> remotes_;
  std::vector<std::shared_ptr<https::Exchange>> held_;
};

// Compares names with EqualFold, so a header counts as present whatever the case of its name.
bool HasHeader(const https::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (base::EqualFold(k, name)) return true;
  }
  return false;
}

class ClientTest : public ::testing::Test {
 protected:
  // The directory name carries the process id, and any leftover directory is removed first, so
  // LoadOrCreate starts from nothing. If the ASSERT fails, it returns from this function and
  // leaves id_ null.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("velk-client-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    base::Result<identity::Identity> id = identity::LoadOrCreate({.dir = dir_.string(), .default_node_type = "LDU"});
    ASSERT_TRUE(id) << id.error().Text();
    id_ = new identity::Identity(std::move(*id));
  }
  static void TearDownTestSuite() {
    delete id_;
    fs::remove_all(dir_);
  }

  // Each test gets a new peer and handler. The peer's 120 s idle timeout keeps it from closing
  // connections while tests count reuse.
  void SetUp() override { StartPeer(std::chrono::seconds(120)); }
  // Held exchanges are answered before shutdown. server_ can be null here because
  // AddressAndTransportErrors resets it.
  void TearDown() override {
    handler_->Release();
    if (server_) (void)server_->Shutdown(2s);
  }

  void StartPeer(std::chrono::milliseconds idle_timeout) {
    handler_ = std::make_shared<PeerHandler>();
    https::Options o;
    o.cert_pem = id_->tls.cert_pem;
    o.key_pem = id_->tls.key_pem;
    o.idle_timeout = idle_timeout;
    auto s = https::Server::Listen(o, handler_);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    server_->Start(nullptr);
    addr_ = "127.0.0.1:" + std::to_string(server_->Port());
  }

  // Uses EXPECT rather than ASSERT because it returns a value. On failure it records the error and
  // returns nullptr.
  static std::unique_ptr<Client> NewClient(Options o = {}) {
    auto c = Client::New(std::move(o));
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::move(*c) : nullptr;
  }

  static inline fs::path dir_;
  static inline identity::Identity* id_ = nullptr;
  std::shared_ptr<PeerHandler> handler_;
  std::unique_ptr<https::Server> server_;
  std::string addr_;
};

// The peer's body " \r\n{...}\n\t" comes back with the blanks around it trimmed. Host carries the
// address exactly as it was given.
TEST_F(ClientTest, AcceptedFrameCarriesTheTokenAndHeaders) {
  handler_->Answer([](std::shared_ptr<https::Exchange> ex) {
    ex->Reply(https::Response{202, {{"X-VELK-Node", "LDU / P:PEER"}}, " \r\n{\"received\":\"f-1\"}\n\t"});
  });
  auto c = NewClient({.advertise = "me.example:8443", .node_label = "CSU / P:ME"});
  SendOutcome out = c->SendWait(addr_, "aaa.bbb.ccc");
  EXPECT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(out.result.status, 202);
  EXPECT_TRUE(out.result.OK());
  EXPECT_EQ(out.result.body, "{\"received\":\"f-1\"}");
  EXPECT_EQ(out.result.node, "LDU / P:PEER");
  EXPECT_EQ(out.result.fingerprint, id_->fingerprint);

  std::vector<https::Request> seen = handler_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/velk");
  EXPECT_EQ(seen[0].body, "aaa.bbb.ccc");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/jwt");
  EXPECT_EQ(seen[0].Header("X-VELK-From"), "me.example:8443");
  EXPECT_EQ(seen[0].Header("X-VELK-Node"), "CSU / P:ME");
  EXPECT_EQ(seen[0].Header("Host"), addr_);

  // Without an advertised address or label, neither header is sent.
  auto bare = NewClient();
  EXPECT_FALSE(bare->SendWait("https://" + addr_ + "/", "t.t.t").error);
  seen = handler_->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(HasHeader(seen[1], "X-VELK-From"));
  EXPECT_FALSE(HasHeader(seen[1], "X-VELK-Node"));
}

// A 400 answer becomes an error whose text holds only the status line. The result still keeps the
// trimmed body, the peer's label and its certificate fingerprint.
TEST_F(ClientTest, RefusedFrameKeepsThePeersAnswer) {
  handler_->Answer([](std::shared_ptr<https::Exchange> ex) {
    ex->Reply(https::Response{400, {{"X-VELK-Node", "LDU / P:PEER"}}, "{\"error\":\"jws: malformed compact token\"}\n"});
  });
  auto c = NewClient();
  SendOutcome out = c->SendWait(addr_, "x");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Text(), "client: " + addr_ + " rejected the frame: 400 Bad Request");
  EXPECT_EQ(out.result.status, 400);
  EXPECT_FALSE(out.result.OK());
  EXPECT_EQ(out.result.node, "LDU / P:PEER");
  EXPECT_EQ(out.result.body, "{\"error\":\"jws: malformed compact token\"}");
  EXPECT_EQ(out.result.fingerprint, id_->fingerprint);
}

// The answer is 2 + 9000 + 1 = 9003 bytes. The client reads 8192 of them: two spaces and 8190 x's.
// Trimming then drops the spaces, leaving kSendBodyLimit - 2 x's. The other 811 bytes stay unread
// on that connection.
TEST_F(ClientTest, LongBodyIsCutBeforeTrimmingAndItsConnectionNotKept) {
  handler_->Answer([](std::shared_ptr<https::Exchange> ex) {
    ex->Reply(https::Response{202, {}, "  " + std::string(9000, 'x') + "\n"});
  });
  auto c = NewClient();
  SendOutcome out = c->SendWait(addr_, "x");
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.result.body, std::string(kSendBodyLimit - 2, 'x'));
  // The rest of that body is still on its connection, so the next call needs a new one.
  handler_->Answer(nullptr);
  out = c->SendWait(addr_, "x");
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.result.body, "{\"node\":\"LDU / P:PEER\"}");
  EXPECT_EQ(handler_->Connections(), 2u);
}

// Every request is held, and each case uses a new client. Held exchanges pile up until TearDown
// releases them, so no case reuses a connection of an earlier one.
TEST_F(ClientTest, SilentPeerEndsAtTheDeadlineOrOnCancel) {
  handler_->Answer([this](std::shared_ptr<https::Exchange> ex) { handler_->Hold(std::move(ex)); });
  struct Case {
    const char* name;
    std::chrono::milliseconds client_limit;
    std::chrono::milliseconds caller_deadline;  // 0: none
    bool cancel;
    const base::Sentinel& cause;
  };
  const Case cases[] = {
      {"caller's deadline", 15s, 300ms, false, ErrDeadlineExceeded},
      {"client's own limit", 300ms, 0ms, false, ErrDeadlineExceeded},
      {"caller cancels", 15s, 0ms, true, ErrCanceled},
  };
  for (const Case& c : cases) {
    auto client = NewClient({.timeout = c.client_limit});
    std::stop_source stop;
    Context ctx;
    ctx.stop = stop.get_token();
    // A caller deadline is set only when the case asks for one; otherwise Context keeps its max
    // default, meaning none.
    if (c.caller_deadline.count() > 0) ctx.deadline = Clock::now() + c.caller_deadline;
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&stop] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
      });
    }
    SendOutcome out = client->SendWait(addr_, "x", ctx);
    // The canceller is joined before the checks because it holds `stop` by reference and must not
    // outlive this iteration.
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(out.error) << c.name;
    EXPECT_EQ(out.error->Text(), "client: send to " + addr_ + ": " + std::string(c.cause.Text())) << c.name;
    EXPECT_TRUE(base::Is(*out.error, c.cause)) << c.name;
    EXPECT_EQ(out.result.status, 0) << c.name;
    // The TLS handshake completed, but no answer came, so the Result stays empty, fingerprint
    // included.
    EXPECT_EQ(out.result.fingerprint, "") << c.name;
  }
  // FetchIdentity obeys the same client limit; only the prefix of its error text differs.
  auto client = NewClient({.timeout = 300ms});
  FetchOutcome fetched = client->FetchIdentityWait(addr_);
  ASSERT_TRUE(fetched.error);
  EXPECT_EQ(fetched.error->Text(), "client: fetch identity from " + addr_ + ": context deadline exceeded");

  // A deadline that has passed ends the call before it connects.
  size_t before = handler_->Requests().size();
  // The deadline passed a second ago. An unchanged request count shows that nothing reached the
  // peer.
  SendOutcome late = client->SendWait(addr_, "x", Context{Clock::now() - 1s, {}});
  ASSERT_TRUE(late.error);
  EXPECT_TRUE(base::Is(*late.error, ErrDeadlineExceeded));
  EXPECT_EQ(handler_->Requests().size(), before);
}

// The peer's certificate is self-signed, so a verifying client fails in the handshake, before any
// request is sent.
TEST_F(ClientTest, VerificationRefusesSelfSignedPeersAndChecksTheHost) {
  auto strict = NewClient({.insecure = false});
  SendOutcome out = strict->SendWait(addr_, "x");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Text(), "client: send to " + addr_ + ": tls handshake with " + addr_ +
                                   ": certificate verify failed: self-signed certificate");
  EXPECT_EQ(out.result.status, 0);
  EXPECT_TRUE(handler_->Requests().empty());

  // Trusting the peer's certificate makes verification pass for the names and addresses it
  // holds, and only for them.
  auto trusting = NewClient({.insecure = false, .extra_roots_pem = id_->tls.cert_pem});
  std::string port = std::to_string(server_->Port());
  EXPECT_FALSE(trusting->SendWait("127.0.0.1:" + port, "x").error);
  EXPECT_FALSE(trusting->SendWait("localhost:" + port, "x").error);
  SendOutcome other = trusting->SendWait("127.0.0.2:" + port, "x");
  ASSERT_TRUE(other.error);
  EXPECT_EQ(other.error->Text(), "client: send to 127.0.0.2:" + port + ": tls handshake with 127.0.0.2:" + port +
                                     ": certificate verify failed: IP address mismatch");

  // The default (insecure peers) accepts the same self-signed peer and records its certificate.
  auto lax = NewClient();
  SendOutcome ok = lax->SendWait("127.0.0.2:" + port, "x");
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(ok.result.fingerprint, id_->fingerprint);
}

// Three Sends and one FetchIdentity go to one peer over one connection. Idle connections are
// pooled by peer, not by request path.
TEST_F(ClientTest, SecondSendReusesTheConnection) {
  auto c = NewClient();
  for (int i = 0; i < 3; ++i) {
    SendOutcome out = c->SendWait(addr_, "x" + std::to_string(i));
    EXPECT_FALSE(out.error) << i;
    EXPECT_EQ(out.result.fingerprint, id_->fingerprint) << i;  // also on a reused connection
  }
  (void)c->FetchIdentityWait(addr_);  // another path, the same peer
  EXPECT_EQ(handler_->Requests().size(), 4u);
  EXPECT_EQ(handler_->Connections(), 1u);
}

TEST_F(ClientTest, ConcurrentSendsAllArrive) {
  auto c = NewClient();
  constexpr int kCalls = 16;
  // The promises live until every future has been read, because each `done` callback holds the
  // vector by reference.
  std::vector<std::promise<SendOutcome>> done(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    c->Send(addr_, "t" + std::to_string(i), {}, [&done, i](SendOutcome out) { done[i].set_value(std::move(out)); });
  }
  for (int i = 0; i < kCalls; ++i) {
    SendOutcome out = done[i].get_future().get();
    EXPECT_FALSE(out.error) << i << ": " << out.error->Text();
  }
  std::set<std::string> bodies;
  // Sixteen distinct bodies at the peer show that every token arrived.
  for (const auto& r : handler_->Requests()) bodies.insert(r.body);
  EXPECT_EQ(bodies.size(), size_t{kCalls});
  // The burst shares the peer's connections instead of opening one per call.
  EXPECT_LE(handler_->Connections(), Options{}.max_conns_per_peer);
}

// With max_conns_per_peer at 1, the held first request keeps the only connection busy. Later calls
// must wait in line for it.
TEST_F(ClientTest, CallsBeyondTheConnectionLimitWaitInLine) {
  // The peer holds its answers until released, so the one connection stays busy.
  handler_->Answer([this](std::shared_ptr<https::Exchange> ex) { handler_->Hold(std::move(ex)); });
  auto c = NewClient({.max_conns_per_peer = 1});
  std::promise<SendOutcome> first, second;
  c->Send(addr_, "first", {}, [&first](SendOutcome out) { first.set_value(std::move(out)); });
  while (handler_->Requests().empty()) std::this_thread::sleep_for(5ms);

  // A call in line ends at its deadline without having sent anything, and gives up its place.
  SendOutcome late = c->SendWait(addr_, "late", Context::WithTimeout(200ms));
  ASSERT_TRUE(late.error);
  EXPECT_TRUE(base::Is(*late.error, ErrDeadlineExceeded)) << late.error->Text();

  c->Send(addr_, "second", {}, [&second](SendOutcome out) { second.set_value(std::move(out)); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handler_->Requests().size(), 1u);  // still in line
  // The answer function changes before Release, so the second request is answered 202 rather than
  // held.
  handler_->Answer([](std::shared_ptr<https::Exchange> ex) { ex->Reply(https::Response{202, {}, ""}); });
  handler_->Release();  // the first call is answered 503; its connection goes to the second
  // A 503 is still an answer, so its status is recorded in the Result.
  EXPECT_EQ(first.get_future().get().result.status, 503);
  SendOutcome out = second.get_future().get();
  EXPECT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(handler_->Requests().size(), 2u);
  EXPECT_EQ(handler_->Requests()[1].body, "second");
  // One connection for both answered requests: the freed connection passed to the call waiting in
  // line.
  EXPECT_EQ(handler_->Connections(), 1u);
}

// The 700 ms wait is well past the peer's 200 ms idle timeout, so the pooled connection is closed
// by then. The second call still succeeds, on a second connection.
TEST_F(ClientTest, IdleConnectionClosedByThePeerIsReplaced) {
  (void)server_->Shutdown(1s);
  StartPeer(200ms);  // the peer drops idle connections after 200 ms
  auto c = NewClient();
  EXPECT_FALSE(c->SendWait(addr_, "1").error);
  std::this_thread::sleep_for(700ms);
  SendOutcome out = c->SendWait(addr_, "2");
  EXPECT_FALSE(out.error) << out.error->Text();
  EXPECT_EQ(handler_->Requests().size(), 2u);
  EXPECT_EQ(handler_->Connections(), 2u);
}

// The "full document" case spells NODE_TYPE in capitals and adds members no field matches, which
// are ignored. The "cut at 64 KiB" case sends 19 + 70000 + 2 = 70021 bytes, more than
// kIdentityBodyLimit, so the client's read stops partway into the string and parsing fails.
TEST_F(ClientTest, FetchIdentityReadsTheDocument) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;  // after "client: <addr> "; empty: none
    Identity want;
  };
  const Case cases[] = {
      {"full document", 200,
       R"({"NODE_TYPE":"LDU","node_id":"P:X","label":"LDU / P:X","advertise":"x:1","public_key_pem":"PEM",)"
       R"("kid":"0123456789abcdef","fingerprint":"aa:bb","alg":"ES384","files":["a"],"started":"2024-01-01T00:00:00Z"})",
       "",
       {"LDU", "P:X", "LDU / P:X", "x:1", "PEM", "0123456789abcdef", "aa:bb", "ES384"}},
      {"no key", 200, R"( {"label":"LDU / P:Y","public_key_pem":null} )", "published no public key",
       {.label = "LDU / P:Y"}},
      {"not found", 404, "nothing here", "answered 404 Not Found", {}},
      {"not JSON", 200, "<html>", "did not return a VELK identity: ", {}},
      {"wrong type", 200, R"({"node_id":5,"public_key_pem":"PEM"})",
       "did not return a VELK identity: member \"node_id\" is number, expected string", {}},
      {"not an object", 200, "[]", "did not return a VELK identity: cannot read array into the identity object", {}},
      {"cut at 64 KiB", 200, R"({"public_key_pem":")" + std::string(70000, 'k') + R"("})",
       "did not return a VELK identity: ", {}},
  };
  // This client has an advertise address and a label, yet its GETs must carry neither header; the
  // checks after the loop confirm this.
  auto c = NewClient({.advertise = "me:1", .node_label = "CSU / P:ME"});
  for (const Case& tc : cases) {
    // Capturing tc by reference is sound because the request is served before FetchIdentityWait
    // returns.
    handler_->Answer([&tc](std::shared_ptr<https::Exchange> ex) {
      ex->Reply(https::Response{tc.status, {{"Content-Type", "application/json"}}, tc.body});
    });
    FetchOutcome out = c->FetchIdentityWait(addr_);
    if (tc.error.empty()) {
      EXPECT_FALSE(out.error) << tc.name << ": " << out.error->Text();
    } else {
      ASSERT_TRUE(out.error) << tc.name;
      EXPECT_TRUE(out.error->Text().starts_with("client: " + addr_ + " " + tc.error)) << tc.name << ": "
                                                                                      << out.error->Text();
      // Where the reason after ": " is not fixed, the check only requires some text after the
      // prefix.
      if (tc.error.ends_with(": ")) {
        EXPECT_GT(out.error->Text().size(), ("client: " + addr_ + " " + tc.error).size()) << tc.name;
      }
    }
    // On every error path, identity holds what was read. The "no key" case keeps its label; the
    // other failure cases leave it empty.
    const Identity& got = out.identity;
    EXPECT_EQ(std::tie(got.node_type, got.node_id, got.label, got.advertise, got.public_key_pem, got.kid,
                       got.fingerprint, got.alg),
              std::tie(tc.want.node_type, tc.want.node_id, tc.want.label, tc.want.advertise, tc.want.public_key_pem,
                       tc.want.kid, tc.want.fingerprint, tc.want.alg))
        << tc.name;
  }
  std::vector<https::Request> seen = handler_->Requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/identity");
  EXPECT_FALSE(HasHeader(seen[0], "X-VELK-From"));
  EXPECT_FALSE(HasHeader(seen[0], "X-VELK-Node"));
}

TEST_F(ClientTest, AddressAndTransportErrors) {
  // The CR LF in this label makes any request from this client fail to build, so the third case
  // fails even with the peer's real address.
  auto c = NewClient({.node_label = "bad\r\nX-Injected: 1"});
  struct Case {
    std::string address;
    std::string error;
  };
  const Case cases[] = {
      {"  ", "client: no peer address given"},
      {"host:port", R"(client: build request: parse "https://host:port/velk": invalid port ":port" after host)"},
      {addr_, R"(client: build request: invalid header field value for "X-VELK-Node")"},
  };
  for (const Case& tc : cases) {
    SendOutcome out = c->SendWait(tc.address, "x");
    ASSERT_TRUE(out.error) << tc.address;
    EXPECT_EQ(out.error->Text(), tc.error);
    EXPECT_EQ(out.result.status, 0);
  }
  EXPECT_TRUE(handler_->Requests().empty());
  // An empty address is refused as having no address, before any request is built.
  FetchOutcome none = c->FetchIdentityWait("");
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->Text(), "client: no peer address given");

  // Nobody listens on a port of a server that has shut down.
  std::string gone = addr_;
  (void)server_->Shutdown(1s);
  server_.reset();
  // A new client with no label is used here, because `c` would fail while building the request,
  // before it tried to connect.
  auto plain = NewClient();
  SendOutcome refused = plain->SendWait(gone, "x");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->Text(), "client: send to " + gone + ": connect " + gone + ": connection refused");
  FetchOutcome unreachable = plain->FetchIdentityWait(gone);
  ASSERT_TRUE(unreachable.error);
  EXPECT_EQ(unreachable.error->Text(), "client: fetch identity from " + gone + ": connect " + gone + ": connection refused");
}

// Close ends the held call with ErrClosed through its own `done`. SendWait afterwards fails the
// same way, and a second Close does nothing.
TEST_F(ClientTest, CloseEndsRunningCallsAndLaterOnes) {
  handler_->Answer([this](std::shared_ptr<https::Exchange> ex) { handler_->Hold(std::move(ex)); });
  auto c = NewClient();
  std::promise<SendOutcome> running;
  c->Send(addr_, "x", {}, [&running](SendOutcome out) { running.set_value(std::move(out)); });
  while (handler_->Requests().empty()) std::this_thread::sleep_for(10ms);
  c->Close();
  SendOutcome out = running.get_future().get();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->Text(), "client: send to " + addr_ + ": client closed");
  EXPECT_TRUE(base::Is(*out.error, ErrClosed));

  SendOutcome after = c->SendWait(addr_, "x");
  ASSERT_TRUE(after.error);
  EXPECT_EQ(after.error->Text(), "client: send to " + addr_ + ": client closed");
  c->Close();  // idempotent
}

TEST_F(ClientTest, BlockingCallOnAClientThreadIsRefused) {
  auto c = NewClient();
  std::promise<std::string> inner;
  // `done` runs on a client thread, where the nested SendWait fails at once rather than waiting.
  c->Send(addr_, "x", {}, [&](SendOutcome) {
    SendOutcome nested = c->SendWait(addr_, "y");
    inner.set_value(nested.error ? nested.error->Text() : "");
  });
  EXPECT_EQ(inner.get_future().get(), "client: blocking call on a client thread");
}

// A bare HTTP/1.1 peer whose every connection follows a script, one step per request: answer
// 202, or read the request and close the connection without a word. Connections beyond the
// script are closed at once.
enum class Step { kAnswer, kDrop };

// The listener serves one connection at a time on its own thread. The n-th accepted connection
// follows script_[n], and connections beyond the script get an empty one and are closed at once.
// The acceptor is non-blocking and polled every 5 ms so that Loop notices stop_; a blocking accept
// would never return to check it.
class ScriptedPeer {
 public:
  // A null tls_identity gives a plain HTTP peer. Binding to port 0 lets the system pick a free
  // port, which Address reads back.
  ScriptedPeer(const identity::Identity* tls_identity, std::vector<std::vector<Step>> script)
      : tls_(asio::ssl::context::tls_server), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        script_(std::move(script)), use_tls_(tls_identity != nullptr) {
    if (use_tls_) {
      tls_.use_certificate_chain(asio::buffer(tls_identity->tls.cert_pem));
      tls_.use_private_key(asio::buffer(tls_identity->tls.key_pem), asio::ssl::context::pem);
    }
    acceptor_.non_blocking(true);
    thread_ = std::thread([this] { Loop(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int Accepted() const { return accepted_; }
  int Requests() const { return requests_; }

 private:
  void Loop() {
    while (!stop_) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      (void)acceptor_.accept(socket, ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ec) return;
      int n = accepted_++;
      std::vector<Step> steps = n < static_cast<int>(script_.size()) ? script_[n] : std::vector<Step>{};
      // A failed handshake skips the script. Closing the TCP socket directly ends the connection
      // without a TLS close.
      if (use_tls_) {
        asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
        stream.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) Follow(stream, steps);
        (void)stream.next_layer().close(ec);
      } else {
        Follow(socket, steps);
        (void)socket.close(ec);
      }
    }
  }

  template <class Stream>
  void Follow(Stream& stream, const std::vector<Step>& steps) {
    beast::flat_buffer buffer;
    for (Step step : steps) {
      http::request<http::string_body> req;
      boost::system::error_code ec;
      http::read(stream, buffer, req, ec);
      if (ec) return;
      ++requests_;
      if (step == Step::kDrop) return;
      // An HTTP/1.1 202 with keep-alive. prepare_payload sets Content-Length, so the client can
      // read the end of the answer and reuse the connection.
      http::response<http::string_body> res{http::status::accepted, 11};
      res.set("X-VELK-Node", "RAW / P:1");
      res.body() = "ok";
      res.keep_alive(true);
      res.prepare_payload();
      http::write(stream, res, ec);
      if (ec) return;
    }
  }

  // ioc_ must be declared before acceptor_, which is built from it, because members are
  // initialized in declaration order.
  asio::io_context ioc_;
  asio::ssl::context tls_;
  tcp::acceptor acceptor_;
  const std::vector<std::vector<Step>> script_;
  const bool use_tls_;
  // These are atomic because Loop writes them while the test thread reads them.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The script runs this way: "1" is answered on connection 1, which is pooled. "2" is read there
// and dropped, then sent again on connection 2, which answers. That makes 2 connections and 3
// requests.
TEST_F(ClientTest, ReusedConnectionThatFailsIsRetriedOnceOnANewOne) {
  // The first connection answers once, then takes the second request and hangs up.
  ScriptedPeer peer(id_, {{Step::kAnswer, Step::kDrop}, {Step::kAnswer}});
  auto c = NewClient();
  SendOutcome first = c->SendWait(peer.Address(), "1");
  EXPECT_FALSE(first.error) << first.error->Text();
  SendOutcome second = c->SendWait(peer.Address(), "2");
  EXPECT_FALSE(second.error) << second.error->Text();
  EXPECT_EQ(second.result.status, 202);
  EXPECT_EQ(second.result.node, "RAW / P:1");
  EXPECT_EQ(second.result.fingerprint, id_->fingerprint);
  EXPECT_EQ(peer.Accepted(), 2);
  EXPECT_EQ(peer.Requests(), 3);
  // Follow blocks in a read while a connection stays open. So the client is destroyed first,
  // closing any connection it keeps, before the peer's destructor joins its thread.
  c.reset();
}

// In the first block, the retry of "2" on connection 2 is dropped too, and no third connection
// follows. In the second block, a failure on a new connection produces no retry at all.
TEST_F(ClientTest, RetryHappensOnceAndNeverForANewConnection) {
  {
    // The retry on a new connection fails as well: that failure is the answer.
    ScriptedPeer peer(id_, {{Step::kAnswer, Step::kDrop}, {Step::kDrop}});
    auto c = NewClient();
    EXPECT_FALSE(c->SendWait(peer.Address(), "1").error);
    SendOutcome out = c->SendWait(peer.Address(), "2");
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->Text().starts_with("client: send to " + peer.Address() + ": read answer: "))
        << out.error->Text();
    EXPECT_EQ(peer.Accepted(), 2);
    EXPECT_EQ(peer.Requests(), 3);
    c.reset();
  }
  {
    // A new connection that fails is not retried.
    ScriptedPeer peer(id_, {{Step::kDrop}});
    auto c = NewClient();
    SendOutcome out = c->SendWait(peer.Address(), "1");
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->Text().starts_with("client: send to " + peer.Address() + ": read answer: "))
        << out.error->Text();
    EXPECT_EQ(peer.Accepted(), 1);
    EXPECT_EQ(peer.Requests(), 1);
    c.reset();
  }
}

// No TLS means no certificate, so the fingerprint stays empty. Both sends share the single
// connection, whose script holds two answers.
TEST_F(ClientTest, PlainHttpPeerHasNoFingerprint) {
  ScriptedPeer peer(nullptr, {{Step::kAnswer, Step::kAnswer}});
  auto c = NewClient();
  for (int i = 0; i < 2; ++i) {
    SendOutcome out = c->SendWait("http://" + peer.Address(), "x");
    EXPECT_FALSE(out.error) << out.error->Text();
    EXPECT_EQ(out.result.status, 202);
    EXPECT_EQ(out.result.fingerprint, "");
  }
  EXPECT_EQ(peer.Accepted(), 1);
  c.reset();
}

}  // namespace
}  // namespace velk::client
