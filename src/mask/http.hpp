// The mask routes and the web overlay (their handlers are Library::Routes and Library::Web).
//
//   GET  /api/mask/state      the State document (library.hpp), "Cache-Control: no-store"
//   POST /api/mask/active     {"mask_id": "I:1000"} -> {"active": "I:1000"}; 404 for an unknown id
//   PUT  /api/mask/settings   {"strict": false}     -> {"auto_reply": true, "strict": false}
//
// Request bodies: the first JSON value of at most kBodyLimit bytes; whatever follows it is
// ignored; member names match without regard to case and other members are ignored. A body that
// cannot be read gives 400 {"error": "could not read the request: <reason>"}.
//
// These routes write their own answers, which differ from the service's in one point: an error
// answer carries no Cache-Control header.
//
// The overlay is a file tree of the mask view's files laid over the node application's, with
// "index.html" replaced by the application's index extended by two lines that load the mask view:
//
//   base::Result<std::string> index = mask::ExtendIndex("<head>\n  </head>");
//   // "<head>\n    <link rel=\"stylesheet\" href=\"/mask.css\" />\n
//   //      <script type=\"module\" src=\"/js/mask-app.js\"></script>\n  </head>"
//
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "httpapi/router.hpp"

namespace velk::mask {

// Body bytes read by the two routes that take one.
inline constexpr size_t kBodyLimit = 65536;

// writeJSON: status 200, "Content-Type" "application/json; charset=utf-8", "Cache-Control"
// "no-store", the compact JSON and a line feed.
void WriteJSON(const httpapi::Call& call, std::string json);

// writeError: the status, "Content-Type" "application/json; charset=utf-8" (no Cache-Control),
// {"error": text} and a line feed.
void WriteError(const httpapi::Call& call, int status, std::string_view text);

// The first JSON value of the body; trailing bytes are ignored. Errors: the JSON reader's message
// ("incomplete JSON" for an empty body or a value cut short, "syntax error", ...).
[[nodiscard]] base::Result<boost::json::value> DecodeFirstValue(std::string_view body);

// The index with the mask view's stylesheet and module script added before the first
// "  </head>" (or, when no closing head tag has that indent, before the first "</head>").
// Error: "mask: index.html has no </head> to extend".
[[nodiscard]] base::Result<std::string> ExtendIndex(std::string_view index);

}  // namespace velk::mask
