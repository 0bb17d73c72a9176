/*
 * Unit tests for the mask library: building it from a schema catalog, answering received frames
 * with Respond, recording deliveries with Replied, switching the active mask and settings, and
 * reading everything back through the MarshalState document. Helpers derive requests from the
 * catalog's examples by editing them, build libraries with or without a frame store, and count the
 * store's events. The Replay tests write a frame log with LogWriter, close it, reopen it as a
 * store and build a library over it. A library built over a store rebuilds its masks, values,
 * active mask and outcomes from the received requests and the answers logged for them, before any
 * test call.
 */
#include "mask/library.hpp"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/embedded.hpp"
#include "base/format.hpp"
#include "mask/testing.hpp"

namespace velk::mask {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::Edit;
using testing::Example;
using testing::Received;

const char kTinyMask[] = R"({"mask_sign":"MASK.TINY","mask_id":"I:1","mask_subject_id":null,
  "mask_specs":{"TEXT.CHARS":10,"TEXT.LINES":2},
  "mask_fields":[
    {"field_sign":"LABEL.A","field_type":"OUTPUT.LABEL","field_id":"I:2","field_position_text_line":1,
     "field_position_text_char":1,"field_text_length":5,"field_nohide":false,"field_mandatory":false},
    {"field_sign":"VALUE.A","field_type":"OUTPUT.TEXT","field_id":"I:3","field_position_text_line":1,
     "field_position_text_char":4,"field_text_length":3,"field_nohide":false,"field_mandatory":false}]})";

// A mask_output request for a two-field mask whose second field overlaps the first.
std::string TinyMask(std::string id = "I:1", std::string sign = "MASK.TINY") {
  // Starts from the catalog's mask_output example and swaps in the tiny mask, overriding id and
  // sign so tests can build distinct masks or send the same id again.
  return Edit(Example("mask_output_request"), [&](json::object& m) {
    // Parsed on every call, so each request gets its own object and the constant is never touched.
    json::object mask = json::parse(kTinyMask).as_object();
    mask["mask_id"] = id;
    mask["mask_sign"] = sign;
    m["record"].as_object()["mask"] = mask;
  });
}

// A mask_output request whose last field lies outside the grid (864FFF under strict checks).
std::string OutsideMask() {
  return Edit(Example("mask_output_request"),
              [](json::object& m) { testing::MaskFields(m)[16].as_object()["field_position_text_line"] = 18; });
}

// Values for the tiny mask.
std::string TinyValues(std::string id = "I:1") {
  // Values are keyed by field_id, and VALUE.A is listed first on purpose: the state lists value
  // keys ascending, so I:2 comes before I:3.
  return Edit(Example("display_output_request"), [&](json::object& m) {
    m["record"].as_object()["display"] = json::parse(R"({"display_sign":"DISPLAY.TINY","display_mask_sign":"MASK.TINY",
      "display_mask_id":"I:1","display_subject_id":null,"display_regions":["de-DE","en-GB"],
      "display_fields":[{"field_sign":"VALUE.A","field_type":"OUTPUT.TEXT","field_id":"I:3","field_value":["x"]},
                        {"field_sign":"LABEL.A","field_type":"OUTPUT.LABEL","field_id":"I:2","field_value":["a","b"]}]})");
    // Points the values at the mask with this id, so each test or thread can feed the mask it
    // created.
    m["record"].as_object()["display"].as_object()["display_mask_id"] = id;
  });
}

// A null store means no log replay and no events. On failure the error text goes into a failed
// expectation and nullptr is returned.
std::shared_ptr<Library> NewLibrary(Settings settings = {}, frames::Store* store = nullptr) {
  auto lib = New(testing::Cat(), store, "LDU", "P:LDU-IWS-0017", settings);
  EXPECT_TRUE(lib) << lib.error().Text();
  return lib ? *lib : nullptr;
}

// Parsed so tests can query single members instead of comparing the whole serialized document.
json::value State(const Library& lib) {
  auto s = lib.MarshalState();
  EXPECT_TRUE(s);
  return json::parse(*s);
}

// The pid and an atomic counter make each directory unique across test processes and within one
// process. Leftovers from an earlier run are removed before creation.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("mask_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  // The frame store's log file inside the directory, removed along with it by the destructor.
  std::string Log() const { return (path_ / "velk-frames.jsonl").string(); }

 private:
  // Inline static, so every TempDir in the process shares one counter without a separate
  // definition.
  static inline std::atomic<int> counter_{0};
  fs::path path_;
};

