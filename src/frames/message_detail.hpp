// Internal: describing a payload that sits inside a larger JSON text (a log line).
#pragma once

#include "frames/json_scan.hpp"
#include "frames/message.hpp"

namespace velk::frames::detail {

// Reads one JSON value at the scanner as a message envelope and fills `out` as Describe would
// (only head_key and ref_keys when `keys_only`). False when the value is no envelope (then `out`
// is unspecified and the scanner's position too).
[[nodiscard]] bool DescribeValue(Scanner& s, Description& out, bool keys_only);

}  // namespace velk::frames::detail
