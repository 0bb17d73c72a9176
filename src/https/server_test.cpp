/*
 * Exercises the HTTPS server end to end with the curl, openssl and bash command-line tools. The
 * suite makes one self-signed P-384 certificate in a per-process temp directory. Each test starts
 * a fresh server on a free port with a 500 ms header timeout, and TestHandler chooses its
 * behaviour from the request path. Shell runs the client commands and tests compare their captured
 * output. TearDown shuts the server down before releasing the handler's streams.
 */
#include "https/server.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.hpp"

namespace velk::https {
namespace {

namespace fs = std::filesystem;

// Runs a shell command and returns its standard output.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  // Output is collected until EOF, so the call blocks until the command exits; an empty string
  // comes back both when popen fails and when there is no output.
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Behaviour by path: /stream keeps an event stream open with 100 ms heartbeats, /later answers
// from a detached thread, /drop never answers, and every other path echoes method, target, body
// and peer with status 201.
class TestHandler : public Handler {
 public:
  // Only /small keeps just 4 body bytes, so a 9-byte body "123456789" comes back as "1234" with
  // the truncated marker; every other path allows 1 MiB.
  size_t BodyLimit(const Request& head) const override { return head.path == "/small" ? 4 : 1 << 20; }
  void Serve(std::shared_ptr<Exchange> ex) override {
    const Request& r = ex->request();
    if (r.path == "/stream") {
      auto s = ex->StartStream(200, {{"Content-Type", "text/event-stream"}});
      s->Write(": connected\n\n");
      s->SetHeartbeat(std::chrono::milliseconds(100), ": beat\n\n");
      // The counter is atomic because OnEnd runs on a server thread while the test thread reads
      // it.
      s->OnEnd([this] { ended_streams++; });
      // Holding the shared pointer keeps the stream after Serve returns; the shutdown test polls
      // this vector to learn that the stream has started.
      streams.push_back(s);
      return;
    }
    if (r.path == "/later") {
      // Answered from another thread after a while.
      std::thread([ex] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The exchange is captured by value, which keeps it alive past Serve's return so the reply
        // can come 300 ms later.
        ex->Reply(Response{200, {}, "late\n"});
      }).detach();
      return;
    }
    if (r.path == "/drop") return;  // answered 500 by the server
    // The loopback address is replaced by a fixed word so the expected text does not depend on the
    // client's ephemeral port.
    std::string body = r.method + " " + r.target + " body=" + r.body + (r.body_truncated ? " truncated" : "") +
                       " from=" + (r.remote_addr.starts_with("127.0.0.1:") ? "loopback" : r.remote_addr) + "\n";
    ex->Reply(Response{201, {{"X-Test", "yes"}}, body});
  }
  std::vector<std::shared_ptr<Stream>> streams;
  std::atomic<int> ended_streams{0};
};

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps concurrent runs of the suite from sharing key files.
    dir_ = fs::temp_directory_path() / ("velk-https-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // -nodes writes the key without a passphrase; stderr is discarded, so only the exit status
    // decides the assertion.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -days 1 "
                      "-subj /CN=localhost -keyout " + (dir_ / "key.pem").string() + " -out " +
                      (dir_ / "cert.pem").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    handler_ = std::make_shared<TestHandler>();
    Options o;
    o.cert_pem = *base::ReadFile(dir_ / "cert.pem");
    o.key_pem = *base::ReadFile(dir_ / "key.pem");
    // Cut from 10 s so SlowHeaderIsCutAtTheTimeout finishes in well under a second.
    o.read_header_timeout = std::chrono::milliseconds(500);
    auto s = Server::Listen(o, handler_);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    server_->Start(nullptr);
    base_ = "https://127.0.0.1:" + std::to_string(server_->Port());
  }
  void TearDown() override {
    if (server_) (void)server_->Shutdown(std::chrono::seconds(2));
    // The handler keeps the streams it started; a stream keeps its connection and, through it,
    // the server's shared state, which holds the handler: let go to end that cycle.
    handler_->streams.clear();
  }

