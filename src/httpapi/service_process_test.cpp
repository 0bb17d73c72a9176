// Process tests of the service: two real nodes on loopback ports talking over HTTPS.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/json_read.hpp"
#include "testsupport/node.hpp"

namespace velk::httpapi {
namespace {

using std::chrono::seconds;
using testsupport::Answer;
using testsupport::Curl;
using testsupport::Node;
using testsupport::Process;
using testsupport::Shell;
using testsupport::Str;
using testsupport::TempDir;
namespace json = boost::json;

// Both nodes start once for the whole suite and are shared by its tests, so frames, peers and
// records from one test remain visible to the next; both are deleted after the last test.
class TwoNodes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new Node(Node::Start("svc-a"));
    b_ = new Node(Node::Start("svc-b"));
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
  }
  // Node A's default ping_request example, which the tests send as a message.
  static std::string Ping() { return Curl("GET", a_->url + "/api/example/ping_request").body; }
  static std::string SendBody(const Node& to, const std::string& message) {
    // The message text is spliced in raw, so it must already be JSON.
    return "{\"peer\":\"localhost:" + std::to_string(to.port) + "\",\"message\":" + message + "}";
  }
  static inline Node* a_ = nullptr;
  static inline Node* b_ = nullptr;
};

TEST_F(TwoNodes, SendVerifyAndEvents) {
  // An event stream open on B before the frame arrives.
  std::string events;
  // curl -N prints the event stream without buffering, and --max-time ends the capture after four
  // seconds; the half-second sleep lets the stream connect before the frame is sent.
  std::thread stream([&] { events = Shell("curl -skN --max-time 4 " + b_->url + "/api/events"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // A signs and posts the frame to B. A transport status of 202 is B's acknowledgement, and the
  // top-level jwt starts like a JWT, while the short-form frame carries none.
  Answer sent = Curl("POST", a_->url + "/api/send", SendBody(*b_, Ping()));
  ASSERT_EQ(sent.status, 200) << sent.body;
  json::value s = sent.Json();
  EXPECT_EQ(Str(s, {"ok"}), "true") << sent.body;
  EXPECT_EQ(Str(s, {"transport", "status"}), "202");
  EXPECT_EQ(Str(s, {"jwt"}).substr(0, 3), "eyJ");
  EXPECT_EQ(Str(s, {"frame", "jwt"}), "<absent>") << "the short form has no jwt";

  Answer list = Curl("GET", b_->url + "/api/frames?direction=received&limit=1");
  json::value l = list.Json();
  ASSERT_EQ(l.at("frames").as_array().size(), 1u) << list.body;
  const json::value& f = l.at("frames").as_array()[0];
  // B has no key for A yet, so the frame is stored as no-key and unread.
  EXPECT_EQ(Str(f, {"verification"}), "no-key");
  EXPECT_EQ(Str(f, {"unread"}), "true");
  EXPECT_EQ(Str(f, {"record_type"}), "ping");
  std::string id = Str(f, {"id"});
  stream.join();
  EXPECT_TRUE(events.starts_with(": connected\n\n")) << events;
  // The captured stream must hold a frame.received event whose frame id is this frame's.
  EXPECT_NE(events.find("event: frame.received\ndata: {\"type\":\"frame.received\",\"frame\":{\"id\":\"" + id),
            std::string::npos)
      << events;

  // B remembers A under A's label; fetching A's key makes the frame valid.
  std::string a_label = Str(Curl("GET", a_->url + "/api/identity").Json(), {"label"});
  json::value peers = Curl("GET", b_->url + "/api/peers").Json();
  std::string name;
  for (const auto& p : peers.at("peers").as_array()) {
    if (Str(p, {"address"}) == "localhost:" + std::to_string(a_->port)) name = Str(p, {"name"});
  }
  ASSERT_EQ(name, a_label) << json::serialize(peers);
  std::string escaped;
  // Spaces and slashes are percent-encoded so the name stays one path segment; the router decodes
  // it back.
  for (char c : name) escaped += c == ' ' ? "%20" : c == '/' ? "%2F" : std::string(1, c);
  std::string updates;
  std::thread stream2([&] { updates = Shell("curl -skN --max-time 3 " + b_->url + "/api/events"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Fetching A's key re-verifies the frame: it turns valid, and the second stream must see a
  // frame.updated event.
  Answer fetched = Curl("POST", b_->url + "/api/peers/" + escaped + "/fetch-key");
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  EXPECT_EQ(Str(fetched.Json(), {"fetched"}), a_label);
  EXPECT_EQ(Str(fetched.Json(), {"peer", "has_key"}), "true");
  stream2.join();
  EXPECT_EQ(Str(Curl("GET", b_->url + "/api/frames/" + id).Json(), {"frame", "verification"}), "valid");
  EXPECT_NE(updates.find("event: frame.updated"), std::string::npos) << updates;

  // A wrong key turns it invalid.
  std::string other_key = Str(Curl("GET", b_->url + "/api/identity").Json(), {"public_key_pem"});
  // Saving A's entry with B's own public key means the stored signature no longer matches, so the
  // frame turns invalid.
  json::object save{{"name", name}, {"address", "localhost:" + std::to_string(a_->port)},
                    {"public_key_pem", other_key}, {"rename", name}};
  Answer saved = Curl("PUT", b_->url + "/api/peers", json::serialize(save));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Str(Curl("GET", b_->url + "/api/frames/" + id).Json(), {"frame", "verification"}), "invalid");

  // Verifying on demand with the right key pasted.
  std::string a_key = Str(Curl("GET", a_->url + "/api/identity").Json(), {"public_key_pem"});
  json::object body{{"public_key_pem", a_key}};
  // On-demand verification checks the pasted key and reports A's kid along with the valid verdict.
  Answer v = Curl("POST", b_->url + "/api/frames/" + id + "/verify", json::serialize(body));
  EXPECT_EQ(v.body, "{\"detail\":\"the signature matches the given key\",\"kid\":\"" +
                        Str(Curl("GET", a_->url + "/api/identity").Json(), {"kid"}) + "\",\"verification\":\"valid\"}\n");

  // Marking read.
  Answer read = Curl("POST", b_->url + "/api/frames/" + id + "/read");
  // The first mark reports changed; a repeat reports false, and marking all read leaves zero
  // unread.
  EXPECT_EQ(Str(read.Json(), {"changed"}), "true");
  EXPECT_EQ(Str(Curl("POST", b_->url + "/api/frames/" + id + "/read").Json(), {"changed"}), "false");
  Answer all = Curl("POST", b_->url + "/api/frames/read");
  EXPECT_EQ(Str(all.Json(), {"unread"}), "0");
}

TEST_F(TwoNodes, ErrorAnswers) {
  const struct {
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/api/frames/nope", "", 404, "{\"error\":\"no frame \\\"nope\\\"\"}\n"},
      {"POST", "/api/frames/nope/verify", "", 404, "{\"error\":\"no frame \\\"nope\\\"\"}\n"},
      {"POST", "/api/send", "not json", 400, ""},
      {"POST", "/api/send", "{\"message\":{}}", 400, "{\"error\":\"no peer address given\"}\n"},
      {"POST", "/api/send", "{\"peer\":\"localhost\"}", 400, "{\"error\":\"no message given\"}\n"},
      {"POST", "/api/send", "{\"peer\":\"localhost\",\"message\":[1]}", 400,
       "{\"error\":\"the message is not a JSON object\"}\n"},
      {"PUT", "/api/peers", "{\"name\":\"  \",\"address\":\"x\"}", 400, "{\"error\":\"peers: a peer needs a name\"}\n"},
      {"PUT", "/api/peers", "{\"name\":\"p\"}", 400, "{\"error\":\"peers: a peer needs a host:port address\"}\n"},
      {"DELETE", "/api/peers/nobody", "", 404, "{\"error\":\"no peer \\\"nobody\\\"\"}\n"},
      {"POST", "/api/peers/nobody/fetch-key", "", 404, "{\"error\":\"no peer \\\"nobody\\\"\"}\n"},
      {"GET", "/schema/1.3.0/nothing", "", 404, "{\"error\":\"no schema named \\\"nothing\\\"\"}\n"},
      {"GET", "/api/example/display_output_request/none", "", 404,
       "{\"error\":\"no example display_output_request[none]\"}\n"},
      {"GET", "/api/records/nothing_request", "", 404, "{\"error\":\"no schema named \\\"nothing_request\\\"\"}\n"},
      {"PUT", "/api/records/ping_request/mine", "", 400, "{\"error\":\"the record is empty\"}\n"},
      {"PUT", "/api/records/ping_request/mine", "{", 400, "{\"error\":\"records: payload is not valid JSON\"}\n"},
      {"POST", "/foo", "", 405, "Method Not Allowed\n"},
      {"GET", "/nothing", "", 404, "404 page not found\n"},
  };
  // The exact body is checked only when the case gives one; the "not json" body depends on the
  // decoder's message, so only its prefix is checked below.
  for (const auto& c : cases) {
    Answer a = Curl(c.method, b_->url + c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path;
    }
  }
  Answer bad = Curl("POST", b_->url + "/api/send", "not json");
  EXPECT_TRUE(bad.body.starts_with("{\"error\":\"could not read the request: ")) << bad.body;
  // This Origin differs from B's own https origin, so the POST under /api/ is refused.
  Answer cross = Curl("POST", b_->url + "/api/frames/read", "", "-H 'Origin: https://evil.example'");
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, "{\"error\":\"cross-origin request refused\"}\n");
}

TEST_F(TwoNodes, DocumentsByteForByte) {
  json::value id = Curl("GET", a_->url + "/api/identity").Json();
  // Fifteen members: six constant ones before frames, seven between frames and unread, and the two
  // counts.
  EXPECT_EQ(id.as_object().size(), 15u);
  EXPECT_EQ(Str(id, {"alg"}), "ES384");
  EXPECT_EQ(Str(id, {"label"}), Str(id, {"node_type"}) + " / " + Str(id, {"node_id"}));
  EXPECT_TRUE(Str(id, {"kid"}).starts_with(Str(id, {"short_kid"})));

  std::string src = VELK_SOURCE_DIR;
  // Schemas are served byte for byte from the source tree, with or without the .json suffix.
  EXPECT_EQ(Curl("GET", a_->url + "/schema/1.3.0/ping_request.json").body,
            *base::ReadFile(src + "/schema/1.3.0/ping_request.json"));
  EXPECT_EQ(Curl("GET", a_->url + "/schema/1.3.0/ping_request").body,
            *base::ReadFile(src + "/schema/1.3.0/ping_request.json"));
  EXPECT_EQ(Curl("GET", a_->url + "/api/example/display_output_request/example_meter").body,
            *base::ReadFile(src + "/input/display_output_request[example_meter].txt"));
  // Without a variant the default applies, and it yields the same text as the "example" variant.
  EXPECT_EQ(Curl("GET", a_->url + "/api/example/ping_request").body,
            Curl("GET", a_->url + "/api/example/ping_request/example").body);
  json::value cat = Curl("GET", a_->url + "/api/catalog").Json();
  EXPECT_EQ(cat.at("endpoints").as_array().size(), 28u);
  EXPECT_EQ(Str(cat.at("references").as_array()[0], {"title"}), "velk all schema");

  // Records: save, list, read back exactly, delete twice.
  std::string rec = "{ \"velk\": null,\n  \"x\": 1 }";
  // "my%20ping" saves under the name "my ping"; reading it back returns the saved text exactly,
  // spacing included, plus a trailing newline.
  Answer saved = Curl("PUT", a_->url + "/api/records/ping_request/my%20ping", rec);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Str(saved.Json(), {"record", "name"}), "my ping");
  EXPECT_EQ(Curl("GET", a_->url + "/api/records/ping_request/my%20ping").body, rec + "\n");
  json::value list = Curl("GET", a_->url + "/api/records/ping_request").Json();
  EXPECT_EQ(list.at("records").as_array().size(), 2u) << "the shipped example and the new record";
  EXPECT_EQ(Curl("DELETE", a_->url + "/api/records/ping_request/my%20ping").body, "{\"removed\":true}\n");
  // A second delete finds nothing, so it answers 404 with the records store's error.
  Answer again = Curl("DELETE", a_->url + "/api/records/ping_request/my%20ping");
  EXPECT_EQ(again.status, 404);
  EXPECT_NE(again.body.find("records: no record"), std::string::npos);

  Answer index = Curl("GET", a_->url + "/index.html");
  EXPECT_EQ(index.status, 301);
}

// Sends three frames from a node over a kept directory to a peer whose auto-reply is off, so no
// replies are logged. It then stops the sender with SIGTERM and expects exit 0, and a fresh node
// on the same directory must report three replayed frames.
TEST(Service, ReplaysTheLogAtStart) {
  TempDir dir("replay");
  {
    Node first = Node::Start("replay-a", {}, &dir);
    Node other = Node::Start("replay-b", {"-auto-reply=false"});
    std::string ping = Curl("GET", first.url + "/api/example/ping_request").body;
    for (int i = 0; i < 3; ++i) {
      Curl("POST", first.url + "/api/send", "{\"peer\":\"localhost:" + std::to_string(other.port) + "\",\"message\":" + ping + "}");
    }
    first.proc->Signal(SIGTERM);
    EXPECT_EQ(first.proc->Wait(seconds(10)), 0);
  }
  Node again = Node::Start("replay-a", {}, &dir);
  EXPECT_NE(again.proc->Stderr().find("  frames      3 replayed from velk-frames.jsonl\n"), std::string::npos)
      << again.proc->Stderr();
}

}  // namespace
}  // namespace velk::httpapi