// tail bounds how many of the newest log entries the store reads back;
// ValuesWhoseMaskLeftTheWindow passes 2 to cut the mask out of the window.
std::unique_ptr<frames::Store> OpenStore(const std::string& path, int tail = 500) {
  auto store = frames::Store::Open(path, tail);
  EXPECT_TRUE(store) << store.error().Text();
  return store ? std::move(*store) : nullptr;
}

// Drains the pending events, expecting each to be "mask.updated" with an empty frame, and returns
// how many there were. Because they are drained, the next call counts only later events, which the
// counts in SetActiveAndSettingsAnnounceChanges rely on.
int CountMaskEvents(frames::Subscription& sub) {
  int n = 0;
  for (const auto& e : sub.Drain()) {
    EXPECT_EQ(e.type, "mask.updated");
    EXPECT_EQ(frames::ToJson(e.frame), frames::ToJson(frames::Meta{})) << "the event's frame is empty";
    if (e.type == "mask.updated") ++n;
  }
  return n;
}

// Defaults are auto_reply and strict both on, no active mask ("") and a null current.
// SupportedTypesText lists the types in their fixed order.
TEST(Library, FreshState) {
  auto lib = NewLibrary();
  EXPECT_EQ(*lib->MarshalState(),
            R"({"settings":{"auto_reply":true,"strict":true},"active":"","masks":[],"current":null,"outcomes":[]})");
  EXPECT_EQ(lib->Count(), 0u);
  EXPECT_EQ(SupportedTypesText(), "mask_output, display_output, ping");
}

// The schema's $id is kSchemaBase followed by the file name, here ping_request.json.
TEST(Library, SchemaIdentifierBaseIsTheCatalogs) {
  auto doc = testing::Cat().Schema("ping_request");
  ASSERT_TRUE(doc);
  EXPECT_EQ(json::parse(*doc).at("$id").as_string(), std::string(kSchemaBase) + "ping_request.json");
}

// Catalog::Load accepts each partial tree, and New then fails. The second case lacks
// display_output and also has a broken ping schema. Only the display_output error is reported,
// because the types are checked in the order mask_output, display_output, ping.
TEST(Library, NewFailsForMissingOrBrokenSchemas) {
  const auto& protocol = embedded::Protocol();
  auto real = [&](std::string_view path) { return *protocol.ReadFile(path); };
  const std::string mask_req = "schema/1.3.0/mask_output_request.json";
  const std::string display_req = "schema/1.3.0/display_output_request.json";
  const std::string ping_req = "schema/1.3.0/ping_request.json";
  const struct {
    const char* name;
    std::vector<base::FileEntry> files;
    std::string error;
  } cases[] = {
      {"no mask_output schema",
       {{display_req, real(display_req)}, {ping_req, real(ping_req)}, {"input/NOTES.md", "x"}},
       "mask: no mask_output_request schema embedded"},
      {"no display_output schema, and ping broken too: the first type in order fails",
       {{mask_req, real(mask_req)}, {ping_req, "[]"}, {"input/NOTES.md", "x"}},
       "mask: no display_output_request schema embedded"},
      {"a broken ping schema",
       {{mask_req, real(mask_req)}, {display_req, real(display_req)}, {ping_req, "[]"}, {"input/NOTES.md", "x"}},
       "mask: ping_request: schema: not a JSON object"},
  };
  for (const auto& c : cases) {
    base::FileTree tree(c.files);
    auto cat = catalog::Catalog::Load(tree);
    ASSERT_TRUE(cat) << c.name << ": " << cat.error().Text();
    // New reports the first failing type's error text.
    auto lib = New(*cat, nullptr, "LDU", "P:1", {});
    ASSERT_FALSE(lib) << c.name;
    EXPECT_EQ(lib.error().Text(), c.error) << c.name;
  }
}

