/*
 * Judges one received frame and builds the JSON reply that answers it. Evaluate fills an
 * Evaluation in a fixed order of steps. Early structural failures and responses end judging at
 * once. The signature, head schema, direction, record type and body schema findings accumulate,
 * and the handler's own check runs only if nothing was found before it. FailCode records each
 * finding: the first one fixes code and text, and every one extends details and parsed. BuildReply
 * then reads that Evaluation. Its head map and head_bad decide which request head members are
 * mirrored, its parsed findings are folded into a per-path code map, and the raw velk and head are
 * copied into the reply unchanged.
 */
#include "mask/evaluate.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "jws/jws.hpp"

namespace velk::mask::detail {

namespace json = boost::json;

namespace {

constexpr std::string_view kNoHead = "no head to answer";
constexpr std::string_view kResponse = "a response: correlated, never answered";
// JSON pointer of the head definition inside the head schema; step 6 validates the head against it
// alone.
constexpr std::string_view kHeadPointer = "#/$defs/definition_head";

// The four JSON white-space characters; other control bytes count as content.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Lets callers look at the first significant character of a raw value, e.g. to tell an object from
// an array without parsing it.
std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace

// code is moved into parsed only after it has been copied into the details line, so the two
// statements must stay in this order.
void FailCode(Evaluation& ev, std::string code, std::string_view key, std::string text) {
  if (ev.code.empty()) {
    ev.code = code;
    ev.text = text;
  }
  ev.details.push_back(code + " " + text);
  if (!key.empty()) ev.parsed.push_back(ParsedEntry{std::string(key), std::move(code)});
}

// The '"' test turns numbers, null, objects and empty input into "" without a full parse. Escapes
// are decoded: the raw "a\"b" gives a"b.
std::string Str(std::string_view raw) {
  raw = TrimLeft(raw);
  if (raw.empty() || raw.front() != '"') return "";
  auto v = base::ParseJson(raw);
  if (!v || !v->is_string()) return "";
  return std::string(v->get_string());
}

// Only top-level names are listed, in document order and with duplicates. {"b":1,"a":2,"b":3}
// gives b, a, b.
std::vector<std::string> ObjectKeys(std::string_view raw) {
  std::vector<std::string> keys;
  if (!TrimLeft(raw).starts_with('{')) return keys;
  auto members = base::RawMembers(raw);
  if (!members) return keys;
  keys.reserve(members->size());
  for (auto& m : *members) keys.push_back(std::move(m.name));
  return keys;
}

const std::string* ExactMember(const std::vector<base::RawMember>& members, std::string_view name) {
  // Scanning from the back returns the last of duplicate members, the same member a map would
  // keep.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == name) return &it->raw;
  }
  return nullptr;
}

const std::string* RecordMember(const std::vector<base::RawMember>& members, std::string_view name) {
  // An exact name beats a case-insensitive one even when the case-insensitive match comes earlier
  // in the document; among case-insensitive matches the first wins.
  if (const std::string* exact = ExactMember(members, name)) return exact;
  for (const auto& m : members) {
    if (base::EqualFold(m.name, name)) return &m.raw;
  }
  return nullptr;
}

Evaluation Evaluate(const Contents& contents, const frames::Frame& frame, bool strict) {
  Evaluation ev;
  // 1. A JSON object, else the frame cannot be answered.
  auto top = base::RawMembers(frame.payload);
  if (!top) {
    // The JWT is parsed only when the payload is not an object. An unreadable token gives 103; a
    // readable one means the payload itself was wrong, which gives 201. Both end with no_reply,
    // since there is no head to address.
    if (auto token = jws::Parse(frame.jwt); !token) {
      Fail(ev, "103", "", "the frame is not a readable compact JWS: {}", token.error().Text());
    } else {
      Fail(ev, "201", "", "the payload is not a JSON object");
    }
    ev.no_reply = kNoHead;
    return ev;
  }
  // 2. A head object.
  const std::string* head = ExactMember(*top, "head");
  std::optional<std::vector<base::RawMember>> head_members;
  if (head != nullptr) {
    // A head that is present but not an object, for example null, leaves head_members empty and is
    // judged like a missing head (202).
    if (auto members = base::RawMembers(*head)) head_members = std::move(*members);
  }
  if (!head_members) {
    Fail(ev, "202", "", "the message has no head object");
    ev.no_reply = kNoHead;
    return ev;
  }
  // 3. What the reply and the checks need.
  if (const std::string* velk = ExactMember(*top, "velk")) ev.velk = *velk;
  ev.head_raw = *head;
  // insert_or_assign makes the last of duplicate head members win. A head with record_type "ping"
  // then "mask_output" is judged as mask_output.
  for (auto& m : *head_members) ev.head.insert_or_assign(std::move(m.name), std::move(m.raw));
  // Absent or non-string members read as "". That makes a missing record_direction differ from
  // "request" in step 7.
  auto head_str = [&ev](std::string_view name) -> std::string {
    auto it = ev.head.find(name);
    return it == ev.head.end() ? "" : Str(it->second);
  };
  ev.record_type = head_str("record_type");
  const std::string* record = ExactMember(*top, "record");
  if (record != nullptr) ev.record_keys = ObjectKeys(*record);
  // 4. Responses are paired with their requests by the frame store, never answered.
  const std::string direction = head_str("record_direction");
  // This returns before the signature check, so a response with an invalid signature gets no code
  // at all.
  if (direction == "response") {
    ev.no_reply = kResponse;
    return ev;
  }
  // 5. A bad signature is a finding; judging goes on.
  if (frame.verification == frames::kInvalid) {
    Fail(ev, "104", "", "the signature does not match the key stored for this peer");
  }
  // 6. The head against the head definition.
  if (auto head_value = base::ParseJson(*head); head_value && contents.head_schema) {
    // Issue paths arrive with the "/head" prefix. HeadCode maps the full path, while the key and
    // text use the member name alone.
    for (const auto& issue : contents.head_schema->ValidateAt(kHeadPointer, *head_value, "/head")) {
      std::string_view member = issue.path;
      if (member.starts_with("/head/")) member.remove_prefix(6);
      // head_bad lets steps 7 and 8 skip a second finding for a member already flagged. It also
      // lets BuildReply fall back to defaults for flagged members.
      ev.head_bad.emplace(member);
      FailCode(ev, HeadCode(issue.path), "head/" + std::string(member),
               std::string(member) + ": " + issue.message);
    }
  }
  // 7. Only requests are answered.
  if (direction != "request" && !ev.head_bad.contains("record_direction")) {
    ev.head_bad.emplace("record_direction");
    Fail(ev, "212", "head/record_direction", "record_direction {}: only requests are answered", direction);
  }
  // 8. A record type the device takes.
  auto handler = contents.handlers.find(ev.record_type);
  // Without a handler there is no request schema and no check, so judging ends here. A record_type
  // the schema already flagged adds no 211 of its own.
  if (handler == contents.handlers.end()) {
    if (!ev.head_bad.contains("record_type")) {
      Fail(ev, "211", "head/record_type", "record_type {} is not supported: this node takes {}", ev.record_type,
           SupportedTypesText());
    }
    return ev;
  }
  // 9. An empty record object.
  bool empty_record = false;
  // record_keys is also empty when record is not an object. The '{' test limits this finding to
  // {}, and empty_record then hides the schema's findings about members under /record/.
  if (ev.record_keys.empty() && record != nullptr && TrimLeft(*record).starts_with('{')) {
    Fail(ev, "301", "record", "the record is empty");
    empty_record = true;
  }
  // 10. The whole message against the type's request schema; the head was judged above.
  if (auto payload = base::ParseJson(frame.payload)) {
    for (const auto& issue : handler->second.schema.Validate(*payload)) {
      const std::string& path = issue.path;
      // The head was judged against its own definition in step 6. Skipping it here avoids
      // reporting each head issue twice.
      if (path == "/head" || path.starts_with("/head/")) continue;
      if (empty_record && path.starts_with("/record/")) continue;
      std::string_view p = path;
      // The key and text drop the leading '/', so "/record/ping" becomes "record/ping". BodyCode
      // still receives the full path, because its rules compare "/record" and "/velk".
      if (p.starts_with('/')) p.remove_prefix(1);
      FailCode(ev, BodyCode(path, issue.message), p, std::string(p) + ": " + issue.message);
    }
  }
  // 11, 12. The type's own check runs only on an otherwise sound request.
  if (!ev.code.empty()) return ev;
  if (handler->second.check != nullptr) {
    // An absent record is passed as an empty view rather than a null pointer.
    handler->second.check(contents, frame, ev, record != nullptr ? std::string_view(*record) : std::string_view(),
                          strict);
  }
  // 13.
  if (ev.code.empty()) ev.code = kNoError;
  return ev;
}

std::pair<std::string, std::string> SplitLabel(std::string_view label) {
  size_t sep = label.find(" / ");
  // The separator must start at index 3 and be followed by at least one character. "CSU / " fails
  // the second test, and "CSU / E:1 / x" splits at the first separator into CSU and "E:1 / x".
  if (sep == std::string_view::npos || sep != 3 || sep + 3 >= label.size()) return {"UNK", "P:UNKNOWN"};
  return {std::string(label.substr(0, 3)), std::string(label.substr(sep + 3))};
}

std::string Uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's random source failed; the device's own fallback source still gives unique ids.
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // The high nibble of byte 6 is forced to 4 (the version). The top two bits of byte 8 are forced
  // to 10, so the fourth group starts with 8, 9, a or b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, giving 8-4-4-4-12. 16 bytes make 32 hex digits plus 4
    // dashes, 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

namespace {

// The request's record_pagination plus one when it is a number of at least 1; else 1.
int64_t NextPagination(std::string_view raw) {
  auto v = base::ParseJson(raw);
  if (!v) return 1;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // 7 gives 8, and 0 or negatives give 1. The largest int64 stays as it is, because adding one
  // would overflow.
  if (v->is_int64()) return v->get_int64() < 1 ? 1 : (v->get_int64() == kMax ? kMax : v->get_int64() + 1);
  // The JSON parser keeps non-negative integers that fit in int64 as int64, so a uint64 value here
  // is always above int64 max.
  if (v->is_uint64()) return kMax;  // beyond int64: held at the largest
  if (v->is_double()) {
    double d = v->get_double();
    // The negated comparison also sends NaN to 1; 0.5 gives 1.
    if (!(d >= 1)) return 1;
    // 9.2e18 is just below int64 max, so the cast below is always in range. 1e300 is held at kMax.
    if (d >= 9.2e18) return kMax;
    // Truncation, then one more: 7.9 gives 8.
    return static_cast<int64_t>(d) + 1;
  }
  return 1;
}

}  // namespace

std::string BuildReply(const Contents& contents, const Evaluation& ev, const frames::Peer& peer) {
  // Used only when the request's origin_type or origin_id is unusable. "CSU / E:1" gives CSU and
  // E:1.
  auto [default_type, default_id] = SplitLabel(peer.node_id);
  const std::string* none = nullptr;
  // The raw head member when it had no finding.
  auto sound = [&](std::string_view name) -> const std::string* {
    if (ev.head_bad.contains(name)) return none;
    auto it = ev.head.find(name);
    return it == ev.head.end() ? none : &it->second;
  };
  // The fallback covers an absent member, a flagged one, a non-string value and an empty string.
  auto text = [&](std::string_view name, std::string_view fallback) -> std::string {
    const std::string* raw = sound(name);
    std::string s = raw != nullptr ? Str(*raw) : "";
    return s.empty() ? std::string(fallback) : s;
  };
  // Unlike text, there is no fallback: nullopt is written as JSON null, and an empty string is
  // kept.
  auto context = [&](std::string_view name) -> std::optional<std::string> {
    const std::string* raw = sound(name);
    if (raw == nullptr) return std::nullopt;
    auto v = base::ParseJson(*raw);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
  };

  const std::string* pagination_raw = sound("record_pagination");
  const int64_t pagination = pagination_raw != nullptr ? NextPagination(*pagination_raw) : 1;
  const std::string record_type = text("record_type", "unknown");
  // The reply always carries the current time in whole seconds; the request's record_udt is never
  // copied.
  const std::string udt = base::Time::Now().FormatSeconds();
  const std::string version = text("record_version", "1.3.0");
  // Origin and target swap. The request's target becomes the reply's origin, with this node as
  // default, and the request's origin becomes the target, with the peer's label as default.
  const std::string origin_type = text("target_type", contents.node_type);
  const std::string origin_id = text("target_id", contents.node_id);
  const std::string target_type = text("origin_type", default_type);
  const std::string target_id = text("origin_id", default_id);
  const auto context_type = context("context_type");
  const auto context_id = context("context_id");

  std::string_view record = "{}";
  // Looked up by the record_type Evaluate read, not by the sanitized text above. An unsupported or
  // flagged type therefore gets "{}".
  if (auto h = contents.handlers.find(ev.record_type); h != contents.handlers.end() && !h->second.record.empty()) {
    record = h->second.record;
  }

  // The fixed entries come first, in order: record, each record member, participants, references.
  // Set only replaces 000000, so the first failure for a path wins.
  Parsed parsed;
  parsed.Set("record", kNoError);
  for (const auto& key : ev.record_keys) parsed.Set("record/" + key, kNoError);
  parsed.Set("participants", kNoError);
  parsed.Set("references", kNoError);
  // A finding also marks its top-level part and, under record, the first-level member.
  // "record/mask/mask_fields/3" sets record, record/mask, and then itself, which is appended after
  // the fixed entries. head/ keys only set themselves.
  for (const auto& [key, code] : ev.parsed) {
    std::string_view k = key;
    size_t slash = k.find('/');
    std::string_view first = k.substr(0, slash);
    if (first == "record") {
      parsed.Set("record", code);
      if (slash != std::string_view::npos) {
        std::string_view rest = k.substr(slash + 1);
        parsed.Set("record/" + std::string(rest.substr(0, rest.find('/'))), code);
      }
    } else if (first == "participants" || first == "references") {
      parsed.Set(first, code);
    }
    parsed.Set(key, code);
  }

  base::JsonWriter w;
  w.BeginObject();
  w.Key("velk");
  // velk is repeated as received only when it is a non-empty string. Null, "", a number or an
  // absent member give kSchemaBase.
  if (Str(ev.velk).empty()) {
    w.String(kSchemaBase);
  } else {
    w.Raw(ev.velk);
  }
  w.Key("head").BeginObject();
  w.Key("record_type").String(record_type);
  w.Key("record_direction").String("response");
  w.Key("record_udt").String(udt);
  w.Key("record_pagination").Int(pagination);
  w.Key("record_version").String(version);
  w.Key("origin_type").String(origin_type);
  w.Key("origin_id").String(origin_id);
  w.Key("target_type").String(target_type);
  w.Key("target_id").String(target_id);
  w.Key("context_type");
  context_type ? w.String(*context_type) : w.Null();
  w.Key("context_id");
  context_id ? w.String(*context_id) : w.Null();
  w.Key("error_code").String(ev.code);
  // A passed request never carries error_text. A failure whose cleaned text is empty omits the
  // member instead of writing "".
  if (ev.code != kNoError) {
    if (std::string error_text = ErrorText(ev.text); !error_text.empty()) w.Key("error_text").String(error_text);
  }
  w.EndObject();
  w.Key("record").Raw(record);
  w.Key("parsed");
  WriteJson(w, parsed);
  w.Key("participants").BeginArray().EndArray();
  // One reference, with a fresh "G:" id, holds the request's head exactly as received, including
  // duplicate members.
  w.Key("references").BeginArray().BeginObject();
  w.Key("reference_id").String("G:" + Uuid());
  w.Key("head").Raw(ev.head_raw);
  w.EndObject().EndArray();
  w.EndObject();
  // The writer produced compact JSON; the reply is re-indented with two spaces.
  return base::IndentJson(w.View());
}

}  // namespace velk::mask::detail
