// The mask library: the display unit that this node plays.
//
// It holds the screen layouts ("masks") that peers sent with mask_output requests, the values
// that peers sent for them with display_output requests, which mask is on screen, the device
// settings, and the outcomes of the newest 200 received frames. It is the service's responder
// (Respond, Replied), adds three routes (Routes) and replaces the service's web tree (Web). It
// keeps nothing on disk: New rebuilds masks, values, the active mask and the outcomes from the
// frames the frame store replayed from its log.
//
//   auto lib = mask::New(catalog, store.get(), "LDU", "P:LDU-1", {.auto_reply = true, .strict = true});
//   if (!lib) return lib.error();                 // "mask: no ping_request schema embedded", ...
//   auto web = (*lib)->Web();                     // the app's files with the mask view laid over
//   if (!web) return web.error();                 // "mask: index.html has no </head> to extend"
//   (*lib)->Routes(router);                       // GET /api/mask/state, POST /api/mask/active, ...
//   std::optional<std::string> reply = (*lib)->Respond(frame);   // on an auto-reply task
//   ...sign and deliver reply...
//   (*lib)->Replied(frame, &sent, nullptr);
//
// Thread safety: every operation may be called from any thread. One mutex (mu_) guards the mask
// list, every Mask record in it, the active mask, the settings and the outcome list; Respond
// judges, applies and builds the reply with it held, so requests are served one at a time.
// Lock order: while holding mu_ the library takes the frame store's read lock (Each, Get) and a
// schema's pattern-cache lock; it never waits for mu_ while holding either. "mask.updated" is
// published after mu_ is released.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/filetree.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "catalog/catalog.hpp"
#include "frames/frame.hpp"
#include "frames/store.hpp"
#include "httpapi/responder.hpp"
#include "mask/layout.hpp"
#include "schema/schema.hpp"

namespace velk::httpapi {
class Router;
}  // namespace velk::httpapi

namespace velk::mask {

// The record types the device takes, in this order.
inline constexpr std::array<std::string_view, 3> kSupportedTypes = {"mask_output", "display_output", "ping"};
// kSupportedTypes joined with ", ": "mask_output, display_output, ping".
std::string SupportedTypesText();

// The reply's velk member when the request has no non-empty text there.
inline constexpr std::string_view kSchemaBase = "https://velk.network/schema/1.3.0/";
// Outcomes kept, newest first.
inline constexpr size_t kMaxOutcomes = 200;
// Why a frame was not answered while auto-reply is off.
inline constexpr std::string_view kAutoReplyOff = "auto-reply is off: answer it from the Inbox";

// Device settings. JSON members in this order: "auto_reply", "strict".
struct Settings {
  bool auto_reply = true;  // answer requests at once with a signed response
  bool strict = true;      // reject layouts and values that do not fit instead of remarking on them

  friend bool operator==(const Settings&, const Settings&) = default;
};
void WriteJson(base::JsonWriter& w, const Settings& settings);

// The state of an automatic reply. JSON members in this order, each omitted when empty, zero or
// false: "pending", "frame_id", "status", "error".
struct Reply {
  bool pending = false;  // built and handed to the service, delivery not yet reported
  std::string frame_id;  // id of the sent response frame
  int64_t status = 0;    // HTTP status of the delivery
  std::string error;     // delivery or signing failure