// Only the schemas are copied, and the two response examples are unparsable ("[not json") or not
// an object ("[1]"). Respond still answers, with an empty record, instead of failing.
TEST(Library, MissingResponseExampleGivesAnEmptyRecord) {
  const auto& protocol = embedded::Protocol();
  std::vector<base::FileEntry> files;
  for (std::string_view path : protocol.Files()) {
    if (path.starts_with("schema/")) files.push_back({path, *protocol.ReadFile(path)});
  }
  files.push_back({"input/ping_response[example].txt", "[not json"});
  files.push_back({"input/mask_output_response[example].txt", "[1]"});
  base::FileTree tree(files);
  auto cat = catalog::Catalog::Load(tree);
  ASSERT_TRUE(cat) << cat.error().Text();
  auto lib = New(*cat, nullptr, "LDU", "P:1", {});
  ASSERT_TRUE(lib) << lib.error().Text();
  for (const std::string& payload : {Example("ping_request"), Example("mask_output_request")}) {
    auto reply = (*lib)->Respond(Received(payload));
    ASSERT_TRUE(reply);
    EXPECT_EQ(base::ToJson(json::parse(*reply).at("record")), "{}");
  }
}

// With strict off the tiny mask is accepted with its one bad issue. The summary counts bad and
// warn issues, current repeats them per field, and the outcome keeps the relaxation in details.
// Its reply stays pending until Replied is called.
TEST(Library, StateDocument) {
  auto lib = NewLibrary({.auto_reply = true, .strict = false});
  frames::Frame mask = Received(TinyMask(), "f-1");
  auto reply = lib->Respond(mask);
  ASSERT_TRUE(reply);
  const std::string ts = "2026-08-27T15:30:07.25+02:00";
  // The state embeds the mask as it was received, in compact form, so the expectation compacts the
  // constant the same way.
  const std::string raw = base::CompactJson(kTinyMask);
  EXPECT_EQ(*lib->MarshalState(),
            R"({"settings":{"auto_reply":true,"strict":false},"active":"I:1","masks":[{"mask_id":"I:1",)"
            R"("mask_sign":"MASK.TINY","from":"f-1","chars":10,"lines":2,"fields":2,"bad":1,"warn":0,)"
            R"("has_values":false,"updated":")" + ts + R"("}],"current":{"mask_id":"I:1","mask_sign":"MASK.TINY",)"
            R"("from":"f-1","chars":10,"lines":2,"issues":[{"field":1,"field_id":"I:3","kind":"bad",)"
            R"("text":"overlaps I:2 at line 1 char 4"}],"updated":")" + ts + R"(","mask":)" + raw +
                R"(,"values":{},"value_regions":null},"outcomes":[{"frame_id":"f-1","ts":")" + ts +
                R"(","peer":"CSU / E:DE*PID*E*IWS*00100017","record_type":"mask_output",)"
                R"("record_direction":"request","code":"000000","details":["accepted with strict checks off: )"
                R"(record/mask/mask_fields/1: I:3 overlaps I:2 at line 1 char 4"],"mask_id":"I:1",)"
                R"("reply":{"pending":true}}]})");

  // The timestamp and peer name are overridden to check that values_at takes the frame's time and
  // that the outcome's peer prefers the name.
  frames::Frame values = Received(TinyValues(), "f-2");
  values.ts = testing::At("2026-08-27T13:31:00Z");
  values.peer.name = "charger";
  ASSERT_TRUE(lib->Respond(values));
  json::value state = State(*lib);
  const json::object& current = state.at("current").as_object();
  EXPECT_EQ(base::ToJson(current.at("values")), R"({"I:2":["a","b"],"I:3":["x"]})") << "keys ascending";
  EXPECT_EQ(base::ToJson(current.at("value_regions")), R"(["de-DE","en-GB"])");
  EXPECT_EQ(current.at("values_from"), "received:f-2");
  EXPECT_EQ(current.at("values_at"), "2026-08-27T13:31:00Z");
  EXPECT_EQ(state.at("masks").at(0).at("has_values"), true);
  const json::object& newest = state.at("outcomes").at(0).as_object();
  EXPECT_EQ(newest.at("peer"), "charger") << "the peer's name comes first";
  EXPECT_EQ(newest.at("record_type"), "display_output");
  // An accepted request that needed no relaxation carries no details member.
  EXPECT_FALSE(newest.contains("details"));
}

