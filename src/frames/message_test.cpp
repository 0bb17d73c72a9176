/*
 * Checks Describe, Party and Key against whole payloads: Envelope wraps a head and a references
 * value into a message, and each test compares the derived labels, head key and reference keys
 * with written-out expectations. Payloads that break the envelope's shape or the JSON grammar are
 * expected to give a default Description, because Describe returns an empty one whenever any read
 * fails.
 */
#include "frames/message.hpp"

#include <gtest/gtest.h>

namespace velk::frames {
namespace {

// record_version and the four members after target_id are not key fields, so kPingKey joins only
// the other eight values, in Head's order.
constexpr std::string_view kPingHead =
    R"({"record_type":"ping","record_direction":"request","record_udt":"2018-07-27T14:30:07+01:00",)"
    R"("record_pagination":45330,"record_version":"1.3.0","origin_type":"CSU",)"
    R"("origin_id":"E:DE*PID*E*IWS*00100017","target_type":"TMH","target_id":"P:ECS-HOST",)"
    R"("context_type":null,"context_id":null,"error_code":"000000","error_text":null})";
constexpr std::string_view kPingKey =
    "ping|request|2018-07-27T14:30:07+01:00|45330|CSU|E:DE*PID*E*IWS*00100017|TMH|P:ECS-HOST";

// references defaults to null, which ReadReferences accepts and which leaves ref_keys empty.
std::string Envelope(std::string_view head, std::string_view references = "null") {
  return "{\"velk\":\"https://example.org/schema/1.3.0/\",\"head\":" + std::string(head) +
         ",\"record\":{\"ping\":{}},\"references\":" + std::string(references) + "}";
}

TEST(Describe, PingRequest) {
  Description d = Describe(Envelope(kPingHead));
  EXPECT_EQ(d.record_type, "ping");
  EXPECT_EQ(d.record_direction, "request");
  EXPECT_EQ(d.origin, "CSU / E:DE*PID*E*IWS*00100017");
  EXPECT_EQ(d.target, "TMH / P:ECS-HOST");
  EXPECT_EQ(d.head_key, kPingKey);
  EXPECT_TRUE(d.ref_keys.empty());
}

TEST(Describe, ResponseRefersToItsRequestsHead) {
  // The second reference carries kPingHead whole, so its key equals the request's head key; its
  // jws member is passed over by SkipValue.
  std::string refs = R"([{"reference_id":"G:1","head":{"origin_type":"CSU"}},)"
                     R"({"reference_id":"G:2","head":)" + std::string(kPingHead) +
                     R"(,"jws":{"alg":"ES384"}},null,{"head":{"record_type":"x"}}])";
  Description d = Describe(Envelope(R"({"record_type":"ping","record_direction":"response"})", refs));
  // The head without record_type adds no key, the null reference neither; the order stays.
  EXPECT_EQ(d.ref_keys, (std::vector<std::string>{std::string(kPingKey), "x|||||||"}));
  // The seven separators always appear: record_type and record_direction followed by six empty
  // places.
  EXPECT_EQ(d.head_key, "ping|response||||||");
}

// Number keeps the literal text, so 45330, 45330.0 and 4.533e4 give three different keys although
// they have the same numeric value.
TEST(Describe, PaginationIsTheLiteralNumberText) {
  std::string whole(kPingHead);
  std::string fraction = whole;
  fraction.replace(fraction.find("45330"), 5, "45330.0");
  std::string exponent = whole;
  exponent.replace(exponent.find("45330"), 5, "4.533e4");
  EXPECT_EQ(Describe(Envelope(whole)).head_key, kPingKey);
  EXPECT_EQ(Describe(Envelope(fraction)).head_key,
            "ping|request|2018-07-27T14:30:07+01:00|45330.0|CSU|E:DE*PID*E*IWS*00100017|TMH|P:ECS-HOST");
  EXPECT_EQ(Describe(Envelope(exponent)).head_key,
            "ping|request|2018-07-27T14:30:07+01:00|4.533e4|CSU|E:DE*PID*E*IWS*00100017|TMH|P:ECS-HOST");
}

// Each want lists, in aggregate order, record_type, record_direction, origin, target, head_key and
// ref_keys; in the first case origin_type "CSU" with an empty origin_id gives the origin "CSU",
// and a lone target_id gives the target "P:X".
TEST(Describe, Cases) {
  const struct {
    const char* name;
    std::string payload;
    Description want;
  } cases[] = {
      {"no record_type: no head key, labels still derived",
       Envelope(R"({"record_direction":"request","origin_type":"CSU","origin_id":"","target_id":"P:X"})"),
       {"", "request", "CSU", "P:X", "", {}}},
      {"null members count as empty",
       Envelope(R"({"record_type":"ping","record_direction":null,"origin_type":null,"origin_id":"P:A",)"
                R"("record_pagination":null})"),
       {"ping", "", "P:A", "", "ping|||||P:A||", {}}},
      {"member names match without regard to case",
       R"({"HEAD":{"Record_Type":"ping","ORIGIN_TYPE":"CSU"},"References":[{"Head":{"record_type":"a"}}]})",
       {"ping", "", "CSU", "", "ping||||CSU|||", {"a|||||||"}}},
      {"escapes are decoded",
       Envelope(R"({"record_type":"\u0070ing","origin_id":"P:\"q\"\u00e9\ud83d\ude00"})"),
       {"ping", "", "P:\"q\"\xc3\xa9\xf0\x9f\x98\x80", "", "ping|||||P:\"q\"\xc3\xa9\xf0\x9f\x98\x80||", {}}},
      {"absent head and references", R"({"velk":null,"record":{}})", {}},
      {"white space around the object", " \n" + Envelope(R"({"record_type":"ping"})") + "\r\n ",
       {"ping", "", "", "", "ping|||||||", {}}},
      {"unknown members of any type are ignored",
       Envelope(R"({"record_type":"ping","error_code":7,"context_id":{"a":[1,2,{}]}})"),
       {"ping", "", "", "", "ping|||||||", {}}},
      {"a JSON array", R"([{"head":{"record_type":"ping"}}])", {}},
      {"a JSON string", R"("ping")", {}},
      {"invalid JSON", R"({"head":{"record_type":"ping"})", {}},
      {"text after the object", Envelope(R"({"record_type":"ping"})") + "x", {}},
      {"empty payload", "", {}},
      {"record_type given as a number", Envelope(R"({"record_type":7,"origin_type":"CSU"})"), {}},
      {"record_pagination given as a string", Envelope(R"({"record_type":"ping","record_pagination":"1"})"), {}},
      {"head given as an array", Envelope(R"([])"), {}},
      {"references given as an object", Envelope(R"({"record_type":"ping"})", R"({"head":{}})"), {}},
      {"a reference head of the wrong type", Envelope(R"({"record_type":"ping"})", R"([{"head":"x"}])"), {}},
      {"a number with a leading zero", Envelope(R"({"record_type":"ping","record_pagination":012})"), {}},
      {"an unescaped control character", Envelope("{\"record_type\":\"pi\tng\"}"), {}},
  };
  // Each failure case expects {}: Describe drops the partly filled output when any read fails or
  // when text follows the object.
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(c.payload), c.want) << c.name;
  }
}

TEST(Describe, LaterDuplicateMemberWins) {
  // After the first record_type, expect is 1, so TryName tries entries 1 to 3 and misses;
  // MemberName and Lookup then find entry 0 again, and the second value replaces the first view.
  Description d = Describe(R"({"head":{"record_type":"a","record_type":"b"}})");
  EXPECT_EQ(d.record_type, "b");
}

TEST(Party, Cases) {
  EXPECT_EQ(Party("", ""), "");
  EXPECT_EQ(Party("", "P:X"), "P:X");
  EXPECT_EQ(Party("CSU", ""), "CSU");
  EXPECT_EQ(Party("CSU", "E:DE*PID*E*IWS*00100017"), "CSU / E:DE*PID*E*IWS*00100017");
}

TEST(Key, LeavesOutEverythingButTheEightFields) {
  // The initializers follow Head's declaration order: type, direction, udt, pagination, origin
  // type and id, target type and id.
  Head h{"ping", "", "", "1", "", "", "TMH", ""};
  EXPECT_EQ(Key(h), "ping|||1|||TMH|");
  // Clearing record_type alone empties the whole key, although target_type is still set.
  h.record_type.clear();
  EXPECT_EQ(Key(h), "");
}

}  // namespace
}  // namespace velk::frames
