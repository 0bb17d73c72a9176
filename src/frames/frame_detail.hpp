// Internal: reading a log line into a frame without building an error text.
#pragma once

#include <string_view>

#include "frames/frame.hpp"

namespace velk::frames::detail {

// Reads the frame's JSON object into `out` (fresh). With `describe`, also sets head_key and
// ref_keys from the payload, in the same pass. False when it does not decode; then
// `failed_member`, when given and the failure lies in a known member's value, names it.
[[nodiscard]] bool ReadFrame(std::string_view json, Frame& out, std::string_view* failed_member,
                             bool describe);

}  // namespace velk::frames::detail