  // -k accepts the self-signed certificate, -s hides progress, and stderr is merged so curl's
  // errors show up in failure messages.
  std::string Curl(const std::string& args) { return Shell("curl -sk --max-time 5 " + args + " 2>&1"); }

  static inline fs::path dir_;
  std::shared_ptr<TestHandler> handler_;
  std::unique_ptr<Server> server_;
  std::string base_;
};

TEST_F(ServerTest, AnswersOverTls12AndKeepsAlive) {
  // Two URLs in one curl call let it reuse the kept-alive connection for the second request; -i
  // puts the status line and headers into the output.
  std::string out = Curl("-i " + base_ + "/a?x=1 " + base_ + "/b");
  EXPECT_NE(out.find("HTTP/1.1 201 Created"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Test: yes"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /a?x=1 body= from=loopback"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /b body= from=loopback"), std::string::npos) << out;
  // Old protocol versions are refused.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' --tlsv1.1 --tls-max 1.1 " + base_ + "/"), "000");
}

TEST_F(ServerTest, HeadHasNoBodyAndBodiesAreCapped) {
  std::string head = Curl("-I " + base_ + "/h");
  // 28 is the length of the body a GET would get: "HEAD /h body= from=loopback\n" is 28 bytes, so
  // the length is announced while the body must not appear.
  EXPECT_NE(head.find("Content-Length: 28"), std::string::npos) << head;
  EXPECT_EQ(head.find("HEAD /h"), std::string::npos) << head;
  EXPECT_NE(Curl("-d 123456789 " + base_ + "/small").find("POST /small body=1234 truncated"), std::string::npos);
  EXPECT_NE(Curl("-d 1234 " + base_ + "/small").find("body=1234 from"), std::string::npos);
}

TEST_F(ServerTest, LateAndDroppedAnswers) {
  EXPECT_EQ(Curl(base_ + "/later"), "late\n");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + base_ + "/drop"), "500");
}

TEST_F(ServerTest, StreamsChunksAndHeartbeats) {
  // -N turns off curl's buffering and --max-time 1 stops after a second, long enough for the first
  // 100 ms heartbeat to follow the initial comment.
  std::string out = Curl("-N --max-time 1 " + base_ + "/stream");
  EXPECT_TRUE(out.starts_with(": connected\n\n: beat\n\n")) << out;
}

TEST_F(ServerTest, SlowHeaderIsCutAtTheTimeout) {
  // A client that connects and never sends anything is disconnected after the header timeout
  // (500 ms here), long before it would give up itself.
  auto start = std::chrono::steady_clock::now();
  // bash opens a raw TCP connection on descriptor 3 and cat waits on it, so the command ends only
  // when the server closes the socket or timeout kills it after 5 s; "done" is printed either way,
  // so the elapsed time is the real check.
  std::string out = Shell("timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(server_->Port()) +
                          "; cat <&3' >/dev/null 2>&1; echo done");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(out, "done\n");
  EXPECT_LT(took, std::chrono::milliseconds(2900)) << "the server must close before the client gives up";
}

TEST_F(ServerTest, ShutdownEndsOpenStreams) {
  std::thread client([&] { Curl("-N --max-time 10 " + base_ + "/stream"); });
  // Waits up to 100 × 20 ms for the handler to register the stream.
  for (int i = 0; i < 100 && handler_->streams.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(handler_->streams.size(), 1u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(5)));
  // Shutdown has to end the open stream rather than wait out the 5 s grace.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // With server_ reset, TearDown skips Shutdown; the client thread ends once its stream is closed.
  server_.reset();
  client.join();
  EXPECT_EQ(handler_->ended_streams, 1);
}

TEST(ServerListen, BadCertificateIsRefused) {
  auto h = std::make_shared<TestHandler>();
  Options o;
  // Only the certificate text is set; the check is that the failure carries the TLS prefix that
  // Listen promises.
  o.cert_pem = "not a certificate";
  auto bad = Server::Listen(o, h);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("https: tls: ")) << bad.error().Text();
}

}  // namespace
}  // namespace velk::https