  friend bool operator==(const Reply&, const Reply&) = default;
};
void WriteJson(base::JsonWriter& w, const Reply& reply);

// What the device did with one received frame. JSON members in this order: "frame_id", "ts",
// "peer", "record_type", "record_direction", then, each omitted when empty (absent, false),
// "code", "text", "details", "mask_id", "no_reply", "reply", "replayed".
struct Outcome {
  std::string frame_id;
  base::Time ts;
  std::string peer;  // the frame's peer name, else its node id, else its address
  std::string record_type;
  std::string record_direction;
  std::string code;                  // six characters
  std::string text;                  // the first finding
  std::vector<std::string> details;  // every finding and every relaxed-check remark
  std::string mask_id;               // the mask the request named
  std::string no_reply;              // why no reply is or was sent
  std::optional<Reply> reply;
  bool replayed = false;  // rebuilt from the frame log at start
};
void WriteJson(base::JsonWriter& w, const Outcome& outcome);

// One stored layout. JSON members in this order: "mask_id", "mask_sign", "from", "chars",
// "lines", "issues" ([] when none), "updated", "mask" (raw), "values" (keys ascending),
// "value_regions" (null until values were accepted), "values_from" and "values_at" (omitted
// when empty or absent).
struct Mask {
  std::string id;                  // mask_id; never empty in the library
  std::string sign;                // mask_sign as received
  std::string from;                // id of the frame that delivered the current version
  int chars = 0;                   // grid width, 0 when missing or unusable
  int lines = 0;                   // grid height, likewise
  std::vector<Issue> issues;       // the layout check's findings for the current version
  base::Time updated;              // time stamp of the frame named in `from`
  std::string mask;                // the request's mask object, exactly as received
  std::map<std::string, std::vector<std::string>> values;  // field_id -> one text per region
  std::optional<std::vector<std::string>> regions;         // display_regions of those values
  std::string values_from;                                 // "received:" + display_output frame id
  std::optional<base::Time> values_at;                     // time stamp of that frame

  // The decoded `mask`, kept from when it was stored; never written.
  std::shared_ptr<const Doc> doc;
};
void WriteJson(base::JsonWriter& w, const Mask& mask);

// One line of the library list. JSON members in this order: "mask_id", "mask_sign", "from",
// "chars", "lines", "fields", "bad", "warn", "has_values", "updated".
struct Summary {
  std::string id;
  std::string sign;
  std::string from;
  int chars = 0;
  int lines = 0;
  int fields = 0;  // entries of mask_fields in the stored mask
  int bad = 0;     // issues of kind "bad"
  int warn = 0;    // issues of kind "warn"
  bool has_values = false;
  base::Time updated;
};
void WriteJson(base::JsonWriter& w, const Summary& summary);

// The device state. JSON members in this order: "settings", "active", "masks" ([] when empty),
// "current" (null when no mask is active), "outcomes" (newest first, [] when empty).
struct State {
  Settings settings;
  std::string active;
  std::vector<Summary> masks;
  const Mask* current = nullptr;
  std::vector<const Outcome*> outcomes;
};
void WriteJson(base::JsonWriter& w, const State& state);

namespace detail {

struct Evaluation;
struct Contents;

// A record type's own check, run on a request that passed every general check.
using CheckFn = void (*)(const Contents& contents, const frames::Frame& frame, Evaluation& evaluation,
                         std::string_view record, bool strict);

// What the device knows about one supported record type.
struct Handler {
  schema::Schema schema;  // the <type>_request document
  std::string record;     // the record of the <type>_response example: the body of every reply
  CheckFn check = nullptr;
};

// The library's data. Every member that changes is guarded by Library::mu_; handlers,
// head_schema, node_type and node_id are constant after New.
struct Contents {
  // In order of first arrival of each mask_id; never shrinks.
  std::vector<std::shared_ptr<Mask>> masks;
  std::string active;  // mask_id of the mask on screen, "" until one was accepted
  Settings settings;
  // Newest first, at most kMaxOutcomes.
  std::deque<std::shared_ptr<Outcome>> outcomes;
  std::map<std::string, Handler, std::less<>> handlers;
  std::optional<schema::Schema> head_schema;  // ping_request; its definition_head judges heads
  std::string node_type;                      // default origin of replies
  std::string node_id;

  // The first mask whose id equals `id` byte for byte; nullptr for "" or an unknown id.
  Mask* Find(std::string_view id);
  const Mask* Find(std::string_view id) const;
  // Puts a checked layout into the library: a new mask at the end, or the existing one of that
  // id updated in place (its values stay).
  void Store(std::shared_ptr<const Doc> doc, std::string raw, std::vector<Issue> issues,
             std::string from, base::Time at);
  // Puts the outcome first and drops the oldest beyond kMaxOutcomes.
  void AddOutcome(std::shared_ptr<Outcome> outcome);
};

// The library-list line of a mask.
Summary Summarize(const Mask& mask);

// The Reply record for a sent frame (absent when signing failed) and an error (absent on
// success): frame_id, status and error from the sent frame and its transport record, then the
// error's text when the record had none.
Reply ReplyOf(const frames::Frame* sent, const base::Error* error);

// Prepares the record types of kSupportedTypes in order into `contents`: each one's request
// schema, the record of the "example" variant of its response example, and its check; then the
// head schema. Errors as New's.
[[nodiscard]] base::Status Prepare(const catalog::Catalog& catalog, Contents& contents);

// The outcome of a judged frame: frame id, time stamp, peer, record type and direction from the
// frame; code, text, details, mask_id and no_reply from the evaluation.
std::shared_ptr<Outcome> NewOutcome(const frames::Frame& frame, const Evaluation& ev);

}  // namespace detail

class Library final : public httpapi::Responder, public std::enable_shared_from_this<Library> {
 public:
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The number of masks in the library.
  size_t Count() const;

