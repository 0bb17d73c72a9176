// The device's judgement of a received frame with the real handlers: the schema documents and
// examples are read from the checkout, the record types are prepared as the library prepares
// them, and the three example masks with their values are in the library before any input.
//
// Input: one byte of settings, then the frame's payload.
//   bit 0     strict checks on
//   bits 1-2  verification: valid, invalid, no-key, none
//   bit 3     the JWS itself is unreadable (the service then keeps the body as the payload)
//   bit 4     the sender gave no node label
//
// Properties: Evaluate never crashes and is deterministic; the code is empty only for a frame
// that is never answered, otherwise six upper-case hexadecimal characters; a finding sets the
// code and leads the details; only an accepted request carries an apply step; what strict checks
// accept, relaxed checks accept too; the reply is JSON whose head carries the code and whose
// reference carries the request's head, and, when that head was sound, a message that passes the
// type's response schema; the apply step, run on a copy of the library, stores what the request
// named, puts it on screen and leaves a state document that is valid JSON.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/embedded.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/time.hpp"
#include "catalog/catalog.hpp"
#include "frames/frame.hpp"
#include "frames/message.hpp"
#include "fuzz.hpp"
#include "mask/codes.hpp"
#include "mask/evaluate.hpp"
#include "mask/library.hpp"
#include "schema/schema.hpp"

using namespace velk;
namespace json = boost::json;

namespace {

// A compact JWS that reads: {"alg":"ES384"}, {} and a 96-byte signature.
const std::string kReadableJwt = "eyJhbGciOiJFUzM4NCJ9.e30." + std::string(128, 'A');

frames::Frame MakeFrame(std::string payload, uint8_t flags) {
  static const std::string_view kVerification[4] = {frames::kValid, frames::kInvalid, frames::kNoKey, ""};
  frames::Frame f;
  f.id = "f-20260827T133007-001-9c4e";
  f.ts = *base::Time::ParseRfc3339("2026-08-27T15:30:07.25+02:00");
  f.direction = std::string(frames::kReceived);
  f.peer.address = "10.0.0.7:8443";
  if ((flags & 0x10) == 0) f.peer.node_id = "CSU / E:DE*PID*E*IWS*00100017";
  f.verification = std::string(kVerification[(flags >> 1) & 3]);
  f.jwt = (flags & 0x08) != 0 ? payload : kReadableJwt;
  f.payload = std::move(payload);
  frames::Description d = frames::Describe(f.payload);
  f.record_type = d.record_type;
  f.record_direction = d.record_direction;
  return f;
}

// A copy whose masks are copies too, so that an apply step leaves the original alone.
mask::detail::Contents Clone(const mask::detail::Contents& c) {
  mask::detail::Contents out = c;
  for (auto& m : out.masks) m = std::make_shared<mask::Mask>(*m);
  return out;
}

// The catalog of the documents in the checkout.
const catalog::Catalog& Cat() {
  static const catalog::Catalog* cat = [] {
    auto c = catalog::Catalog::Load(embedded::Protocol());
    FUZZ_CHECK(c.has_value());
    return new catalog::Catalog(std::move(*c));
  }();
  return *cat;
}

// The response schema of each record type the device takes.
const std::map<std::string, schema::Schema, std::less<>>& ResponseSchemas() {
  static const auto* schemas = [] {
    const catalog::Catalog& cat = Cat();
    auto* m = new std::map<std::string, schema::Schema, std::less<>>();
    for (std::string_view type : mask::kSupportedTypes) {
      auto doc = cat.Schema(std::string(type) + "_response");
      FUZZ_CHECK(doc.has_value());
      auto parsed = schema::Schema::Parse(*doc);
      FUZZ_CHECK(parsed.has_value());
      m->emplace(std::string(type), std::move(*parsed));
    }
    return m;
  }();
  return *schemas;
}

const mask::detail::Contents& Base() {
  static const mask::detail::Contents* base = [] {
    const catalog::Catalog& cat = Cat();
    auto* c = new mask::detail::Contents();
    c->node_type = "LDU";
    c->node_id = "P:LDU-1";
    FUZZ_CHECK(mask::detail::Prepare(cat, *c).has_value());
    for (const char* name : {"mask_output_request", "display_output_request"}) {
      for (const char* variant : {"example", "example_chargepoint", "example_meter"}) {
        auto ex = cat.Example(name, variant);
        FUZZ_CHECK(ex.has_value());
        mask::detail::Evaluation ev = mask::detail::Evaluate(*c, MakeFrame(std::string(*ex), 0x01), true);
        FUZZ_CHECK(ev.code == mask::kNoError && ev.apply);
        ev.apply(*c);
      }
    }
    FUZZ_CHECK(c->masks.size() == 3);
    return c;
  }();
  return *base;
}

bool IsCode(const std::string& code) {
  if (code.size() != 6) return false;
  for (char ch : code) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) return false;
  }
  return true;
}

bool SameEvaluation(const mask::detail::Evaluation& a, const mask::detail::Evaluation& b) {
  return a.code == b.code && a.text == b.text && a.details == b.details && a.no_reply == b.no_reply &&
         a.mask_id == b.mask_id && a.velk == b.velk && a.head_raw == b.head_raw && a.head == b.head &&
         a.head_bad == b.head_bad && a.record_type == b.record_type && a.record_keys == b.record_keys &&
         a.parsed == b.parsed && static_cast<bool>(a.apply) == static_cast<bool>(b.apply);
}

