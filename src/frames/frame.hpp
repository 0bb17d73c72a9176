// The frame record: one message this node sent or received, with what the node learned about it.
//
// A Frame is written as one JSON object, both as a line of the frame log and as the browser's
// full frame. Its members, in this order: "payload", "payload_raw" (only when present), "id",
// "ts", "direction", "peer", "record_type", "record_direction", "origin", "target",
// "in_reply_to" and "answered_by" (when set), "verification", "jwt", "transport" (when set),
// "unread". A payload that is one valid JSON value is embedded compacted as "payload"; any other
// non-empty payload is written as "payload": null plus "payload_raw" holding its text; an empty
// payload is "payload": null alone. Reading takes "payload_raw" when it is present and not
// empty, otherwise the exact text of the "payload" member (the four characters null for a null
// member, empty when the member is absent).
//
//   frames::Frame f;
//   f.id = "f-20260827T133007-001-9c4e";
//   f.payload = R"({"head": {"record_type": "ping"}})";
//   std::string line = frames::ToJson(f);   // {"payload":{"head":{"record_type":"ping"}},"id":...
//   auto back = frames::ParseFrame(line);   // back->payload == {"head":{"record_type":"ping"}}
//
// Meta is a frame without its JWS, payload and keys: what lists and events carry.
// Plain values; the functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace velk::frames {

// Values of Frame::direction.
inline constexpr std::string_view kSent = "sent";
inline constexpr std::string_view kReceived = "received";

// Values of Frame::verification.
inline constexpr std::string_view kValid = "valid";      // verifies with the peer's stored key or a given key
inline constexpr std::string_view kInvalid = "invalid";  // does not verify, or the JWS cannot be read
inline constexpr std::string_view kNoKey = "no-key";     // no key known for the peer; the default
inline constexpr std::string_view kSelf = "self";        // this node signed it (every sent frame)

// Values of Peer::address_source.
inline constexpr std::string_view kAdvertised = "advertised";
inline constexpr std::string_view kInferred = "inferred";
inline constexpr std::string_view kConfigured = "configured";

// The other node of a frame. Members but "address" are omitted when empty.
struct Peer {
  std::string address;           // "address": normalised host:port
  std::string address_source;    // "address_source": advertised, inferred or configured
  std::string name;              // "name": the peer directory's name when the frame was added
  std::string node_id;           // "node_id": "<node type> / <node id>" as the peer sent it
  std::string remote_addr;       // "remote_addr": connection's remote address (received frames)
  std::string cert_fingerprint;  // "cert_fingerprint": peer's TLS certificate (sent frames)

  friend bool operator==(const Peer&, const Peer&) = default;
};

// Delivery outcome of a sent frame, or the refusal of an unreadable inbound one.
struct Transport {
  int64_t status = 0;  // "status", always written: the peer's HTTP status, 0 without an answer
  std::string error;   // "error", omitted when empty

  friend bool operator==(const Transport&, const Transport&) = default;
};

// A frame without its JWS, payload and keys.
struct Meta {
  std::string id;
  base::Time ts;
  std::string direction;
  Peer peer;
  std::string record_type;
  std::string record_direction;
  std::string origin;
  std::string target;
  std::string in_reply_to;  // omitted when empty
  std::string answered_by;  // omitted when empty
  std::string verification;
  std::optional<Transport> trans;  // "transport", omitted when absent
  bool unread = false;
};

struct Frame {
  std::string id;                // "id": f-<UTC time>-<seq>-<suffix>, given by the store
  base::Time ts;                 // "ts": when it was added, local time with its zone
  std::string direction;         // "direction": kSent or kReceived
  Peer peer;                     // "peer"
  std::string record_type;       // "record_type": from the payload's head unless set
  std::string record_direction;  // "record_direction": from the payload's head unless set
  std::string origin;            // "origin": origin label unless set
  std::string target;            // "target": target label unless set
  std::string in_reply_to;       // "in_reply_to": id of the frame this one answers
  std::string answered_by;       // "answered_by": id of the frame that answered this one
  std::string verification;      // "verification": kValid, kInvalid, kNoKey or kSelf
  std::string jwt;               // "jwt": the compact JWS (or the unreadable body's text)
  std::string payload;           // "payload"/"payload_raw": the message bytes
  std::optional<Transport> trans;  // "transport"
  bool unread = false;           // "unread": true until the operator marks it read

  // Set by the store when it indexes the frame; never written.
  std::string head_key;               // Key of the payload's head
  std::vector<std::string> ref_keys;  // keys of the payload's references

  // The frame without JWS, payload and keys.
  frames::Meta ToMeta() const;
};

// Writes the frame's JSON object (the log line without its line feed; the browser's form).
void WriteJson(base::JsonWriter& w, const Frame& frame);
// Writes the Meta's JSON object: the frame's members without "payload", "payload_raw", "jwt".
void WriteJson(base::JsonWriter& w, const Meta& meta);
std::string ToJson(const Frame& frame);
std::string ToJson(const Meta& meta);

// Reads a frame from its JSON object. Member names match without regard to case; unknown
// members are ignored; a member that is null keeps its empty value; "unread" is taken as
// written; head_key and ref_keys stay empty. Errors: "frames: decode frame: invalid JSON",
// "frames: decode frame: not a JSON object", "frames: decode frame: member "ts": parsing time
// ..." for an unreadable time, and "frames: decode frame: member %q: wrong JSON type" for a
// member of another JSON type (a "transport" "status" that is no integer included).
[[nodiscard]] base::Result<Frame> ParseFrame(std::string_view json);

}  // namespace velk::frames
