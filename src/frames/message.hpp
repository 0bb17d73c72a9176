// Reading the envelope of a VELK message: what the frame store derives from any payload.
//
// Every message is one JSON object with `velk`, `head`, `record`, optionally `parsed` and
// `participants`, and `references`. The store only needs its description: record type and
// direction, origin and target labels, the head key that identifies the message, and the
// reference keys that name the messages it answers. A response keeps its request's head
// unchanged in its first reference, so its reference key equals the request's head key.
//
//   Description d = Describe(R"({"head":{"record_type":"ping","record_direction":"request",
//       "record_udt":"2018-07-27T14:30:07+01:00","record_pagination":45330,
//       "origin_type":"CSU","origin_id":"E:DE*PID*E*IWS*00100017",
//       "target_type":"TMH","target_id":"P:ECS-HOST"},"references":null})");
//   d.origin;    // "CSU / E:DE*PID*E*IWS*00100017"
//   d.head_key;  // "ping|request|2018-07-27T14:30:07+01:00|45330|CSU|E:DE*PID*E*IWS*00100017|TMH|P:ECS-HOST"
//
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk::frames {

// The eight head fields that identify a message. `record_pagination` is the literal text of the
// JSON number as the payload writes it (45330 and 45330.0 differ). Absent or null fields are
// empty.
struct Head {
  std::string record_type;
  std::string record_direction;
  std::string record_udt;
  std::string record_pagination;
  std::string origin_type;
  std::string origin_id;
  std::string target_type;
  std::string target_id;
};

// What a payload says about itself.
struct Description {
  std::string record_type;
  std::string record_direction;
  std::string origin;  // Party(origin_type, origin_id)
  std::string target;  // Party(target_type, target_id)
  std::string head_key;
  std::vector<std::string> ref_keys;  // keys of the references' heads, in order, empty ones left out

  friend bool operator==(const Description&, const Description&) = default;
};

// Describes a payload. Never fails: a payload that is empty, not one JSON object, or that has
// one of the read members with another JSON type (a number where a string belongs, a
// `record_pagination` that is no number, a `head` that is no object, `references` that is no
// array) gives an empty Description. Member names match without regard to case; other members
// are ignored.
Description Describe(std::string_view payload);

// The label of a module: empty when both are empty, the id when only the type is empty, the type
// when only the id is empty, otherwise "<type> / <id>".
std::string Party(std::string_view type, std::string_view id);

// The head key: empty when `record_type` is empty, otherwise the eight fields in declaration
// order joined with "|" (empty fields stay as empty places).
std::string Key(const Head& head);

}  // namespace velk::frames
