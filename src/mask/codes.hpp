// The device's error codes and the texts that go with them.
//
// A code is six upper-case hexadecimal characters; "000000" means no error. The device writes
// the class and detail (three characters) and always "FFF" as the module part, so every failure
// code is three characters followed by "FFF":
//
//   mask::Full("864");                                   // "864FFF"
//   mask::HeadCode("/head/record_udt");                  // "213FFF"
//   mask::BodyCode("/references", "required property missing");  // "302FFF"
//   mask::ErrorText("bad\tvalue:  é");                   // "bad value:"
//
// Parsed is the ordered path-to-code map of a reply: the first failure code of a path stays.
// Pure functions and plain values, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace velk::mask {

// The code of a frame that passed every check.
inline constexpr std::string_view kNoError = "000000";

// The three characters followed by "FFF".
std::string Full(std::string_view code);

// The full code of a validator finding in the head. The path loses a leading "/head/"; the
// member name before the next "/" picks the code (record_type 211, record_direction 212,
// record_udt 213, record_pagination 214, record_version 215, origin_type 221, origin_id 222,
// target_type 223, target_id 224, context_type 225, context_id 226, error_code 231,
// error_text 232, anything else 203).
std::string HeadCode(std::string_view path);

// The full code of a validator finding in the body, by the first rule that applies: the path
// "/record" 301, the path "/velk" 203, the message "required property missing" 302, a message
// ending in "got null" 303, otherwise 4FF.
std::string BodyCode(std::string_view path, std::string_view message);

// The three-character code of a layout rule in strict mode: noid and dupid 870, outside 864,
// nofields 852, every other rule 8FF.
std::string_view LayoutCode(std::string_view rule);

// The reply's error_text made from a finding: ASCII letters, digits and the characters
// ".,;:%&$#*_/-+ !?(){}[]@~=" are kept, every other byte becomes a space, runs of spaces become
// one, writing stops at 120 characters, and white space is trimmed from both ends.
std::string ErrorText(std::string_view text);

struct ParsedEntry {
  std::string key;   // message path, "record/mask/mask_fields/3"
  std::string code;  // six characters

  friend bool operator==(const ParsedEntry&, const ParsedEntry&) = default;
};

// An ordered map from message path to code, written as one JSON object in entry order.
class Parsed {
 public:
  // Appends the entry, or, when the key exists, replaces its code only if that code is
  // "000000" (so the first failure code for a path stays).
  void Set(std::string_view key, std::string_view code);
  const std::vector<ParsedEntry>& Entries() const { return entries_; }

 private:
  std::vector<ParsedEntry> entries_;
};

void WriteJson(base::JsonWriter& w, const Parsed& parsed);

}  // namespace velk::mask