// Each Replied call rewrites the reply of the outcome whose frame id matches. The sent frame gives
// frame_id, status and the transport error. A passed error replaces that error text while the
// status stays. With no sent frame, only the error remains.
TEST(Library, RepliedRecordsTheDelivery) {
  auto lib = NewLibrary();
  frames::Frame ping = Received(Example("ping_request"), "f-ping");
  ASSERT_TRUE(lib->Respond(ping));
  EXPECT_EQ(base::ToJson(State(*lib).at("outcomes").at(0).at("reply")), R"({"pending":true})");

  frames::Frame sent;
  sent.id = "f-sent";
  sent.trans = frames::Transport{502, "peer refused"};
  lib->Replied(ping, &sent, nullptr);
  EXPECT_EQ(base::ToJson(State(*lib).at("outcomes").at(0).at("reply")),
            R"({"frame_id":"f-sent","status":502,"error":"peer refused"})");

  sent.trans = frames::Transport{200, ""};
  base::Error timeout("context deadline exceeded");
  lib->Replied(ping, &sent, &timeout);
  EXPECT_EQ(base::ToJson(State(*lib).at("outcomes").at(0).at("reply")),
            R"({"frame_id":"f-sent","status":200,"error":"context deadline exceeded"})");

  base::Error unsigned_error("jws: key is not an ECDSA P-384 key");
  lib->Replied(ping, nullptr, &unsigned_error);
  EXPECT_EQ(base::ToJson(State(*lib).at("outcomes").at(0).at("reply")),
            R"({"error":"jws: key is not an ECDSA P-384 key"})");

  // No outcome has the id f-gone, so the call is ignored.
  lib->Replied(Received("{}", "f-gone"), &sent, nullptr);  // no outcome: nothing changes
  EXPECT_EQ(State(*lib).at("outcomes").as_array().size(), 1u);
}

// Sending I:1 again after I:9 and after values for I:1 replaces the entry where it stands. The
// sign, source frame and update time change, while the earlier values stay attached.
TEST(Library, SameMaskIdReplacesInPlaceAndKeepsValues) {
  auto lib = NewLibrary({.auto_reply = true, .strict = false});
  lib->Respond(Received(TinyMask("I:1"), "f-1"));
  lib->Respond(Received(TinyMask("I:9", "MASK.OTHER"), "f-2"));
  lib->Respond(Received(TinyValues("I:1"), "f-3"));
  frames::Frame again = Received(TinyMask("I:1", "MASK.AGAIN"), "f-4");
  again.ts = testing::At("2026-08-28T00:00:00Z");
  lib->Respond(again);
  EXPECT_EQ(lib->Count(), 2u);
  json::value state = State(*lib);
  EXPECT_EQ(state.at("active"), "I:1");
  EXPECT_EQ(state.at("masks").at(0).at("mask_id"), "I:1") << "the list order is unchanged";
  EXPECT_EQ(state.at("masks").at(1).at("mask_id"), "I:9");
  const json::value& current = state.at("current");
  EXPECT_EQ(current.at("mask_sign"), "MASK.AGAIN");
  EXPECT_EQ(current.at("from"), "f-4");
  EXPECT_EQ(current.at("updated"), "2026-08-28T00:00:00Z");
  EXPECT_EQ(base::ToJson(current.at("values")), R"({"I:2":["a","b"],"I:3":["x"]})");
  EXPECT_EQ(current.at("values_from"), "received:f-3");
}

// Outcomes are kept newest first and capped at 200, so f-1, the oldest of 201, is dropped.
TEST(Library, KeepsTheNewest200Outcomes) {
  auto lib = NewLibrary();
  for (int i = 1; i <= 201; ++i) lib->Respond(Received(Example("ping_request"), "f-" + std::to_string(i)));
  json::value state = State(*lib);
  const json::array& outcomes = state.at("outcomes").as_array();
  ASSERT_EQ(outcomes.size(), 200u);
  EXPECT_EQ(outcomes.front().at("frame_id"), "f-201");
  EXPECT_EQ(outcomes.back().at("frame_id"), "f-2");
}

