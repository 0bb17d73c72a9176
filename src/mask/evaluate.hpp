// Judging a received frame, and the reply that answers it.
//
// Evaluate decides, in this order: is the payload a JSON object (else 103 or 201, never
// answered), does it have a head (else 202, never answered), is it a response (never answered,
// no code), is the signature invalid (104), do the head members pass the head definition
// (211-232, 203), is it a request (212), is its record type one the device takes (211), is the
// record empty (301), does the body pass the type's request schema (301, 203, 302, 303, 4FF),
// and finally the type's own check (CheckMask, CheckDisplay). The first finding decides the
// code; every finding is listed in `details` and, with its message path, in `parsed`.
//
//   detail::Evaluation ev = detail::Evaluate(contents, frame, /*strict=*/true);
//   ev.code;                       // "864FFF"
//   ev.parsed[0];                  // {"record/mask/mask_fields/3", "864FFF"}
//   if (ev.code == kNoError && ev.apply) ev.apply(contents);   // store the mask or values
//   std::string reply = detail::BuildReply(contents, ev, frame.peer);
//
// These run with the library's lock held (the Contents are the library's); they are internal to
// the mask concern and declared here for its tests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "frames/frame.hpp"
#include "mask/codes.hpp"
#include "mask/library.hpp"

namespace velk::mask::detail {

// What the device found in one frame.
struct Evaluation {
  std::string code;                  // "" while nothing was found; first finding; "000000" when all passed
  std::string text;                  // the first finding's text
  std::vector<std::string> details;  // "<code> <text>" per finding, and relaxed-check remarks, in order
  std::string no_reply;              // when not empty: never answer, and why
  std::string mask_id;               // the mask_id or display_mask_id the request named
  std::string velk;                  // the message's velk member, raw ("" when absent)
  std::string head_raw;              // the message's head member, raw
  std::map<std::string, std::string, std::less<>> head;  // head member -> raw (last wins)
  std::set<std::string, std::less<>> head_bad;           // head members with a finding
  std::string record_type;                               // the head's record_type text
  std::vector<std::string> record_keys;                  // the record's member names, in order
  std::vector<ParsedEntry> parsed;                       // message paths with a failure code
  std::function<void(Contents&)> apply;                  // carries an accepted request out
};

// Records a finding: the first one sets code and text; every one adds "<code> <text>" to
// details, and (key, code) to parsed when key is not empty.
void FailCode(Evaluation& ev, std::string code, std::string_view key, std::string text);

// FailCode with the three-character code followed by "FFF" and a formatted text.
template <class... Args>
void Fail(Evaluation& ev, std::string_view code, std::string_view key, fmt::format_string<Args...> format,
          Args&&... args) {
  FailCode(ev, Full(code), key, fmt::format(format, std::forward<Args>(args)...));
}

// The text of a raw JSON string value; "" for anything else (absent, null, number, malformed).
std::string Str(std::string_view raw);

// The member names of a raw JSON object in document order, duplicates kept; empty when the value
// is not an object.
std::vector<std::string> ObjectKeys(std::string_view raw);

// The raw value of an object member as a map reads it: exact name, the last one of duplicates;
// nullptr when absent.
const std::string* ExactMember(const std::vector<base::RawMember>& members, std::string_view name);
// The raw value of an object member as a record reads it: the exact name (the last of
// duplicates) wins, otherwise the first case-insensitive match; nullptr when absent.
const std::string* RecordMember(const std::vector<base::RawMember>& members, std::string_view name);

// Judges the frame's payload, jwt and verification with the given strictness. Never fails.
// Reads `contents` (handlers, head schema, masks); changes nothing: the apply step does.
Evaluation Evaluate(const Contents& contents, const frames::Frame& frame, bool strict);

// CheckMask and CheckDisplay, the handler checks, are declared in layout.hpp.

// The response message for an evaluation, as two-space indented JSON: a head mirroring the
// request's, the code and error_text, the type's example record, a parsed map per message path,
// no participants, and one reference holding the request's head as received. `peer` is the
// request frame's peer; its node_id ("<type> / <id>") is the default target.
std::string BuildReply(const Contents& contents, const Evaluation& ev, const frames::Peer& peer);

// (type, id) of a node label "<type> / <id>" with a three-byte type and a non-empty id;
// ("UNK", "P:UNKNOWN") otherwise.
std::pair<std::string, std::string> SplitLabel(std::string_view label);

// A random version-4 UUID, lowercase 8-4-4-4-12.
std::string Uuid();

}  // namespace velk::mask::detail