const json::value* Get(const json::value& v, std::string_view name) {
  return v.is_object() ? v.get_object().if_contains(name) : nullptr;
}

void CheckReply(const mask::detail::Contents& contents, const mask::detail::Evaluation& ev,
                const frames::Frame& frame) {
  std::string reply = mask::detail::BuildReply(contents, ev, frame.peer);
  auto parsed = base::ParseJson(reply);
  FUZZ_CHECK(parsed.has_value() && parsed->is_object());
  const json::value* head = Get(*parsed, "head");
  FUZZ_CHECK(head != nullptr && head->is_object());
  const json::value* code = Get(*head, "error_code");
  FUZZ_CHECK(code != nullptr && code->is_string() && code->get_string() == ev.code);
  const json::value* direction = Get(*head, "record_direction");
  FUZZ_CHECK(direction != nullptr && direction->is_string() && direction->get_string() == "response");
  if (ev.code == mask::kNoError) FUZZ_CHECK(Get(*head, "error_text") == nullptr);
  // The parsed map: a code per path, every finding's path among them.
  const json::value* map = Get(*parsed, "parsed");
  FUZZ_CHECK(map != nullptr && map->is_object());
  for (const auto& kv : map->get_object()) {
    FUZZ_CHECK(kv.value().is_string() && IsCode(std::string(kv.value().get_string())));
  }
  for (const auto& entry : ev.parsed) FUZZ_CHECK(map->get_object().contains(entry.key));
  // The one reference holds the request's head as received.
  const json::value* refs = Get(*parsed, "references");
  FUZZ_CHECK(refs != nullptr && refs->is_array() && refs->get_array().size() == 1);
  auto request_head = base::ParseJson(ev.head_raw);
  FUZZ_CHECK(request_head.has_value());
  const json::value* echoed = Get(refs->get_array()[0], "head");
  FUZZ_CHECK(echoed != nullptr && *echoed == *request_head);
  // Answering a sound head of a type the device takes, the reply is a valid response message.
  // A velk text the request already got wrong is echoed as it came.
  auto response = ResponseSchemas().find(ev.record_type);
  if (response == ResponseSchemas().end() || !ev.head_bad.empty()) return;
  bool velk_bad = false;
  for (const auto& entry : ev.parsed) velk_bad = velk_bad || entry.key == "velk";
  for (const auto& issue : response->second.Validate(*parsed)) {
    if (velk_bad && issue.path == "/velk") continue;
    std::fprintf(stderr, "reply: %s: %s\n%s\n", issue.path.c_str(), issue.message.c_str(), reply.c_str());
    FUZZ_CHECK(!"the reply passes the response schema");
  }
}

void CheckApply(const mask::detail::Contents& base, const mask::detail::Evaluation& ev) {
  mask::detail::Contents copy = Clone(base);
  ev.apply(copy);
  FUZZ_CHECK(copy.active == ev.mask_id);
  const mask::Mask* m = copy.Find(ev.mask_id);
  FUZZ_CHECK(m != nullptr);
  if (ev.record_type == "mask_output") {
    FUZZ_CHECK(copy.masks.size() == base.masks.size() + (base.Find(ev.mask_id) == nullptr ? 1 : 0));
    FUZZ_CHECK(m->doc != nullptr && m->doc->id == ev.mask_id);
    FUZZ_CHECK(base::IsValidJson(m->mask));
  } else {
    FUZZ_CHECK(ev.record_type == "display_output");
    FUZZ_CHECK(copy.masks.size() == base.masks.size());
    FUZZ_CHECK(m->regions.has_value());
  }
  // The state document as the library writes it.
  mask::State state;
  state.settings = copy.settings;
  state.active = copy.active;
  for (const auto& mk : copy.masks) state.masks.push_back(mask::detail::Summarize(*mk));
  state.current = copy.Find(copy.active);
  base::JsonWriter w;
  mask::WriteJson(w, state);
  FUZZ_CHECK(base::IsValidJson(w.View()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const mask::detail::Contents& base = Base();
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const bool strict = (flags & 0x01) != 0;
  const frames::Frame frame = MakeFrame(std::string(fuzz::AsText(data + 1, size - 1)), flags);

  mask::detail::Evaluation ev = mask::detail::Evaluate(base, frame, strict);
  if (ev.code.empty()) {
    FUZZ_CHECK(!ev.no_reply.empty());
  } else {
    FUZZ_CHECK(IsCode(ev.code));
  }
  if (ev.code == mask::kNoError) {
    FUZZ_CHECK(ev.text.empty() && ev.parsed.empty());
  } else if (!ev.code.empty()) {
    FUZZ_CHECK(!ev.details.empty() && ev.details.front() == ev.code + " " + ev.text);
  }
  for (const auto& entry : ev.parsed) FUZZ_CHECK(IsCode(entry.code) && !entry.key.empty());
  if (ev.apply) FUZZ_CHECK(ev.code == mask::kNoError);

  FUZZ_CHECK(SameEvaluation(mask::detail::Evaluate(base, frame, strict), ev));
  if (strict && ev.code == mask::kNoError) {
    FUZZ_CHECK(mask::detail::Evaluate(base, frame, false).code == mask::kNoError);
  }

  if (ev.no_reply.empty()) CheckReply(base, ev, frame);
  if (ev.apply) CheckApply(base, ev);
  return 0;
}