// Every accepted mask_output emits one mask.updated event on the store. Both example masks are
// kept, and the meter example's I:1200 becomes active because it came last.
TEST(Library, SetActiveAndSettingsAnnounceChanges) {
  TempDir dir;
  auto store = OpenStore(dir.Log());
  auto lib = NewLibrary({}, store.get());
  auto sub = store->Subscribe();
  lib->Respond(Received(Example("mask_output_request"), "f-1"));
  lib->Respond(Received(Example("mask_output_request", "example_meter"), "f-2"));
  EXPECT_EQ(CountMaskEvents(sub), 2);

  // Includes the empty id and a quote character, to check that the error quotes the id through
  // base::Quote.
  for (std::string id : {"", "I:9", "a\"b"}) {
    auto st = lib->SetActive(id);
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().Text(), "no mask " + base::Quote(id) + " in the library");
  }
  EXPECT_EQ(lib->SetActive("I:9").error().Text(), R"(no mask "I:9" in the library)");
  EXPECT_EQ(CountMaskEvents(sub), 0) << "a failed SetActive announces nothing";
  EXPECT_EQ(State(*lib).at("active"), "I:1200");

  ASSERT_TRUE(lib->SetActive("I:1000"));
  EXPECT_EQ(State(*lib).at("active"), "I:1000");
  EXPECT_EQ(State(*lib).at("current").at("mask_id"), "I:1000");
  EXPECT_EQ(CountMaskEvents(sub), 1);

  // A nullopt argument leaves that setting unchanged, and the result is the settings after the
  // call. The first argument is auto_reply and the second is strict.
  EXPECT_EQ(lib->UpdateSettings(std::nullopt, std::nullopt), (Settings{true, true}));
  EXPECT_EQ(CountMaskEvents(sub), 1) << "announced also when nothing changed";
  EXPECT_EQ(lib->UpdateSettings(std::nullopt, false), (Settings{true, false}));
  EXPECT_EQ(lib->UpdateSettings(false, std::nullopt), (Settings{false, false}));
  EXPECT_EQ(lib->CurrentSettings(), (Settings{false, false}));
  // Two events for two calls, one per UpdateSettings call.
  EXPECT_EQ(CountMaskEvents(sub), 2);
}

// With auto_reply off, Respond returns no reply, yet the mask is still applied and becomes active.
// The outcome carries a code and a no_reply reason instead of a reply.
TEST(Library, AutoReplyOffStillAppliesButSendsNothing) {
  auto lib = NewLibrary({.auto_reply = false, .strict = true});
  EXPECT_FALSE(lib->Respond(Received(Example("mask_output_request"), "f-1")));
  json::value state = State(*lib);
  EXPECT_EQ(state.at("active"), "I:1000");
  const json::object& outcome = state.at("outcomes").at(0).as_object();
  EXPECT_EQ(outcome.at("code"), "000000");
  EXPECT_EQ(outcome.at("no_reply"), "auto-reply is off: answer it from the Inbox");
  EXPECT_FALSE(outcome.contains("reply"));
}

// Outcomes are newest first, so index 1 is the response frame and index 0 the junk frame.
TEST(Library, NeverAnswersResponsesOrUnreadableFrames) {
  auto lib = NewLibrary();
  std::string response = Edit(Example("ping_request"),
                              [](json::object& m) { testing::Head(m)["record_direction"] = "response"; });
  EXPECT_FALSE(lib->Respond(Received(response, "f-1")));
  // Unparsable text, an invalid verification and no node id: the outcome gets a code but cannot be
  // answered without a head. Its peer falls back to the frame's address.
  frames::Frame junk = Received("not json", "f-2");
  junk.verification = "invalid";
  junk.peer.node_id.clear();
  EXPECT_FALSE(lib->Respond(junk));
  json::value state = State(*lib);
  const json::object& first = state.at("outcomes").at(1).as_object();
  EXPECT_EQ(first.at("no_reply"), "a response: correlated, never answered");
  EXPECT_FALSE(first.contains("code"));
  EXPECT_FALSE(first.contains("reply"));
  const json::object& second = state.at("outcomes").at(0).as_object();
  EXPECT_EQ(second.at("code"), "103FFF");
  EXPECT_EQ(second.at("peer"), "10.0.0.7:8443") << "without name and node id, the address";
  EXPECT_EQ(second.at("no_reply"), "no head to answer");
}

// Under the default strict checks the outside mask is answered with an error code and never
// stored. The outcome still records the error text and the request's mask id.
TEST(Library, RejectedRequestsAreAnsweredAndNotStored) {
  auto lib = NewLibrary();
  auto reply = lib->Respond(Received(OutsideMask(), "f-1"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply).at("head").at("error_code"), "864FFF");
  EXPECT_EQ(lib->Count(), 0u);
  json::value state = State(*lib);
  EXPECT_EQ(state.at("active"), "");
  EXPECT_EQ(state.at("outcomes").at(0).at("text"), "record/mask/mask_fields/16: I:1017 line 18 outside 1-16");
  EXPECT_EQ(state.at("outcomes").at(0).at("mask_id"), "I:1000");
}

