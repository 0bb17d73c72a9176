/*
 * Checks the JSON form of frames: the exact member order and escaping of a written line, what Meta
 * leaves out, that ParseFrame gives back what ToJson wrote, how each payload shape is written and
 * read, the lenient reading rules and the exact error texts. SentFrame builds one fully populated
 * sent frame that several tests share; the other tests build minimal frames or raw JSON by hand.
 */
#include "frames/frame.hpp"

#include <gtest/gtest.h>

namespace velk::frames {
namespace {

Frame SentFrame() {
  Frame f;
  f.id = "f-20260827T133007-001-9c4e";
  // A fractional second and a +02:00 offset, so the round trip can check that both survive Format
  // unchanged.
  f.ts = *base::Time::ParseRfc3339("2026-08-27T15:30:07.1234+02:00");
  f.direction = std::string(kSent);
  f.peer = Peer{"peer.example:8443", "configured", "Bench <A&B>", "CSU / P:ONE", "", "ab:cd"};
  f.record_type = "ping";
  f.record_direction = "request";
  f.origin = "LDU / P:NODE-1";
  f.target = "CSU / P:ONE";
  f.in_reply_to = "f-x";
  f.verification = std::string(kSelf);
  f.jwt = "aaa.bbb.ccc";
  f.payload = "{\n  \"head\": {\"record_type\": \"ping\"},\n  \"text\": \"a b\"\n}";
  f.trans = Transport{502, "client: peer.example:8443 rejected the frame: bad gateway"};
  f.unread = false;
  return f;
}

// The exact expected line pins the member order, from payload first down to unread last.
TEST(FrameJson, LogLineHasTheMembersInOrder) {
  EXPECT_EQ(ToJson(SentFrame()),
            R"({"payload":{"head":{"record_type":"ping"},"text":"a b"},)"
            R"("id":"f-20260827T133007-001-9c4e","ts":"2026-08-27T15:30:07.1234+02:00",)"
            R"("direction":"sent","peer":{"address":"peer.example:8443","address_source":"configured",)"
            R"("name":"Bench \u003cA\u0026B\u003e","node_id":"CSU / P:ONE","cert_fingerprint":"ab:cd"},)"
            R"("record_type":"ping","record_direction":"request","origin":"LDU / P:NODE-1",)"
            R"("target":"CSU / P:ONE","in_reply_to":"f-x","verification":"self","jwt":"aaa.bbb.ccc",)"
            R"("transport":{"status":502,"error":"client: peer.example:8443 rejected the frame: bad gateway"},)"
            R"("unread":false})");
}

TEST(FrameJson, MetaLeavesOutJwtAndPayload) {
  EXPECT_EQ(ToJson(SentFrame().ToMeta()),
            R"({"id":"f-20260827T133007-001-9c4e","ts":"2026-08-27T15:30:07.1234+02:00",)"
            R"("direction":"sent","peer":{"address":"peer.example:8443","address_source":"configured",)"
            R"("name":"Bench \u003cA\u0026B\u003e","node_id":"CSU / P:ONE","cert_fingerprint":"ab:cd"},)"
            R"("record_type":"ping","record_direction":"request","origin":"LDU / P:NODE-1",)"
            R"("target":"CSU / P:ONE","in_reply_to":"f-x","verification":"self",)"
            R"("transport":{"status":502,"error":"client: peer.example:8443 rejected the frame: bad gateway"},)"
            R"("unread":false})");
}

// A default Meta still writes every always-present member with its empty value. The zero time
// prints as 0001-01-01T00:00:00Z, peer keeps only "address", and in_reply_to, answered_by and
// transport are left out.
TEST(FrameJson, EmptyMeta) {
  EXPECT_EQ(ToJson(Meta{}),
            R"({"id":"","ts":"0001-01-01T00:00:00Z","direction":"","peer":{"address":""},)"
            R"("record_type":"","record_direction":"","origin":"","target":"","verification":"",)"
            R"("unread":false})");
}

TEST(FrameJson, RoundTrip) {
  Frame f = SentFrame();
  // SentFrame leaves these at false and empty, and an empty answered_by is not even written, so
  // they are set here to show that both values come back.
  f.unread = true;
  f.answered_by = "f-y";
  auto back = ParseFrame(ToJson(f));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->id, f.id);
  EXPECT_EQ(back->ts, f.ts);
  EXPECT_EQ(back->ts.Format(), "2026-08-27T15:30:07.1234+02:00");
  EXPECT_EQ(back->direction, f.direction);
  EXPECT_EQ(back->peer, f.peer);
  EXPECT_EQ(back->record_type, f.record_type);
  EXPECT_EQ(back->record_direction, f.record_direction);
  EXPECT_EQ(back->origin, f.origin);
  EXPECT_EQ(back->target, f.target);
  EXPECT_EQ(back->in_reply_to, f.in_reply_to);
  EXPECT_EQ(back->answered_by, "f-y");
  EXPECT_EQ(back->verification, f.verification);
  EXPECT_EQ(back->jwt, f.jwt);
  EXPECT_EQ(back->payload, R"({"head":{"record_type":"ping"},"text":"a b"})") << "compacted once written";
  EXPECT_EQ(back->trans, f.trans);
  EXPECT_TRUE(back->unread);
}

TEST(FrameJson, PayloadForms) {
  const struct {
    const char* name;
    std::string payload;
    std::string written;  // the payload members of the line
    std::string read;     // the payload read back
  } cases[] = {
      {"JSON with line breaks is embedded on one line", "{\r\n\t\"a\" : [1, 2.50, \"x y\"]\n}",
       R"("payload":{"a":[1,2.50,"x y"]})", R"({"a":[1,2.50,"x y"]})"},
      {"a JSON scalar is embedded too", " 42 ", R"("payload":42)", "42"},
      {"text that is no JSON goes to payload_raw", "not json <\n>\x01",
       R"("payload":null,"payload_raw":"not json \u003c\n\u003e\u0001")", "not json <\n>\x01"},
      {"two JSON values are no JSON value", "{} {}", R"("payload":null,"payload_raw":"{} {}")", "{} {}"},
      {"empty payload is null and reads back as null", "", R"("payload":null)", "null"},
  };
  for (const auto& c : cases) {
    Frame f;
    f.id = "f-1";
    f.payload = c.payload;
    std::string line = ToJson(f);
    // Writing starts the line with the payload members, so they are read right after the opening
    // brace (offset 1), and a comma must follow them because "id" comes next.
    EXPECT_EQ(line.substr(1, c.written.size()), c.written) << c.name;
    EXPECT_EQ(line[1 + c.written.size()], ',') << c.name;
    // A log line must stay on one line, whatever line breaks the payload held.
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
    // The empty case shows that writing and reading are not symmetric: an empty payload is written
    // as null and read back as the four characters null.
    auto back = ParseFrame(line);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->payload, c.read) << c.name;
  }
}

