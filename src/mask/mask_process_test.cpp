// Process tests of the device: node A sends through its browser API, node B is the display unit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "testsupport/node.hpp"

namespace velk::mask {
namespace {

using std::chrono::seconds;
using testsupport::Answer;
using testsupport::Curl;
using testsupport::Node;
using testsupport::Send;
using testsupport::Str;
using testsupport::TempDir;
namespace json = boost::json;

// Fetches a catalog example payload through the node's HTTP API, by name and variant.
std::string Example(const Node& n, const std::string& name, const std::string& variant = "example") {
  return Curl("GET", n.url + "/api/example/" + name + "/" + variant).body;
}

// B's mask state, shaped like the MarshalState document.
json::value State(const Node& n) { return Curl("GET", n.url + "/api/mask/state").Json(); }

// Waits until `pred` holds for a fresh value of `get`, at most 15 s.
template <class Get, class Pred>
auto WaitFor(Get get, Pred pred) {
  // Polls every 100 ms up to 150 times, which is about 15 s. The last value is returned even if
  // pred never held, so callers assert on it themselves.
  auto v = get();
  for (int i = 0; i < 150 && !pred(v); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    v = get();
  }
  return v;
}

// The received responses on A, newest first.
json::array Responses(const Node& a) {
  json::value l = Curl("GET", a.url + "/api/frames?direction=received").Json();
  // An error body that is not an object counts as no responses yet, so WaitFor keeps polling.
  return l.is_object() ? l.at("frames").as_array() : json::array();
}

// The payload of A's newest received response once there are `count` of them.
json::value NewestResponse(const Node& a, size_t count) {
  auto list = WaitFor([&] { return Responses(a); }, [&](const json::array& r) { return r.size() >= count; });
  // Timing out gives a null value, and the caller's expectations then report the failure.
  if (list.size() < count) return {};
  // The list is newest first; the payload is read from the full frame fetched by its id.
  return Curl("GET", a.url + "/api/frames/" + Str(list[0], {"id"})).Json().at("frame").at("payload");
}

// Like the library tests' Edit, but returns a JSON value, so the cases can hold messages and
// serialize them when sent.
json::value Edit(const std::string& text, const std::function<void(json::object&)>& fn) {
  json::value v = json::parse(text);
  fn(v.as_object());
  return v;
}

// A sends B the three masks, then the three value sets. Each Send reports ok on A's side.
TEST(Device, AcceptsTheThreeMasksAndTheirValues) {
  Node a = Node::Start("dev-a");
  Node b = Node::Start("dev-b");
  for (const char* v : {"example", "example_chargepoint", "example_meter"}) {
    EXPECT_EQ(Str(Send(a, b, Example(a, "mask_output_request", v)).Json(), {"ok"}), "true") << v;
  }
  for (const char* v : {"example", "example_chargepoint", "example_meter"}) {
    EXPECT_EQ(Str(Send(a, b, Example(a, "display_output_request", v)).Json(), {"ok"}), "true") << v;
  }
  // Every answer reaches A, carries 000000 and pairs with A's request.
  auto list = WaitFor([&] { return Responses(a); }, [](const json::array& r) {
    if (r.size() < 6) return false;
    for (const auto& f : r) {
      // Str yields "<absent>" for a missing member, so this waits until every response is paired
      // with a request.
      if (Str(f, {"in_reply_to"}) == "<absent>") return false;
    }
    return true;
  });
  ASSERT_EQ(list.size(), 6u);
  for (const auto& f : list) {
    EXPECT_NE(Str(f, {"in_reply_to"}), "<absent>") << json::serialize(f);
    json::value p = Curl("GET", a.url + "/api/frames/" + Str(f, {"id"})).Json().at("frame").at("payload");
    EXPECT_EQ(Str(p, {"head", "error_code"}), "000000") << json::serialize(p);
  }

  json::value s = State(b);
  ASSERT_EQ(s.at("masks").as_array().size(), 3u) << json::serialize(s);
  for (const auto& m : s.at("masks").as_array()) EXPECT_EQ(Str(m, {"has_values"}), "true");
  // The meter mask, whose request was the last mask_output accepted.
  EXPECT_EQ(Str(s, {"active"}), "I:1200") << "the mask of the last accepted request";
  for (const auto& o : s.at("outcomes").as_array()) EXPECT_EQ(Str(o, {"code"}), "000000");

  // The chargepoint mask carries its one samesign warning.
  Answer active = Curl("POST", b.url + "/api/mask/active", R"({"mask_id":"I:1100"})");
  EXPECT_EQ(active.body, "{\"active\":\"I:1100\"}\n");
  json::value cur = State(b).at("current");
  ASSERT_EQ(cur.at("issues").as_array().size(), 1u) << json::serialize(cur);
  EXPECT_EQ(Str(cur, {"issues", "0", "field_id"}), "I:1125");
  EXPECT_EQ(Str(cur, {"issues", "0", "kind"}), "warn");
  EXPECT_NE(Str(cur, {"issues", "0", "text"}).find("I:1122"), std::string::npos);

  // Restarting B restores the library, the values and the active mask.
  std::string before = json::serialize(State(b).at("masks"));
  // SIGTERM must end B with status 0. It is then restarted on the same directory, so the frame log
  // is replayed.
  b.proc->Signal(SIGTERM);
  ASSERT_EQ(b.proc->Wait(seconds(10)), 0);
  TempDir* dir = b.dir.get();
  Node again = Node::Start("dev-b", {}, dir);
  // The start-up banner reports the rebuilt library size.
  EXPECT_NE(again.proc->Stderr().find("  masks       3 in the library\n"), std::string::npos) << again.proc->Stderr();
  json::value restored = State(again);
  EXPECT_EQ(json::serialize(restored.at("masks")), before);
  EXPECT_EQ(Str(restored, {"active"}), "I:1200") << "the browser's choice is not logged; the last accepted request is";
  EXPECT_EQ(restored.at("outcomes").as_array().size(), 6u);
}

TEST(Device, RejectsWithTheRightCodes) {
  Node a = Node::Start("rej-a");
  Node b = Node::Start("rej-b");
  std::string mask = Example(a, "mask_output_request");
  const struct {
    const char* name;
    json::value message;
    std::string code;
    std::string parsed_key;
  } cases[] = {
      {"field outside the grid",
       Edit(mask, [](json::object& m) {
         // Char 60 lies beyond the example mask's 40-char width.
         m["record"].as_object()["mask"].as_object()["mask_fields"].as_array()[3].as_object()["field_position_text_char"] = 60;
       }),
       "864FFF", "record/mask/mask_fields/3"},
      {"head lacking a member", Edit(mask, [](json::object& m) { m["head"].as_object().erase("record_udt"); }), "213FFF",
       ""},
      {"unknown record type",
       Edit(Example(a, "charge_event_request"), [](json::object&) {}), "211FFF", ""},
      {"values for an unknown mask",
       Edit(Example(a, "display_output_request"),
            [](json::object& m) { m["record"].as_object()["display"].as_object()["mask_id"] = "I:9999"; }),
       "840FFF", ""},
  };
  // Each case adds one response on A, so count tells NewestResponse which response to wait for.
  size_t count = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(Str(Send(a, b, json::serialize(c.message)).Json(), {"ok"}), "true") << c.name;
    json::value p = NewestResponse(a, ++count);
    EXPECT_EQ(Str(p, {"head", "error_code"}), c.code) << c.name << ": " << json::serialize(p);
    EXPECT_NE(Str(p, {"head", "error_text"}), "<absent>") << c.name;
    // For field errors the response's parsed map holds the code under the field's JSON path.
    if (!c.parsed_key.empty()) {
      EXPECT_EQ(Str(p, {"parsed", c.parsed_key}), c.code) << c.name << ": " << json::serialize(p.at("parsed"));
    }
  }
  EXPECT_EQ(State(b).at("masks").as_array().size(), 0u) << "nothing was accepted";