// With strict off the outside mask is stored with one bad issue. The chargepoint mask has one
// warning for repeating another field's sign and type, and as the last one accepted it is current.
TEST(Library, SummaryCountsFieldsReportedAsBad) {
  auto lib = NewLibrary({.auto_reply = true, .strict = false});
  lib->Respond(Received(OutsideMask(), "f-1"));
  lib->Respond(Received(Example("mask_output_request", "example_chargepoint"), "f-2"));
  json::value state = State(*lib);
  EXPECT_EQ(base::ToJson(state.at("masks")),
            R"([{"mask_id":"I:1000","mask_sign":"MASK.CHARGE","from":"f-1","chars":40,"lines":16,"fields":17,)"
            R"("bad":1,"warn":0,"has_values":false,"updated":"2026-08-27T15:30:07.25+02:00"},)"
            R"({"mask_id":"I:1100","mask_sign":"MASK.CHARGEPOINT","from":"f-2","chars":50,"lines":16,"fields":30,)"
            R"("bad":0,"warn":1,"has_values":false,"updated":"2026-08-27T15:30:07.25+02:00"}])");
  EXPECT_EQ(base::ToJson(state.at("current").at("issues")),
            R"([{"field":27,"field_id":"I:1125","kind":"warn","text":"same field_sign and field_type as I:1122"}])");
}

// Four threads each send 20 frames, alternating a mask and values for their own id, while also
// calling Replied and MarshalState. Each thread's first frame is its mask, so its values always
// find it. This gives 4 masks, each with values, and 80 outcomes, under the cap of 200.
TEST(Library, ConcurrentRespondsAreServedOneAtATime) {
  auto lib = NewLibrary({.auto_reply = true, .strict = false});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&lib, t] {
      for (int i = 0; i < 20; ++i) {
        std::string id = "f-" + std::to_string(t) + "-" + std::to_string(i);
        frames::Frame f = Received(i % 2 == 0 ? TinyMask("I:" + std::to_string(t)) : TinyValues("I:" + std::to_string(t)), id);
        auto reply = lib->Respond(f);
        EXPECT_TRUE(reply);
        lib->Replied(f, nullptr, nullptr);
        (void)lib->MarshalState();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lib->Count(), 4u);
  json::value state = State(*lib);
  EXPECT_EQ(state.at("outcomes").as_array().size(), 80u);
  for (const auto& m : state.at("masks").as_array()) EXPECT_EQ(m.at("has_values"), true);
}

// --- Rebuilding from the frame log ---

// Writes frames into a log as the service would: received requests, and the answers sent to them.
class LogWriter {
 public:
  // Writes frames the way the service logs them: received requests and the answers sent to them.
  explicit LogWriter(const std::string& path) : store_(OpenStore(path)) {}

  void Receive(const std::string& id, const std::string& payload) {
    frames::Frame f = Received(payload, id);
    // Marked unread, as an incoming request not yet looked at.
    f.unread = true;
    ASSERT_TRUE(store_->Add(f));
  }
  void Answer(const std::string& id, const std::string& request, const std::string& code, const std::string& text,
              frames::Transport trans = {200, ""}) {
    // The answer is a sent, self-verified frame linked to the request by in_reply_to, with a head
    // carrying only direction, error_code and optional error_text. Replay reads the code and text
    // from it.
    frames::Frame a;
    a.id = id;
    // A fixed time; the outcomes show the request's time, not the answer's.
    a.ts = testing::At("2026-08-27T15:30:08+02:00");
    a.direction = std::string(frames::kSent);
    a.in_reply_to = request;
    a.verification = std::string(frames::kSelf);
    base::JsonWriter w;
    w.BeginObject().Key("head").BeginObject();
    w.Key("record_direction").String("response").Key("error_code").String(code);
    // Left out when empty, so accepted answers carry no error_text and their replayed outcomes
    // carry no text.
    if (!text.empty()) w.Key("error_text").String(text);
    w.EndObject().EndObject();
    a.payload = w.Take();
    // The transport result becomes the replayed outcome's reply status and error; {502, "peer said
    // no"} shows up on r-4.
    a.trans = trans;
    ASSERT_TRUE(store_->Add(a));
  }
  // Closed before the test reopens the same log for the library.
  void Close() { ASSERT_TRUE(store_->Close()); }

 private:
  std::unique_ptr<frames::Store> store_;
};

