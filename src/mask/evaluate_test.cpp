/*
 * Exercises Evaluate, the handler checks it reaches, and BuildReply, on payloads made by editing
 * the catalog's examples with the testing helpers. ErrorCodes runs a table of Case values in
 * strict mode against one shared Contents and compares every field a finding touches. The later
 * tests compare strict with relaxed judging, store masks and values through apply and check what
 * was kept, and parse BuildReply's text to check each reply member. Tests that call apply change
 * their own Contents, so later evaluations in the same test see the stored mask.
 */
#include "mask/evaluate.hpp"


#include <set>

#include <gtest/gtest.h>

#include "jws/jws.hpp"
#include "mask/testing.hpp"

namespace velk::mask::detail {
namespace {

namespace json = boost::json;
using testing::DisplayFields;
using testing::Edit;
using testing::Example;
using testing::Head;
using testing::MaskFields;
using testing::MaskOf;
using testing::Received;

// "8-4-4-4-12" lowercase hex, version 4, variant 8-b.
bool IsUuid4(std::string_view u) {
  // A valid id has 36 characters, with dashes at exactly 8, 13, 18 and 23. Every other character
  // is lowercase hex. Index 14 is the version digit, which must be 4, and index 19 is the variant,
  // which must be 8 to b. "…-4968-8776-…" passes; "…-3968-…" and "…-c776-…" fail.
  if (u.size() != 36) return false;
  for (size_t i = 0; i < u.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (u[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(u[i]) == std::string_view::npos) return false;
  }
  return u[14] == '4' && std::string_view("89ab").find(u[19]) != std::string_view::npos;
}

// The node's own type and id are set after Prepare. They are the defaults BuildReply uses for
// origin_type and origin_id.
Contents Prepared() {
  Contents c;
  auto st = Prepare(testing::Cat(), c);
  EXPECT_TRUE(st) << st.error().Text();
  c.node_type = "LDU";
  c.node_id = "P:LDU-IWS-0017";
  return c;
}

// The payloads of the catalog's examples.
std::string Ping() { return Example("ping_request"); }
std::string MaskOutput() { return Example("mask_output_request"); }
std::string DisplayOutput() { return Example("display_output_request"); }

// Only its readability matters. With it in frame.jwt, a payload that is not an object gives 201
// instead of 103.
std::string ValidJws() {
  auto key = jws::GenerateKey();
  auto compact = jws::Sign(R"({"head":{}})", *key, "");
  return *compact;
}

// The default jwt is unreadable, so every non-object payload expects 103 unless a case supplies
// ValidJws.
struct Case {
  std::string name;
  std::string payload;
  std::string verification = "valid";
  std::string jwt = "not-a-jws";
  // Expected:
  std::string code;
  std::string text;
  std::vector<std::string> details;
  std::vector<ParsedEntry> parsed;
  std::string no_reply;
};

// Empty expected vectors and strings mean no finding, no parsed entry and a reply is due.
void Expect(const Case& c, const Evaluation& ev) {
  EXPECT_EQ(ev.code, c.code) << c.name;
  EXPECT_EQ(ev.text, c.text) << c.name;
  EXPECT_EQ(ev.details, c.details) << c.name;
  EXPECT_EQ(ev.parsed, c.parsed) << c.name;
  EXPECT_EQ(ev.no_reply, c.no_reply) << c.name;
}

TEST(Evaluate, ErrorCodes) {
  // These must equal the no_reply texts in evaluate.cpp word for word.
  const std::string no_head = "no head to answer";
  const std::string response = "a response: correlated, never answered";
  // The head schema's record_type pattern, as its validator prints it in a "does not match
  // pattern" message.
  const std::string pattern = "^[0-9A-Za-z.,;:%&$#*_/\\-+ !?(){}\\[\\]@~=]*$";
  // Ordering cases to note. An invalid signature with an unknown type keeps 104 as code, but the
  // 211 still enters details and parsed. "<>" breaks two schema rules, so there are two 211
  // entries and no third from step 8. An empty record hides the schema's record members. Index 17
  // in "a mask that cannot be read" is the pushed string after the seventeen fields 0-16. The last
  // case shows 104 keeping the layout check from producing 864.
  const std::vector<Case> cases = {
      {.name = "a valid ping", .payload = Ping(), .code = "000000"},
      {.name = "no key stored for the peer is judged like a valid signature",
       .payload = Ping(), .verification = "no-key", .code = "000000"},
      {.name = "not an object and no JWS",
       .payload = "hello there",
       .code = "103FFF",
       .text = "the frame is not a readable compact JWS: jws: malformed compact token",
       .details = {"103FFF the frame is not a readable compact JWS: jws: malformed compact token"},
       .no_reply = no_head},
      {.name = "payload null and no JWS",
       .payload = "null",
       .code = "103FFF",
       .text = "the frame is not a readable compact JWS: jws: malformed compact token",
       .details = {"103FFF the frame is not a readable compact JWS: jws: malformed compact token"},
       .no_reply = no_head},
      {.name = "payload null in a readable JWS",
       .payload = "null",
       .jwt = ValidJws(),
       .code = "201FFF",
       .text = "the payload is not a JSON object",
       .details = {"201FFF the payload is not a JSON object"},
       .no_reply = no_head},
      {.name = "an array in a readable JWS",
       .payload = "[1]",
       .jwt = ValidJws(),
       .code = "201FFF",
       .text = "the payload is not a JSON object",
       .details = {"201FFF the payload is not a JSON object"},
       .no_reply = no_head},
      {.name = "no head",
       .payload = Edit(Ping(), [](json::object& m) { m.erase("head"); }),
       .code = "202FFF",
       .text = "the message has no head object",
       .details = {"202FFF the message has no head object"},
       .no_reply = no_head},
      {.name = "head null",
       .payload = Edit(Ping(), [](json::object& m) { m["head"] = nullptr; }),
       .code = "202FFF",
       .text = "the message has no head object",
       .details = {"202FFF the message has no head object"},
       .no_reply = no_head},
      {.name = "a response is never answered, even with a bad signature",
       .payload = Edit(Ping(), [](json::object& m) { Head(m)["record_direction"] = "response"; }),
       .verification = "invalid",
       .no_reply = response},
      {.name = "a JSON object that was no JWS has an invalid signature",
       .payload = Ping(),
       .verification = "invalid",
       .code = "104FFF",
       .text = "the signature does not match the key stored for this peer",
       .details = {"104FFF the signature does not match the key stored for this peer"}},
      {.name = "invalid signature and unknown type",
       .payload = Edit(Ping(), [](json::object& m) { Head(m)["record_type"] = "status"; }),
       .verification = "invalid",
       .code = "104FFF",
       .text = "the signature does not match the key stored for this peer",
       .details = {"104FFF the signature does not match the key stored for this peer",
                   "211FFF record_type status is not supported: this node takes mask_output, display_output, ping"},
       .parsed = {{"head/record_type", "211FFF"}}},
      {.name = "unknown record type",
       .payload = Edit(Ping(), [](json::object& m) { Head(m)["record_type"] = "status"; }),
       .code = "211FFF",
       .text = "record_type status is not supported: this node takes mask_output, display_output, ping",
       .details = {"211FFF record_type status is not supported: this node takes mask_output, display_output, ping"},
       .parsed = {{"head/record_type", "211FFF"}}},
      {.name = "a record type that breaks the head schema is reported once",
       .payload = Edit(Ping(), [](json::object& m) { Head(m)["record_type"] = "<>"; }),
       .code = "211FFF",
       .text = "record_type: shorter than minLength 3",
       .details = {"211FFF record_type: shorter than minLength 3",
                   "211FFF record_type: does not match pattern " + pattern},
       .parsed = {{"head/record_type", "211FFF"}, {"head/record_type", "211FFF"}}},
      {.name = "direction internal",
       .payload = Edit(Ping(), [](json::object& m) { Head(m)["record_direction"] = "internal"; }),
       .code = "212FFF",
       .text = "record_direction internal: only requests are answered",
       .details = {"212FFF record_direction internal: only requests are answered"},
       .parsed = {{"head/record_direction", "212FFF"}}},
      {.name = "direction breaking the schema",
       .payload = Edit(Ping(), [](json::object& m) { Head(m)["record_direction"] = "REQUEST"; }),
       .code = "212FFF",
       .text = "record_direction: does not match pattern ^[a-z]*$",
       .details = {"212FFF record_direction: does not match pattern ^[a-z]*$"},
       .parsed = {{"head/record_direction", "212FFF"}}},
      {.name = "head lacking a member",
       .payload = Edit(Ping(), [](json::object& m) { Head(m).erase("record_pagination"); }),
       .code = "214FFF",
       .text = "record_pagination: required property missing",
       .details = {"214FFF record_pagination: required property missing"},
       .parsed = {{"head/record_pagination", "214FFF"}}},
      {.name = "an unknown head member",
       .payload = Edit(Ping(), [](json::object& m) { Head(m)["colour"] = "red"; }),
       .code = "203FFF",
       .text = "colour: property not allowed",
       .details = {"203FFF colour: property not allowed"},
       .parsed = {{"head/colour", "203FFF"}}},
      {.name = "empty record",
       .payload = Edit(MaskOutput(), [](json::object& m) { m["record"] = json::object(); }),
       .code = "301FFF",
       .text = "the record is empty",
       .details = {"301FFF the record is empty"},
       .parsed = {{"record", "301FFF"}}},
      {.name = "record null",
       .payload = Edit(Ping(), [](json::object& m) { m["record"] = nullptr; }),
       .code = "301FFF",
       .text = "record: expected \"object\", got null",
       .details = {"301FFF record: expected \"object\", got null"},
       .parsed = {{"record", "301FFF"}}},
      {.name = "missing references",
       .payload = Edit(Ping(), [](json::object& m) { m.erase("references"); }),
       .code = "302FFF",
       .text = "references: required property missing",
       .details = {"302FFF references: required property missing"},
       .parsed = {{"references", "302FFF"}}},
      {.name = "mask_sign null",
       .payload = Edit(MaskOutput(), [](json::object& m) { MaskOf(m)["mask_sign"] = nullptr; }),
       .code = "303FFF",
       .text = "record/mask/mask_sign: expected \"string\", got null",
       .details = {"303FFF record/mask/mask_sign: expected \"string\", got null"},
       .parsed = {{"record/mask/mask_sign", "303FFF"}}},
      {.name = "velk breaking its pattern",
       .payload = Edit(Ping(), [](json::object& m) { m["velk"] = "ftp://x"; }),
       .code = "203FFF",
       .text = "velk: does not match pattern ^https?://[0-9A-Za-z._~:/?#\\[\\]@!$&'()*+,;=%\\-]+$",
       .details = {"203FFF velk: does not match pattern ^https?://[0-9A-Za-z._~:/?#\\[\\]@!$&'()*+,;=%\\-]+$"},
       .parsed = {{"velk", "203FFF"}}},
      {.name = "a body finding of another kind",
       .payload = Edit(Ping(), [](json::object& m) { m["record"].as_object()["ping"] = 5; }),
       .code = "4FFFFF",
       .text = "record/ping: expected [\"string\",\"null\"], got number",
       .details = {"4FFFFF record/ping: expected [\"string\",\"null\"], got number"},
       .parsed = {{"record/ping", "4FFFFF"}}},
      {.name = "a field outside the grid",
       .payload = Edit(MaskOutput(), [](json::object& m) { MaskFields(m)[16].as_object()["field_position_text_line"] = 18; }),
       .code = "864FFF",
       .text = "record/mask/mask_fields/16: I:1017 line 18 outside 1-16",
       .details = {"864FFF record/mask/mask_fields/16: I:1017 line 18 outside 1-16"},
       .parsed = {{"record/mask/mask_fields/16", "864FFF"}}},
      {.name = "a mask that cannot be read",
       .payload = Edit(MaskOutput(), [](json::object& m) { MaskFields(m).push_back("x"); }),
       .code = "4FFFFF",
       .text = "the mask cannot be read: mask_fields/17: expected object, got string",
       .details = {"4FFFFF the mask cannot be read: mask_fields/17: expected object, got string"},
       .parsed = {{"record/mask", "4FFFFF"}}},
      {.name = "mask_id null",
       .payload = Edit(MaskOutput(), [](json::object& m) { MaskOf(m)["mask_id"] = nullptr; }),
       .code = "302FFF",
       .text = "mask_id is empty, so no display_output could name this mask",
       .details = {"302FFF mask_id is empty, so no display_output could name this mask"},
       .parsed = {{"record/mask/mask_id", "302FFF"}}},
      {.name = "mask null",
       .payload = Edit(MaskOutput(), [](json::object& m) { m["record"].as_object()["mask"] = nullptr; }),
       .code = "302FFF",
       .text = "mask_id is empty, so no display_output could name this mask",
       .details = {"302FFF mask_id is empty, so no display_output could name this mask"},
       .parsed = {{"record/mask/mask_id", "302FFF"}}},
      {.name = "values for a mask never received",
       .payload = DisplayOutput(),
       .code = "840FFF",
       .text = "display_mask_id I:1000 names no mask this node has; send its mask_output first",
       .details = {"840FFF display_mask_id I:1000 names no mask this node has; send its mask_output first"},
       .parsed = {{"record/display/display_mask_id", "840FFF"}}},
      {.name = "an earlier finding keeps the layout check from running",
       .payload = Edit(MaskOutput(), [](json::object& m) { MaskFields(m)[16].as_object()["field_position_text_line"] = 18; }),
       .verification = "invalid",
       .code = "104FFF",
       .text = "the signature does not match the key stored for this peer",
       .details = {"104FFF the signature does not match the key stored for this peer"}},
  };
  // Evaluate only reads Contents and apply is never called in this loop, so the cases cannot
  // affect one another. "values for a mask never received" depends on no mask being stored.
  Contents contents = Prepared();
  for (const auto& c : cases) {
    frames::Frame f = Received(c.payload);
    // Received supplies the payload; the verification state and the token are set from the case
    // after it.
    f.verification = c.verification;
    f.jwt = c.jwt;
    Evaluation ev = Evaluate(contents, f, /*strict=*/true);
    Expect(c, ev);
    // apply is set only on acceptance, so any finding must leave it empty.
    if (ev.code != "000000") {
      EXPECT_FALSE(ev.apply) << c.name << ": nothing is stored after a finding";
    }
  }
}

TEST(Evaluate, KeepsWhatTheReplyNeeds) {
  Contents contents = Prepared();
  // Both the head and the record repeat a member, which shows how duplicates are read.
  std::string payload = R"({"velk":"https://x.example/v/","head":{"record_type":"ping","record_type":"mask_output"},
    "record":{"b":1,"a":2,"b":3},"references":[]})";
  Evaluation ev = Evaluate(contents, Received(payload), true);
  // velk stays raw, quotes included, for the reply to copy.
  EXPECT_EQ(ev.velk, R"("https://x.example/v/")");
  // head_raw keeps both duplicates; only the head map collapses them.
  EXPECT_EQ(ev.head_raw, R"({"record_type":"ping","record_type":"mask_output"})");
  EXPECT_EQ(ev.record_type, "mask_output") << "the last of duplicate members counts";
  // record_keys keeps duplicates and document order, so the reply's parsed map can list "b" once
  // and "a" after it.
  EXPECT_EQ(ev.record_keys, (std::vector<std::string>{"b", "a", "b"}));
}

TEST(Evaluate, StrValueAndObjectKeys) {
  // Escapes are decoded; null, numbers, empty input and an unterminated string all give "".
  EXPECT_EQ(Str(R"("a\"b")"), "a\"b");
  EXPECT_EQ(Str("null"), "");
  EXPECT_EQ(Str("5"), "");
  EXPECT_EQ(Str(""), "");
  EXPECT_EQ(Str(R"("broken)"), "");
  // Leading and trailing spaces are allowed; nested members such as y are not listed.
  EXPECT_EQ(ObjectKeys(R"( {"x":{"y":1},"z":[]} )"), (std::vector<std::string>{"x", "z"}));
  EXPECT_TRUE(ObjectKeys("[1]").empty());
  EXPECT_TRUE(ObjectKeys("null").empty());
}

// A Contents holding the catalog's 17-field mask, stored through the evaluation's apply step.
Contents WithMask(std::string mask_payload = MaskOutput()) {
  Contents c = Prepared();
  // The second argument to Received names the frame; it becomes the stored mask's from, as
  // "f-relaxed" shows below.
  Evaluation ev = Evaluate(c, Received(mask_payload, "f-mask"), true);
  EXPECT_EQ(ev.code, "000000") << ev.text;
  if (ev.apply) ev.apply(c);
  return c;
}

TEST(CheckMask, StrictOffAcceptsWithRemarks) {
  Contents c = Prepared();
  std::string payload = Edit(MaskOutput(), [](json::object& m) {
    // TEXT.CHARS as the string "40" counts as no grid size, which gives 8FF in strict mode and a
    // stored chars of 0.
    MaskOf(m)["mask_specs"].as_object()["TEXT.CHARS"] = "40";
    MaskFields(m)[2].as_object()["field_position_text_char"] = 14;  // onto I:1002 (chars 1-14)
  });
  Evaluation strict = Evaluate(c, Received(payload), true);
  // The specs finding comes before the field finding, so it decides code and text, and both paths
  // appear in parsed.
  EXPECT_EQ(strict.code, "8FFFFF");
  EXPECT_EQ(strict.text, "record/mask/mask_specs: mask_specs has no TEXT.CHARS and TEXT.LINES grid size");
  EXPECT_EQ(strict.parsed, (std::vector<ParsedEntry>{{"record/mask/mask_specs", "8FFFFF"},
                                                     {"record/mask/mask_fields/2", "8FFFFF"}}));

  Evaluation ev = Evaluate(c, Received(payload, "f-relaxed"), false);
  EXPECT_EQ(ev.code, "000000");
  EXPECT_EQ(ev.mask_id, "I:1000");
  // With strict off, each former finding becomes a details remark with the "accepted with strict
  // checks off:" prefix. No code is set and parsed stays empty.
  EXPECT_EQ(ev.details,
            (std::vector<std::string>{
                "accepted with strict checks off: record/mask/mask_specs: mask_specs has no TEXT.CHARS and TEXT.LINES "
                "grid size",
                "accepted with strict checks off: record/mask/mask_fields/2: I:1003 overlaps I:1002 at line 3 char 14"}));
  EXPECT_TRUE(ev.parsed.empty());
  ASSERT_TRUE(ev.apply);
  ev.apply(c);
  ASSERT_EQ(c.masks.size(), 1u);
  const Mask& m = *c.masks[0];
  EXPECT_EQ(m.id, "I:1000");
  EXPECT_EQ(m.sign, "MASK.CHARGE");
  EXPECT_EQ(m.from, "f-relaxed");
  EXPECT_EQ(m.chars, 0);
  EXPECT_EQ(m.lines, 16);
  // The two relaxed findings are kept with the stored mask.
  EXPECT_EQ(m.issues.size(), 2u);
  // Storing a mask makes it the active one.
  EXPECT_EQ(c.active, "I:1000");
  // The mask is stored as the record's mask member as received; serialize of the parsed payload
  // gives the comparable form.
  EXPECT_EQ(m.mask, json::serialize(json::parse(payload).at("record").at("mask"))) << "the mask as received";
}

TEST(CheckMask, NoIdWithStrictOffIsStoredButTakesNoValue) {
  Contents c = WithMask();
  std::string payload = Edit(MaskOutput(), [](json::object& m) { MaskFields(m)[0].as_object()["field_id"] = nullptr; });
  // Strict mode rejects the mask whose first field has a null field_id, with 870.
  EXPECT_EQ(Evaluate(c, Received(payload), true).code, "870FFF");
  Evaluation ev = Evaluate(c, Received(payload), false);
  ASSERT_EQ(ev.code, "000000");
  ev.apply(c);
  // Relaxed mode stores it, and its first issue is the noid rule.
  EXPECT_EQ(c.masks[0]->issues[0].rule, "noid");
  // The title's value no longer binds to any field.
  Evaluation values = Evaluate(c, Received(DisplayOutput()), true);
  EXPECT_EQ(values.code, "870FFF");
  EXPECT_EQ(values.text, "record/display/display_fields/0: field_id I:1001 is not a field of I:1000");
}

TEST(CheckMask, ChargepointWarningPassesStrict) {
  Contents c = Prepared();
  Evaluation ev = Evaluate(c, Received(Example("mask_output_request", "example_chargepoint")), true);
  // A chargepoint mask with a warn-level issue passes strict judging, and nothing is added to
  // details.
  ASSERT_EQ(ev.code, "000000");
  EXPECT_TRUE(ev.details.empty());
  ev.apply(c);
  // The warn-level issue is still kept with the stored mask.
  EXPECT_EQ(c.masks[0]->issues,
            (std::vector<Issue>{{27, "I:1125", "warn", "same field_sign and field_type as I:1122", "samesign"}}));
}

TEST(CheckDisplay, ValuesAreBoundByFieldId) {
  Contents c = WithMask();
  std::string payload = Edit(DisplayOutput(), [](json::object& m) {
    auto& fields = DisplayFields(m);
    // A null field_value is stored as an empty list.
    fields[0].as_object()["field_value"] = nullptr;
    // Each array element is stored as text: 12.5, true and 3 as written, null as "", an object as
    // compact JSON.
    fields[1].as_object()["field_value"] = json::array{12.5, true, nullptr, 3, json::object{{"a", 1}}};
    testing::Display(m).erase("display_regions");
  });
  Evaluation ev = Evaluate(c, Received(payload, "f-values"), true);
  ASSERT_EQ(ev.code, "000000") << ev.text;
  EXPECT_EQ(ev.mask_id, "I:1000");
  ev.apply(c);
  const Mask& m = *c.masks[0];
  EXPECT_EQ(m.values.size(), 17u);
  EXPECT_EQ(m.values.at("I:1001"), std::vector<std::string>{});
  EXPECT_EQ(m.values.at("I:1002"), (std::vector<std::string>{"12.5", "true", "", "3", R"({"a":1})"}));
  EXPECT_EQ(m.values.at("I:1003"), (std::vector<std::string>{"L\u00e4dt", "Charging"}));
  // With display_regions erased, the stored regions are an empty list.
  EXPECT_EQ(m.regions, std::vector<std::string>{}) << "absent regions become an empty list";
  // values_from is "received:" followed by the frame's name, and values_at is the timestamp
  // Received gives its frames.
  EXPECT_EQ(m.values_from, "received:f-values");
  EXPECT_EQ(m.values_at, testing::Received("").ts);
  // Storing values for a mask also makes that mask active.
  EXPECT_EQ(c.active, "I:1000");
}

TEST(CheckDisplay, Mismatches) {
  Contents c = WithMask();
  const std::string sign_none = "record/display/display_mask_sign: (none), but mask I:1000 is MASK.CHARGE";
  const std::string unknown = "record/display/display_fields/0: field_id (none) is not a field of I:1000";
  const std::string other_sign =
      "record/display/display_fields/1: field_id I:1002 has field_sign LABEL.STATE in the mask, not LABEL.OTHER";
  std::string payload = Edit(DisplayOutput(), [](json::object& m) {
    testing::Display(m)["display_mask_sign"] = nullptr;
    DisplayFields(m)[0].as_object()["field_id"] = nullptr;
    DisplayFields(m)[1].as_object()["field_sign"] = "LABEL.OTHER";
  });

  Evaluation strict = Evaluate(c, Received(payload), true);
  // Findings keep check order: 862 for the mask sign, then 870 for the null id and 871 for the
  // other sign. The first one decides the code, and a rejected request gets no apply.
  EXPECT_EQ(strict.code, "862FFF") << "the sign of the mask comes first";
  EXPECT_EQ(strict.text, sign_none);
  EXPECT_EQ(strict.details,
            (std::vector<std::string>{"862FFF " + sign_none, "870FFF " + unknown, "871FFF " + other_sign}));
  EXPECT_EQ(strict.parsed, (std::vector<ParsedEntry>{{"record/display/display_mask_sign", "862FFF"},
                                                     {"record/display/display_fields/0", "870FFF"},
                                                     {"record/display/display_fields/1", "871FFF"}}));
  EXPECT_FALSE(strict.apply);

  Evaluation relaxed = Evaluate(c, Received(payload), false);
  ASSERT_EQ(relaxed.code, "000000");
  // Relaxed mode keeps the same three remarks. The unknown id is "ignored" while the other two are
  // "accepted".
  EXPECT_EQ(relaxed.details, (std::vector<std::string>{"accepted with strict checks off: " + sign_none,
                                                       "ignored with strict checks off: " + unknown,
                                                       "accepted with strict checks off: " + other_sign}));
  relaxed.apply(c);
  // Applying keeps I:1002's value under the wrong sign but drops the value that named no field.
  EXPECT_FALSE(c.masks[0]->values.contains("I:1001")) << "a value for an unknown id is dropped";
  EXPECT_EQ(c.masks[0]->values.at("I:1002"), (std::vector<std::string>{"Status", "State"}))
      << "a value under another sign is kept";
}

TEST(CheckDisplay, UnknownMaskWhateverStrictSays) {
  Contents c = WithMask();
  for (bool strict : {true, false}) {
    // Any display_mask_id naming no stored mask gives 840 in both modes. Null and "" both print
    // "(none)" in the text.
    for (json::value id : {json::value("I:9"), json::value(nullptr), json::value("")}) {
      std::string payload = Edit(DisplayOutput(), [&](json::object& m) { testing::Display(m)["display_mask_id"] = id; });
      Evaluation ev = Evaluate(c, Received(payload), strict);
      std::string shown = id.is_string() && !id.as_string().empty() ? "I:9" : "(none)";
      EXPECT_EQ(ev.code, "840FFF");
      EXPECT_EQ(ev.text, "display_mask_id " + shown + " names no mask this node has; send its mask_output first");
      EXPECT_FALSE(ev.apply);
    }
  }
}

TEST(CheckDisplay, SecondValuesReplaceTheFirstAndRepeatedIdsBindToTheLastField) {
  // The title field I:1001 appears again as the last field with another sign (strict off).
  std::string mask = Edit(MaskOutput(), [](json::object& m) {
    // The copy keeps field_id I:1001, so the mask holds that id twice. Its other sign and line let
    // it be stored with strict off.
    json::object extra = MaskFields(m)[0].as_object();
    extra["field_sign"] = "TITLE.OTHER";
    extra["field_position_text_line"] = 15;
    MaskFields(m).push_back(extra);
  });
  Contents c = Prepared();
  Evaluation stored = Evaluate(c, Received(mask), false);
  ASSERT_EQ(stored.code, "000000");
  stored.apply(c);

  Evaluation first = Evaluate(c, Received(DisplayOutput(), "f-v1"), false);
  ASSERT_EQ(first.code, "000000");
  // The first values use TITLE.TEXT, the first field's sign. They get a remark about TITLE.OTHER
  // because the repeated id binds to the last field.
  EXPECT_EQ(first.details, std::vector<std::string>{
                               "accepted with strict checks off: record/display/display_fields/0: field_id I:1001 has "
                               "field_sign TITLE.OTHER in the mask, not TITLE.TEXT"});
  first.apply(c);
  std::string second_payload = Edit(DisplayOutput(), [](json::object& m) {
    auto& fields = DisplayFields(m);
    fields.erase(fields.begin() + 1, fields.end());
    // Only the title value is left, now with the last field's sign, so strict judging passes.
    fields[0].as_object()["field_sign"] = "TITLE.OTHER";
  });
  Evaluation second = Evaluate(c, Received(second_payload, "f-v2"), true);
  ASSERT_EQ(second.code, "000000") << second.text;
  second.apply(c);
  // A size of 1 shows the second values replace the first set entirely.
  EXPECT_EQ(c.masks[0]->values.size(), 1u) << "no merge with the first values";
  EXPECT_EQ(c.masks[0]->values_from, "received:f-v2");
}

TEST(Reply, SplitLabelAndUuid) {
  EXPECT_EQ(SplitLabel("CSU / E:1"), std::make_pair(std::string("CSU"), std::string("E:1")));
  // find takes the first separator, so the rest, " / x" included, becomes the id.
  EXPECT_EQ(SplitLabel("CSU / E:1 / x"), std::make_pair(std::string("CSU"), std::string("E:1 / x")));
  // The bad labels cover no separator, nothing after it, a four- or two-byte type, and a separator
  // without spaces.
  for (const char* bad : {"", "CSU", "CSU / ", "CSUX / E:1", "CS / E:1", "CSU/E:1"}) {
    EXPECT_EQ(SplitLabel(bad), std::make_pair(std::string("UNK"), std::string("P:UNKNOWN"))) << bad;
  }
  EXPECT_TRUE(IsUuid4("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"));
  EXPECT_FALSE(IsUuid4("0f1e2d3c-4b5a-3968-8776-a5b4c3d2e1f0"));
  EXPECT_FALSE(IsUuid4("0f1e2d3c-4b5a-4968-c776-a5b4c3d2e1f0"));
  // 100 generated ids must all be well-formed and all distinct.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string u = Uuid();
    EXPECT_TRUE(IsUuid4(u)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
}

json::value ReplyFor(const Contents& c, const std::string& payload, std::string node_label = "CSU / E:1",
                     bool strict = true) {
  frames::Frame f = Received(payload);
  // The peer label replaces the frame's own, so SplitLabel defaults can be tested.
  f.peer.node_id = std::move(node_label);
  Evaluation ev = Evaluate(c, f, strict);
  return json::parse(BuildReply(c, ev, f.peer));
}

TEST(Reply, AcceptedPing) {
  Contents c = Prepared();
  std::string payload = Edit(Ping(), [](json::object& m) {
    auto& h = Head(m);
    h["origin_type"] = "CSU";
    h["origin_id"] = "E:1";
    h["target_type"] = "LDU";
    h["target_id"] = "E:2";
    h["record_pagination"] = 12;
    h["context_type"] = "CRG";
    h["context_id"] = "G:1";
  });
  frames::Frame f = Received(payload);
  Evaluation ev = Evaluate(c, f, true);
  std::string text = BuildReply(c, ev, f.peer);
  // Indenting the text again changes nothing, so the reply is already two-space indented.
  EXPECT_EQ(text, base::IndentJson(text)) << "two-space indented";
  json::value reply = json::parse(text);
  const json::object& head = reply.at("head").as_object();
  EXPECT_EQ(reply.at("velk"), "https://velk.network/schema/1.3.0/");
  EXPECT_EQ(head.at("record_type"), "ping");
  EXPECT_EQ(head.at("record_direction"), "response");
  // The request's pagination 12 becomes 13.
  EXPECT_EQ(head.at("record_pagination"), 13);
  EXPECT_EQ(head.at("record_version"), "1.3.0");
  // The request's target becomes the origin and its origin the target.
  EXPECT_EQ(head.at("origin_type"), "LDU");
  EXPECT_EQ(head.at("origin_id"), "E:2");
  EXPECT_EQ(head.at("target_type"), "CSU");
  EXPECT_EQ(head.at("target_id"), "E:1");
  EXPECT_EQ(head.at("context_type"), "CRG");
  EXPECT_EQ(head.at("context_id"), "G:1");
  EXPECT_EQ(head.at("error_code"), "000000");
  EXPECT_FALSE(head.contains("error_text"));
  const std::string udt(head.at("record_udt").as_string());
  auto parsed_udt = base::Time::ParseRfc3339(udt);
  ASSERT_TRUE(parsed_udt) << udt;
  // record_udt is the current time in whole seconds with the local offset, so parsing and
  // reformatting it gives it back unchanged.
  EXPECT_EQ(parsed_udt->FormatSeconds(), udt) << "whole seconds with the local offset";
  EXPECT_EQ(parsed_udt->OffsetSeconds(), base::LocalOffset(parsed_udt->UnixSeconds()));
  std::vector<std::string> keys;
  for (const auto& m : head) keys.push_back(m.key());
  // The head members come in a fixed order, and error_text is left out for 000000.
  EXPECT_EQ(keys, (std::vector<std::string>{"record_type", "record_direction", "record_udt", "record_pagination",
                                            "record_version", "origin_type", "origin_id", "target_type", "target_id",
                                            "context_type", "context_id", "error_code"}));
  EXPECT_EQ(base::ToJson(reply.at("record")),
            base::ToJson(json::parse(Example("ping_response")).at("record")));
  // The fixed entries appear in order, with the record's one member "ping" after record.
  EXPECT_EQ(base::ToJson(reply.at("parsed")),
            R"({"record":"000000","record/ping":"000000","participants":"000000","references":"000000"})");
  EXPECT_EQ(base::ToJson(reply.at("participants")), "[]");
  const json::array& refs = reply.at("references").as_array();
  ASSERT_EQ(refs.size(), 1u);
  // The only reference holds the request's head, and its id is "G:" plus a version-4 UUID.
  EXPECT_EQ(base::ToJson(refs[0].at("head")), base::ToJson(json::parse(payload).at("head")));
  const std::string ref_id(refs[0].at("reference_id").as_string());
  EXPECT_TRUE(ref_id.starts_with("G:") && IsUuid4(std::string_view(ref_id).substr(2))) << ref_id;
  std::vector<std::string> top;
  for (const auto& m : reply.as_object()) top.push_back(m.key());
  EXPECT_EQ(top, (std::vector<std::string>{"velk", "head", "record", "parsed", "participants", "references"}));
}

TEST(Reply, RejectedMaskNamesThePath) {
  Contents c = Prepared();
  std::string payload =
      Edit(MaskOutput(), [](json::object& m) { MaskFields(m)[3].as_object()["field_position_text_char"] = 45; });
  json::value reply = ReplyFor(c, payload);
  EXPECT_EQ(reply.at("head").at("error_code"), "864FFF");
  EXPECT_EQ(reply.at("head").at("error_text"), "record/mask/mask_fields/3: I:1004 chars 45-45 outside 1-40");
  // record/mask is set by the first-level rule and record/features keeps 000000. The finding's own
  // path comes after references because it is appended after the fixed entries.
  EXPECT_EQ(base::ToJson(reply.at("parsed")),
            R"({"record":"864FFF","record/mask":"864FFF","record/features":"000000","participants":"000000",)"
            R"("references":"000000","record/mask/mask_fields/3":"864FFF"})");
  EXPECT_EQ(base::ToJson(reply.at("record")),
            base::ToJson(json::parse(Example("mask_output_response")).at("record")));
}

TEST(Reply, HeadFindingsAndDefaults) {
  Contents c = Prepared();
  // A bad record_udt is reported last in parsed; the reply's own time is always the current one.
  json::value bad_udt = ReplyFor(c, Edit(Ping(), [](json::object& m) { Head(m)["record_udt"] = "yesterday"; }));
  const json::object& parsed = bad_udt.at("parsed").as_object();
  EXPECT_EQ(std::prev(parsed.end())->key(), "head/record_udt");
  EXPECT_EQ(std::prev(parsed.end())->value(), "213FFF");
  EXPECT_EQ(bad_udt.at("head").at("error_text"), "record_udt: not a valid date-time");

  // A record type that breaks the head schema: "unknown" and an empty record.
  json::value bad_type = ReplyFor(c, Edit(Ping(), [](json::object& m) { Head(m)["record_type"] = "x"; }));
  EXPECT_EQ(bad_type.at("head").at("record_type"), "unknown");
  EXPECT_EQ(base::ToJson(bad_type.at("record")), "{}");

  // velk: repeated when a non-empty text, else the schema identifier base.
  EXPECT_EQ(ReplyFor(c, Edit(Ping(), [](json::object& m) { m["velk"] = "https://velk.network/version-1-3-0/"; }))
                .at("velk"),
            "https://velk.network/version-1-3-0/");
  // Null and "" are not non-empty strings, so both give the schema base, as an absent velk does.
  for (json::value v : {json::value(nullptr), json::value("")}) {
    EXPECT_EQ(ReplyFor(c, Edit(Ping(), [&](json::object& m) { m["velk"] = v; })).at("velk"),
              "https://velk.network/schema/1.3.0/");
  }
  EXPECT_EQ(ReplyFor(c, Edit(Ping(), [](json::object& m) { m.erase("velk"); })).at("velk"),
            "https://velk.network/schema/1.3.0/");

  // Origin with head findings: the target comes from the sender's node label.
  std::string bad_origin = Edit(Ping(), [](json::object& m) {
    Head(m)["origin_type"] = "CSUX";
    Head(m)["origin_id"] = "";
    Head(m)["target_type"] = nullptr;
    Head(m)["context_type"] = "crg";
    Head(m)["context_id"] = 7;
  });
  json::value from_label = ReplyFor(c, bad_origin, "CCU / E:DE*X");
  EXPECT_EQ(from_label.at("head").at("target_type"), "CCU");
  EXPECT_EQ(from_label.at("head").at("target_id"), "E:DE*X");
  EXPECT_EQ(from_label.at("head").at("origin_type"), "LDU") << "this node's type";
  // This differs from contents.node_id, so origin_id comes from the request's own target_id, which
  // had no finding.
  EXPECT_EQ(from_label.at("head").at("origin_id"), "P:ECS-HOST");
  EXPECT_TRUE(from_label.at("head").at("context_type").is_null());
  EXPECT_TRUE(from_label.at("head").at("context_id").is_null());
  // "weird" has no " / " at index 3, so the target falls back to UNK and P:UNKNOWN.
  json::value no_label = ReplyFor(c, bad_origin, "weird");
  EXPECT_EQ(no_label.at("head").at("target_type"), "UNK");
  EXPECT_EQ(no_label.at("head").at("target_id"), "P:UNKNOWN");

  // Pagination: a number of at least 1 without head finding, plus 1; else 1.
  const struct {
    json::value in;
    int64_t out;
  } pages[] = {{0.5, 1}, {7, 8}, {json::value(nullptr), 1}, {"7", 1}, {1e300, 1}};
  for (const auto& p : pages) {
    json::value r = ReplyFor(c, Edit(Ping(), [&](json::object& m) { Head(m)["record_pagination"] = p.in; }));
    if (p.in.is_double() && p.in.as_double() > 1e100) {
      EXPECT_GT(r.at("head").at("record_pagination").as_int64(), 1) << "held at the largest integer";
    } else {
      EXPECT_EQ(r.at("head").at("record_pagination"), p.out) << base::ToJson(p.in);
    }
  }

  // An error text is cleaned for the head schema.
  json::value unknown_type = ReplyFor(c, Edit(Ping(), [](json::object& m) { Head(m)["record_type"] = "status\"x"; }));
  // The quote from the unsupported type is not what shows here; the text is the schema's pattern
  // finding. "^" and each backslash become spaces, which merge with their neighbours, giving " -",
  // " [" and " ]".
  EXPECT_EQ(unknown_type.at("head").at("error_text"),
            "record_type: does not match pattern [0-9A-Za-z.,;:%&$#*_/ -+ !?(){} [ ]@~=]*$");
}

}  // namespace
}  // namespace velk::mask::detail