TEST(FrameJson, ReadingRules) {
  const struct {
    const char* name;
    std::string json;
    std::string payload;
    std::string id;
    bool unread;
  } cases[] = {
      {"payload kept byte for byte", R"({"id":"a","payload": { "b" : 1.0e0 } })", R"({ "b" : 1.0e0 })", "a", false},
      {"non-empty payload_raw wins", R"({"payload_raw":"raw","payload":{"x":1},"id":"a"})", "raw", "a", false},
      {"empty payload_raw leaves payload", R"({"payload":[1],"payload_raw":"","id":"a"})", "[1]", "a", false},
      {"absent payload is empty", R"({"id":"a"})", "", "a", false},
      {"names without regard to case", R"({"ID":"a","Unread":true,"PAYLOAD":true})", "true", "a", true},
      {"null members keep their empty values", R"({"id":"a","direction":null,"peer":null,"ts":null,)"
                                               R"("transport":null,"unread":null})", "", "a", false},
      {"unknown members are ignored", R"({"id":"a","extra":{"deep":[null,{"x":"\u0000"}]}})", "", "a", false},
      {"escaped member names", R"({"\u0069d":"a"})", "", "a", false},
      {"no id", R"({"payload":{}})", "{}", "", false},
  };
  // These inputs are written by hand, not by ToJson. They show that reading keeps the payload's
  // text as it stands, with no compaction, lets a non-empty payload_raw override payload, and
  // ignores case in member names.
  for (const auto& c : cases) {
    auto f = ParseFrame(c.json);
    ASSERT_TRUE(f) << c.name << ": " << f.error().Text();
    EXPECT_EQ(f->payload, c.payload) << c.name;
    EXPECT_EQ(f->id, c.id) << c.name;
    EXPECT_EQ(f->unread, c.unread) << c.name;
    // ParseFrame does not fill head_key, whatever the payload holds.
    EXPECT_TRUE(f->head_key.empty());
  }
}

// Each failure gives exactly one text. A type error inside a nested member is reported under the
// top-level member's name, as "peer" and "transport" show, and a status of 400.0 fails because it
// is not an integer.
TEST(FrameJson, Errors) {
  const struct {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"id":"a")", "frames: decode frame: invalid JSON"},
      {R"({"id":"a"} x)", "frames: decode frame: invalid JSON"},
      {"", "frames: decode frame: invalid JSON"},
      {R"(["id"])", "frames: decode frame: not a JSON object"},
      {R"({"id":7})", R"(frames: decode frame: member "id": wrong JSON type)"},
      {R"({"id":"a","peer":{"address":1}})", R"(frames: decode frame: member "peer": wrong JSON type)"},
      {R"({"id":"a","unread":"yes"})", R"(frames: decode frame: member "unread": wrong JSON type)"},
      {R"({"id":"a","transport":{"status":400.0}})", R"(frames: decode frame: member "transport": wrong JSON type)"},
      {R"({"id":"a","transport":{"status":"400"}})", R"(frames: decode frame: member "transport": wrong JSON type)"},
      {R"({"id":"a","ts":"yesterday"})",
       R"(frames: decode frame: member "ts": parsing time "yesterday": not in RFC 3339 form)"},
      {R"({"id":"a","ts":5})", R"(frames: decode frame: member "ts": wrong JSON type)"},
  };
  for (const auto& c : cases) {
    auto f = ParseFrame(c.json);
    ASSERT_FALSE(f) << c.json;
    EXPECT_EQ(f.error().Text(), c.error) << c.json;
  }
}

// A negative status is accepted, a null error leaves it empty and an unknown member inside
// transport is ignored.
TEST(FrameJson, TransportStatusReadsAsInteger) {
  auto f = ParseFrame(R"({"id":"a","transport":{"status":-1,"error":null,"other":[]}})");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->trans.has_value());
  EXPECT_EQ(*f->trans, (Transport{-1, ""}));
}

}  // namespace
}  // namespace velk::frames