// An empty log rebuilds to exactly the fresh state.
TEST(Replay, EmptyLog) {
  TempDir dir;
  auto store = OpenStore(dir.Log());
  auto lib = NewLibrary({}, store.get());
  EXPECT_EQ(*lib->MarshalState(),
            R"({"settings":{"auto_reply":true,"strict":true},"active":"","masks":[],"current":null,"outcomes":[]})");
}

// Each logged request is rebuilt by its own rules. r-1 is answered 000000, so it is restored even
// under strict checks. r-2 is answered with an error, so it is not restored. r-3 has no answer, so
// it is judged again with the current settings, and the meter mask passes. r-4's values are
// applied because the code is 000000, even though delivery failed. r-5 is a response and only gets
// an outcome.
TEST(Replay, RestoresWhatTheLogSays) {
  TempDir dir;
  const std::string rejected_text = "record/mask/mask_fields/16: I:1017 line 18 outside 1-16";
  {
    LogWriter log(dir.Log());
    log.Receive("r-1", TinyMask("I:1"));  // accepted under relaxed checks
    log.Answer("a-1", "r-1", "000000", "");
    log.Receive("r-2", OutsideMask());  // rejected
    log.Answer("a-2", "r-2", "864FFF", rejected_text);
    log.Receive("r-3", Example("mask_output_request", "example_meter"));  // auto-reply was off
    log.Receive("r-4", TinyValues("I:1"));  // delivery of the answer failed
    log.Answer("a-4", "r-4", "000000", "", {502, "peer said no"});
    log.Receive("r-5", Edit(Example("ping_request"),
                            [](json::object& m) { testing::Head(m)["record_direction"] = "response"; }));
    log.Close();
  }
  auto store = OpenStore(dir.Log());
  auto sub = store->Subscribe();
  // Strict checks on, yet the relaxed mask is restored; strict off, yet the rejected one is not.
  auto lib = NewLibrary({.auto_reply = true, .strict = true}, store.get());
  // Replaying emits no events, so subscribers see only changes made after start-up.
  EXPECT_TRUE(sub.Drain().empty()) << "the rebuild announces nothing";
  EXPECT_EQ(lib->Count(), 2u);
  json::value state = State(*lib);
  EXPECT_EQ(state.at("masks").at(0).at("mask_id"), "I:1");
  EXPECT_EQ(state.at("masks").at(1).at("mask_id"), "I:1200");
  // r-4's values for I:1 are newer than r-3's meter mask I:1200, so the values request also counts
  // as the newest accepted request.
  EXPECT_EQ(state.at("active"), "I:1") << "the newest accepted request's mask";
  EXPECT_EQ(base::ToJson(state.at("current").at("values")), R"({"I:2":["a","b"],"I:3":["x"]})");

  // All five frames get outcomes, each marked replayed, newest first.
  const json::array& outcomes = state.at("outcomes").as_array();
  ASSERT_EQ(outcomes.size(), 5u);
  auto outcome = [&](size_t newest) { return base::ToJson(outcomes.at(newest)); };
  const std::string head = R"("ts":"2026-08-27T15:30:07.25+02:00","peer":"CSU / E:DE*PID*E*IWS*00100017",)";
  EXPECT_EQ(outcome(0), R"({"frame_id":"r-5",)" + head +
                            R"("record_type":"ping","record_direction":"response",)"
                            R"("no_reply":"a response: correlated, never answered","replayed":true})");
  EXPECT_EQ(outcome(1), R"({"frame_id":"r-4",)" + head +
                            R"("record_type":"display_output","record_direction":"request","code":"000000",)"
                            R"("mask_id":"I:1","reply":{"frame_id":"a-4","status":502,"error":"peer said no"},)"
                            R"("replayed":true})");
  EXPECT_EQ(outcome(2), R"({"frame_id":"r-3",)" + head +
                            R"("record_type":"mask_output","record_direction":"request","code":"000000",)"
                            R"("mask_id":"I:1200","no_reply":"not answered","replayed":true})");
  // Judged again, it fails as logged, so the details repeat the code and text.
  EXPECT_EQ(outcome(3), R"({"frame_id":"r-2",)" + head +
                            R"("record_type":"mask_output","record_direction":"request","code":"864FFF",)"
                            R"("text":")" + rejected_text + R"(","details":["864FFF )" + rejected_text +
                            R"("],"mask_id":"I:1000","reply":{"frame_id":"a-2","status":200},"replayed":true})")
      << "judged again with strict checks on, it fails the same way and keeps its details";
  EXPECT_EQ(outcome(4), R"({"frame_id":"r-1",)" + head +
                            R"("record_type":"mask_output","record_direction":"request","code":"000000",)"
                            R"("details":["accepted with strict checks off: record/mask/mask_fields/1: I:3 overlaps )"
                            R"(I:2 at line 1 char 4"],"mask_id":"I:1","reply":{"frame_id":"a-1","status":200},)"
                            R"("replayed":true})");
}