  // A body that is no JWS: 400, an outcome, no reply. A response: never answered.
  auto sent_by_b = [&] { return Curl("GET", b.url + "/api/frames?direction=sent").Json().at("frames").as_array().size(); };
  size_t sent = sent_by_b();
  // A body that is no JWS is refused with 400 over HTTP, but B still logs an outcome for it.
  EXPECT_EQ(Curl("POST", b.url + "/velk", "not a token").status, 400);
  ASSERT_EQ(Str(Send(a, b, Example(a, "ping_response")).Json(), {"ok"}), "true");
  // Four rejected cases, the refused body and the response make six outcomes, newest first.
  auto outcomes = WaitFor([&] { return State(b).at("outcomes").as_array(); },
                          [](const json::array& o) { return o.size() >= 6; });
  ASSERT_GE(outcomes.size(), 6u);
  EXPECT_EQ(Str(outcomes[0], {"record_direction"}), "response");
  EXPECT_NE(Str(outcomes[0], {"no_reply"}), "<absent>");
  EXPECT_NE(Str(outcomes[1], {"no_reply"}), "<absent>") << json::serialize(outcomes[1]);
  // Gives any stray reply time to appear before the sent count is compared.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(sent_by_b(), sent);
}

// Each node disables one setting by flag, and its start-up banner echoes the resulting pair.
TEST(Device, SwitchesOffOnTheCommandLine) {
  Node a = Node::Start("sw-a");
  Node relaxed = Node::Start("sw-relaxed", {"-strict-layout=false"});
  Node quiet = Node::Start("sw-quiet", {"-auto-reply=false"});
  EXPECT_NE(relaxed.proc->Stderr().find("  auto-reply  on, strict checks off\n"), std::string::npos);
  EXPECT_NE(quiet.proc->Stderr().find("  auto-reply  off, strict checks on\n"), std::string::npos);

  json::value outside = Edit(Example(a, "mask_output_request"), [](json::object& m) {
    m["record"].as_object()["mask"].as_object()["mask_fields"].as_array()[3].as_object()["field_position_text_char"] = 60;
  });
  // With strict checks off, the mask that was rejected before is answered 000000 and stored.
  ASSERT_EQ(Str(Send(a, relaxed, json::serialize(outside)).Json(), {"ok"}), "true");
  json::value p = NewestResponse(a, 1);
  EXPECT_EQ(Str(p, {"head", "error_code"}), "000000") << json::serialize(p);
  EXPECT_EQ(State(relaxed).at("masks").as_array().size(), 1u);

  // With auto-reply off, the ping gets an outcome naming the Inbox, and nothing is sent.
  ASSERT_EQ(Str(Send(a, quiet, Example(a, "ping_request")).Json(), {"ok"}), "true");
  auto outcomes = WaitFor([&] { return State(quiet).at("outcomes").as_array(); },
                          [](const json::array& o) { return !o.empty(); });
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(Str(outcomes[0], {"no_reply"}), "auto-reply is off: answer it from the Inbox");
  EXPECT_EQ(Curl("GET", quiet.url + "/api/frames?direction=sent").Json().at("frames").as_array().size(), 0u);
}

TEST(Device, StopsCleanlyWhileAReplyIsStillUnderWay) {
  // A peer that takes connections and never answers: the device's reply hangs in its TLS
  // handshake when the device is told to stop.
  int hole = ::socket(AF_INET, SOCK_STREAM, 0);
  // Bound to port 0 on loopback, so the kernel picks a free port, which getsockname then reads
  // back. Connections queue on the backlog, but nothing ever accepts or answers them.
  ASSERT_GE(hole, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(hole, 16), 0);
  ASSERT_EQ(::getsockname(hole, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  // A advertises the silent address, so B's auto-reply to A goes there and hangs.
  Node a = Node::Start("stop-a", {"-advertise", silent});
  Node b = Node::Start("stop-b");
  ASSERT_EQ(Str(Send(a, b, Example(a, "ping_request")).Json(), {"ok"}), "true");
  auto outcomes = WaitFor([&] { return State(b).at("outcomes").as_array(); },
                          [](const json::array& o) { return !o.empty(); });
  ASSERT_EQ(outcomes.size(), 1u);
  // Gives B's reply time to be under way before the stop signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the reply is on its way

  b.proc->Signal(SIGTERM);
  // B must still exit 0 within 8 s. Its log shows the delivery ended by the closing client.
  EXPECT_EQ(b.proc->Wait(std::chrono::seconds(8)), 0) << b.proc->Stderr();
  // The delivery ended with the client, while the service that logs it was still there.
  EXPECT_NE(b.proc->Stderr().find("auto-reply to " + silent + ": client: send to " + silent + ": client closed"),
            std::string::npos)
      << b.proc->Stderr();
  ::close(hole);
}

TEST(Device, RoutesAndWebOverlay) {
  Node b = Node::Start("routes");
  // Only the response headers are fetched, to check that the state is never cached.
  std::string headers = testsupport::Shell("curl -sk -D - -o /dev/null " + b.url + "/api/mask/state");
  EXPECT_NE(headers.find("Cache-Control: no-store"), std::string::npos) << headers;
  // A missing body is a 400 with a JSON error. An unknown mask id is a 404 with the quoted id.
  Answer empty = Curl("POST", b.url + "/api/mask/active");
  EXPECT_EQ(empty.status, 400);
  EXPECT_TRUE(empty.body.starts_with("{\"error\":\"could not read the request: ")) << empty.body;
  Answer unknown = Curl("POST", b.url + "/api/mask/active", R"({"mask_id":"I:1"})");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"no mask \\\"I:1\\\" in the library\"}\n");
  // An empty settings object changes nothing and returns the current pair. A partial object
  // changes only its member.
  EXPECT_EQ(Curl("PUT", b.url + "/api/mask/settings", "{}").body, "{\"auto_reply\":true,\"strict\":true}\n");
  EXPECT_EQ(Curl("PUT", b.url + "/api/mask/settings", R"({"strict":false})").body,
            "{\"auto_reply\":true,\"strict\":false}\n");
  // The index page carries the mask overlay's stylesheet and module script just before the head
  // closes, while the base app script is still served.
  std::string index = Curl("GET", b.url + "/").body;
  EXPECT_NE(index.find("    <link rel=\"stylesheet\" href=\"/mask.css\" />\n"
                       "    <script type=\"module\" src=\"/js/mask-app.js\"></script>\n  </head>"),
            std::string::npos)
      << index;
  EXPECT_EQ(Curl("GET", b.url + "/js/app.js").status, 200);
}

}  // namespace
}  // namespace velk::mask