  // Puts the mask with this id on screen and announces "mask.updated". Error, with nothing
  // changed or announced: "no mask %q in the library" (also for "").
  [[nodiscard]] base::Status SetActive(std::string_view mask_id);

  // Changes the settings given, announces "mask.updated" (also when nothing was given) and
  // returns both settings as they now stand.
  Settings UpdateSettings(std::optional<bool> auto_reply, std::optional<bool> strict);
  Settings CurrentSettings() const;

  // The State document as compact JSON. Errors: none in practice (the writer cannot fail); the
  // result type keeps the route's 500 answer meaningful should encoding ever fail.
  [[nodiscard]] base::Result<std::string> MarshalState() const;

  // Judges a received frame, applies an accepted request (stores the mask or the values, puts it
  // on screen) whatever auto_reply says, records the outcome and announces "mask.updated".
  // Returns the unsigned reply message (two-space indented JSON) when auto_reply is on and the
  // frame may be answered; std::nullopt otherwise.
  std::optional<std::string> Respond(const frames::Frame& frame) override;

  // Records the delivery of the reply to `request` on the newest outcome of that frame (if it
  // is still in the list) and announces "mask.updated".
  void Replied(const frames::Frame& request, const frames::Frame* sent, const base::Error* error) override;

  // Registers "GET /api/mask/state", "POST /api/mask/active" and "PUT /api/mask/settings". The
  // routes hold a reference to the library, so it lives as long as the router.
  void Routes(httpapi::Router& router);

  // The web tree: the mask view's files (embedded::MaskWeb()) over the node application's files
  // (embedded::Web()), with index.html replaced by the application's index extended to load the
  // mask view. The library owns the extended index; the tree stays valid as long as the library
  // and the two source trees. Errors: "mask: index.html: <cause>" when the application has no
  // index.html, "mask: index.html has no </head> to extend".
  [[nodiscard]] base::Result<base::FileTree> Web();
  // The same over the given trees.
  [[nodiscard]] base::Result<base::FileTree> Web(const base::FileTree& base, const base::FileTree& top);

 private:
  friend base::Result<std::shared_ptr<Library>> New(const catalog::Catalog& catalog, frames::Store* frames,
                                                    std::string node_type, std::string node_id,
                                                    Settings settings);
  Library(frames::Store* frames, std::string node_type, std::string node_id, Settings settings);

  // Rebuilds masks, values, the active mask and the outcomes from the received frames of the
  // frame store, oldest first. Called by New before the library is shared; announces nothing.
  void Replay();
  // Publishes "mask.updated" through the frame store, if there is one. Call without mu_.
  void Notify();

  // Constant after construction; the store outlives the library.
  frames::Store* const frames_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  detail::Contents contents_;
  // Extended index.html texts handed out by Web; kept for the trees' lifetime.
  std::deque<std::string> web_index_;
};

// Builds the library: prepares the record types of kSupportedTypes in order (the request schema
// and the record of the "example" variant of the response example from the catalog), then, when
// a frame store is given, rebuilds the state from it. The catalog may go away afterwards; the
// store must outlive the library. Errors, for the first failing type: "mask: no %s_request
// schema embedded", "mask: %s_request: <schema parser's error>". A missing or unreadable
// response example is no error: replies to that type carry {}.
[[nodiscard]] base::Result<std::shared_ptr<Library>> New(const catalog::Catalog& catalog, frames::Store* frames,
                                                         std::string node_type, std::string node_id,
                                                         Settings settings);

}  // namespace velk::mask