// The logged error code wins over a new judgment: relaxed checks would accept the mask, but it
// stays out. The outcome takes its code and text from the logged answer and gets no details.
TEST(Replay, RejectedMaskStaysRejectedWithStrictChecksOff) {
  TempDir dir;
  {
    LogWriter log(dir.Log());
    log.Receive("r-1", OutsideMask());
    log.Answer("a-1", "r-1", "864FFF", "record/mask/mask_fields/16: I:1017 line 18 outside 1-16");
    log.Close();
  }
  auto store = OpenStore(dir.Log());
  auto lib = NewLibrary({.auto_reply = true, .strict = false}, store.get());
  EXPECT_EQ(lib->Count(), 0u) << "it would pass now, but the peer was told it failed";
  json::value outcome = State(*lib).at("outcomes").at(0);
  EXPECT_EQ(outcome.at("code"), "864FFF");
  EXPECT_EQ(outcome.at("text"), "record/mask/mask_fields/16: I:1017 line 18 outside 1-16");
  EXPECT_FALSE(outcome.as_object().contains("details"));
}

// With tail 2 only the values and their answer are read. Their mask is not in the window, so
// nothing is stored and no mask is active, yet the outcome keeps the logged code with no text or
// details.
TEST(Replay, ValuesWhoseMaskLeftTheWindow) {
  TempDir dir;
  {
    LogWriter log(dir.Log());
    log.Receive("r-1", TinyMask("I:1"));
    log.Answer("a-1", "r-1", "000000", "");
    log.Receive("r-2", TinyValues("I:1"));
    log.Answer("a-2", "r-2", "000000", "");
    log.Close();
  }
  auto store = OpenStore(dir.Log(), /*tail=*/2);  // only the values and their answer
  auto lib = NewLibrary({.auto_reply = true, .strict = false}, store.get());
  json::value state = State(*lib);
  EXPECT_EQ(lib->Count(), 0u);
  EXPECT_EQ(state.at("active"), "");
  const json::array& outcomes = state.at("outcomes").as_array();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].at("code"), "000000") << "the code the peer was given";
  EXPECT_FALSE(outcomes[0].as_object().contains("text"));
  EXPECT_FALSE(outcomes[0].as_object().contains("details"));
}

// Nothing is answered, so every request is judged again on each start. With strict off r-4
// replaces I:1 and keeps r-3's values. With strict on both overlapping masks fail, so nothing is
// stored.
TEST(Replay, NewestAcceptedRequestsWinAndStoredVerificationCounts) {
  TempDir dir;
  {
    LogWriter log(dir.Log());
    log.Receive("r-1", TinyMask("I:1"));
    log.Receive("r-2", TinyMask("I:2"));
    log.Receive("r-3", TinyValues("I:1"));
    log.Receive("r-4", TinyMask("I:1", "MASK.NEWER"));
    log.Close();
  }
  {
    auto store = OpenStore(dir.Log());
    auto lib = NewLibrary({.auto_reply = true, .strict = false}, store.get());
    EXPECT_EQ(lib->Count(), 2u);
    json::value state = State(*lib);
    EXPECT_EQ(state.at("active"), "I:1");
    EXPECT_EQ(state.at("current").at("mask_sign"), "MASK.NEWER");
    EXPECT_EQ(state.at("current").at("values_from"), "received:r-3");
  }
  {
    // Unanswered and judged again with the current strictness: the overlapping masks now fail.
    auto store = OpenStore(dir.Log());
    auto lib = NewLibrary({.auto_reply = true, .strict = true}, store.get());
    EXPECT_EQ(lib->Count(), 0u);
    // Outcome 0 is r-4, which fails judgment again, and being unanswered it is marked "not
    // answered".
    EXPECT_EQ(State(*lib).at("outcomes").at(0).at("code"), "8FFFFF");
    EXPECT_EQ(State(*lib).at("outcomes").at(0).at("no_reply"), "not answered");
  }
}

}  // namespace
}  // namespace velk::mask
