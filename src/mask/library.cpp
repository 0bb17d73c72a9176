/*
 * Implements the mask library. The JSON writers turn Settings, Reply, Outcome, Mask, Summary and
 * State into documents. Library keeps one Contents record behind mu_. New lets Prepare load each
 * supported type's request schema, reply record and check from the catalog, then, when a store is
 * given, replays the stored received frames oldest first to rebuild masks and outcomes. At run
 * time Respond judges a frame, applies an accepted request, records an outcome and may build a
 * reply, which Replied later completes; SetActive, UpdateSettings, Respond and Replied publish
 * "mask.updated" once mu_ is released.
 */
#include "mask/library.hpp"

#include <utility>

#include "base/format.hpp"
#include "base/json_read.hpp"
#include "mask/codes.hpp"
#include "mask/evaluate.hpp"

namespace velk::mask {

namespace json = boost::json;

// The separator is added before every entry but the first, so the three types give "mask_output,
// display_output, ping".
std::string SupportedTypesText() {
  std::string out;
  for (std::string_view type : kSupportedTypes) {
    if (!out.empty()) out += ", ";
    out += type;
  }
  return out;
}

void WriteJson(base::JsonWriter& w, const Settings& settings) {
  w.BeginObject();
  w.Key("auto_reply").Bool(settings.auto_reply);
  w.Key("strict").Bool(settings.strict);
  w.EndObject();
}

// Each member holding its default is skipped, so Reply{.pending = true} writes {"pending":true}
// and a default Reply writes {}.
void WriteJson(base::JsonWriter& w, const Reply& reply) {
  w.BeginObject();
  if (reply.pending) w.Key("pending").Bool(true);
  if (!reply.frame_id.empty()) w.Key("frame_id").String(reply.frame_id);
  if (reply.status != 0) w.Key("status").Int(reply.status);
  if (!reply.error.empty()) w.Key("error").String(reply.error);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Outcome& o) {
  w.BeginObject();
  w.Key("frame_id").String(o.frame_id);
  w.Key("ts").String(o.ts.Format());
  w.Key("peer").String(o.peer);
  w.Key("record_type").String(o.record_type);
  w.Key("record_direction").String(o.record_direction);
  if (!o.code.empty()) w.Key("code").String(o.code);
  if (!o.text.empty()) w.Key("text").String(o.text);
  if (!o.details.empty()) w.Key("details").Strings(o.details);
  if (!o.mask_id.empty()) w.Key("mask_id").String(o.mask_id);
  if (!o.no_reply.empty()) w.Key("no_reply").String(o.no_reply);
  if (o.reply) {
    w.Key("reply");
    WriteJson(w, *o.reply);
  }
  if (o.replayed) w.Key("replayed").Bool(true);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Mask& m) {
  w.BeginObject();
  w.Key("mask_id").String(m.id);
  w.Key("mask_sign").String(m.sign);
  w.Key("from").String(m.from);
  w.Key("chars").Int(m.chars);
  w.Key("lines").Int(m.lines);
  w.Key("issues").BeginArray();
  for (const auto& issue : m.issues) WriteJson(w, issue);
  w.EndArray();
  w.Key("updated").String(m.updated.Format());
  // The stored request text goes through Raw rather than being quoted as a string.
  w.Key("mask").Raw(m.mask);
  w.Key("values").BeginObject();
  for (const auto& [id, texts] : m.values) w.Key(id).Strings(texts);
  w.EndObject();
  w.Key("value_regions");
  // Writes null rather than [] while regions is absent, so a reader can tell "no values accepted
  // yet" from an empty region list.
  m.regions ? w.Strings(*m.regions) : w.Null();
  if (!m.values_from.empty()) w.Key("values_from").String(m.values_from);
  if (m.values_at) w.Key("values_at").String(m.values_at->Format());
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Summary& s) {
  w.BeginObject();
  w.Key("mask_id").String(s.id);
  w.Key("mask_sign").String(s.sign);
  w.Key("from").String(s.from);
  w.Key("chars").Int(s.chars);
  w.Key("lines").Int(s.lines);
  w.Key("fields").Int(s.fields);
  w.Key("bad").Int(s.bad);
  w.Key("warn").Int(s.warn);
  w.Key("has_values").Bool(s.has_values);
  w.Key("updated").String(s.updated.Format());
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const State& state) {
  w.BeginObject();
  w.Key("settings");
  WriteJson(w, state.settings);
  w.Key("active").String(state.active);
  w.Key("masks").BeginArray();
  for (const auto& s : state.masks) WriteJson(w, s);
  w.EndArray();
  w.Key("current");
  // Null when active names no stored mask, which includes the empty active before any mask was
  // accepted.
  if (state.current != nullptr) {
    WriteJson(w, *state.current);
  } else {
    w.Null();
  }
  w.Key("outcomes").BeginArray();
  for (const Outcome* o : state.outcomes) WriteJson(w, *o);
  w.EndArray();
  w.EndObject();
}

namespace detail {

namespace {

// Scans in insertion order and returns the first match; an empty id returns nullptr at once, so ""
// never matches.
Mask* FindIn(const std::vector<std::shared_ptr<Mask>>& masks, std::string_view id) {
  if (id.empty()) return nullptr;
  for (const auto& m : masks) {
    if (m->id == id) return m.get();
  }
  return nullptr;
}

}  // namespace

Mask* Contents::Find(std::string_view id) { return FindIn(masks, id); }
const Mask* Contents::Find(std::string_view id) const { return FindIn(masks, id); }

// Grid and Find read doc before it is moved into the mask on the last line. A new id appends a
// Mask with only its id set. Values, regions, values_from and values_at are never touched here, so
// a re-sent layout keeps its earlier values.
void Contents::Store(std::shared_ptr<const Doc> doc, std::string raw, std::vector<Issue> issues, std::string from,
                     base::Time at) {
  auto [chars, lines] = doc->Grid();
  Mask* m = Find(doc->id);
  if (m == nullptr) {
    masks.push_back(std::make_shared<Mask>());
    m = masks.back().get();
    m->id = doc->id;
  }
  m->sign = doc->sign;
  m->from = std::move(from);
  m->chars = chars;
  m->lines = lines;
  m->issues = std::move(issues);
  m->mask = std::move(raw);
  m->updated = at;
  m->doc = std::move(doc);
}

void Contents::AddOutcome(std::shared_ptr<Outcome> outcome) {
  // With kMaxOutcomes at 200, the 201st outcome makes 201 entries and the oldest is popped
  // straight back to 200.
  outcomes.push_front(std::move(outcome));
  if (outcomes.size() > kMaxOutcomes) outcomes.pop_back();
}

Summary Summarize(const Mask& m) {
  Summary s;
  s.id = m.id;
  s.sign = m.sign;
  s.from = m.from;
  s.chars = m.chars;
  s.lines = m.lines;
  // A mask without a decoded doc reports 0 fields; issue kinds other than "bad" and "warn" are
  // counted in neither.
  s.fields = m.doc ? static_cast<int>(m.doc->fields.size()) : 0;
  for (const auto& issue : m.issues) {
    if (issue.kind == "bad") ++s.bad;
    if (issue.kind == "warn") ++s.warn;
  }
  s.has_values = !m.values.empty();
  s.updated = m.updated;
  return s;
}

// A sent frame whose transport record says 502 and "timeout" gives that frame id, 502 and
// "timeout". The error argument's text is used only when that left error empty, for example when
// sent is null.
Reply ReplyOf(const frames::Frame* sent, const base::Error* error) {
  Reply r;
  if (sent != nullptr) {
    r.frame_id = sent->id;
    if (sent->trans) {
      r.status = sent->trans->status;
      r.error = sent->trans->error;
    }
  }
  if (error != nullptr && r.error.empty()) r.error = error->Text();
  return r;
}

std::shared_ptr<Outcome> NewOutcome(const frames::Frame& frame, const Evaluation& ev) {
  auto o = std::make_shared<Outcome>();
  o->frame_id = frame.id;
  o->ts = frame.ts;
  // Takes the first non-empty of name, node_id and address.
  o->peer = !frame.peer.name.empty() ? frame.peer.name
            : !frame.peer.node_id.empty() ? frame.peer.node_id
                                          : frame.peer.address;
  o->record_type = frame.record_type;
  o->record_direction = frame.record_direction;
  o->code = ev.code;
  o->text = ev.text;
  o->details = ev.details;
  o->mask_id = ev.mask_id;
  o->no_reply = ev.no_reply;
  return o;
}

}  // namespace detail

Library::Library(frames::Store* frames, std::string node_type, std::string node_id, Settings settings)
    : frames_(frames) {
  contents_.settings = settings;
  contents_.node_type = std::move(node_type);
  contents_.node_id = std::move(node_id);
}

size_t Library::Count() const {
  std::lock_guard lock(mu_);
  return contents_.masks.size();
}

// Notify runs after the inner scope has released mu_, as Notify must be called without it.
base::Status Library::SetActive(std::string_view mask_id) {
  {
    std::lock_guard lock(mu_);
    if (contents_.Find(mask_id) == nullptr) {
      return base::Fail(base::Errorf("no mask {} in the library", base::Quote(mask_id)));
    }
    contents_.active = std::string(mask_id);
  }
  Notify();
  return {};
}

// An absent optional leaves its setting alone; Notify still runs when both are absent.
Settings Library::UpdateSettings(std::optional<bool> auto_reply, std::optional<bool> strict) {
  Settings now;
  {
    std::lock_guard lock(mu_);
    if (auto_reply) contents_.settings.auto_reply = *auto_reply;
    if (strict) contents_.settings.strict = *strict;
    now = contents_.settings;
  }
  Notify();
  return now;
}

Settings Library::CurrentSettings() const {
  std::lock_guard lock(mu_);
  return contents_.settings;
}

// State borrows the current mask and the outcomes as raw pointers into contents_. It is therefore
// built and written entirely under mu_, since Respond could otherwise drop or change them in
// between.
base::Result<std::string> Library::MarshalState() const {
  std::lock_guard lock(mu_);
  State state;
  state.settings = contents_.settings;
  state.active = contents_.active;
  state.masks.reserve(contents_.masks.size());
  for (const auto& m : contents_.masks) state.masks.push_back(detail::Summarize(*m));
  state.current = contents_.Find(contents_.active);
  state.outcomes.reserve(contents_.outcomes.size());
  for (const auto& o : contents_.outcomes) state.outcomes.push_back(o.get());
  base::JsonWriter w;
  WriteJson(w, state);
  return w.Take();
}

std::optional<std::string> Library::Respond(const frames::Frame& frame) {
  std::optional<std::string> reply;
  {
    std::lock_guard lock(mu_);
    // Judged with the strict setting as it stands now. apply runs only for kNoError, so a rejected
    // request changes nothing but the outcome list, whatever auto_reply says.
    detail::Evaluation ev = detail::Evaluate(contents_, frame, contents_.settings.strict);
    if (ev.code == kNoError && ev.apply) ev.apply(contents_);
    auto outcome = detail::NewOutcome(frame, ev);
    // A no_reply set by the evaluation rules out a reply under any setting. Otherwise auto_reply
    // chooses between building the reply now, marked pending until Replied, and recording
    // kAutoReplyOff.
    if (ev.no_reply.empty()) {
      if (contents_.settings.auto_reply) {
        reply = detail::BuildReply(contents_, ev, frame.peer);
        outcome->reply = Reply{.pending = true};
      } else {
        outcome->no_reply = kAutoReplyOff;
      }
    }
    contents_.AddOutcome(std::move(outcome));
  }
  Notify();
  return reply;
}

void Library::Replied(const frames::Frame& request, const frames::Frame* sent, const base::Error* error) {
  {
    std::lock_guard lock(mu_);
    // Searches newest first and stops at the first match, so a repeated request id updates only
    // its newest outcome. An outcome already pushed out by AddOutcome is not updated.
    for (const auto& o : contents_.outcomes) {
      if (o->frame_id == request.id) {
        o->reply = detail::ReplyOf(sent, error);
        break;
      }
    }
  }
  Notify();
}

void Library::Notify() {
  // A library without a store publishes nothing.
  if (frames_ == nullptr) return;
  frames::Event event;
  event.type = std::string(frames::kMaskUpdated);
  frames_->Publish(event);
}

namespace {

// error_code and error_text of a logged answer's head; both "" when the payload cannot be read
// that way.
std::pair<std::string, std::string> AnswerCode(std::string_view payload) {
  auto v = base::ParseJson(payload);
  if (!v || !v->is_object()) return {};
  const json::value* head = base::FindMember(v->get_object(), "head");
  if (head == nullptr || head->is_null()) return {};
  if (!head->is_object()) return {};
  // An absent or null member leaves its text "". Any other non-string value empties both texts, so
  // a head with error_code "X" and a numeric error_text yields ("", "").
  std::string texts[2];
  const char* names[2] = {"error_code", "error_text"};
  for (int i = 0; i < 2; ++i) {
    const json::value* m = base::FindMember(head->get_object(), names[i]);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) return {};
    texts[i] = std::string(m->get_string());
  }
  return {std::move(texts[0]), std::move(texts[1])};
}

}  // namespace

void Library::Replay() {
  std::vector<frames::Frame> received;  // newest first
  // Frames are copied out of the store before mu_ is taken. Reverse iteration then applies them
  // oldest first, so later layouts overwrite earlier ones as they did live. frames_ is
  // dereferenced without a check; New calls Replay only with a store.
  frames_->Each([&received](const frames::Frame& f) {
    if (f.direction == frames::kReceived) received.push_back(f);
  });
  std::lock_guard lock(mu_);
  for (auto it = received.rbegin(); it != received.rend(); ++it) {
    const frames::Frame& frame = *it;
    std::optional<frames::Frame> answer;
    // The logged answer, found through answered_by, holds the code the node actually sent.
    if (!frame.answered_by.empty()) answer = frames_->Get(frame.answered_by);
    auto [code, text] = answer ? AnswerCode(answer->payload) : std::pair<std::string, std::string>{};
    // A request that was accepted, perhaps under relaxed checks, is accepted again.
    const bool strict = contents_.settings.strict && code != kNoError;
    detail::Evaluation ev = detail::Evaluate(contents_, frame, strict);
    // Applies only when the replay accepts the request and the logged code is empty or kNoError. A
    // request the node rejected then stays unapplied even if it passes now. The code is also empty
    // when the answer could not be read.
    if (ev.code == kNoError && ev.apply && (code.empty() || code == kNoError)) ev.apply(contents_);
    auto outcome = detail::NewOutcome(frame, ev);
    outcome->replayed = true;
    if (answer) {
      // What the node answered then is what the peer knows.
      if (!code.empty() && code != ev.code) {
        outcome->code = std::move(code);
        outcome->text = std::move(text);
        outcome->details.clear();
      }
      // The reply record comes from the logged answer frame alone, with no error.
      outcome->reply = detail::ReplyOf(&*answer, nullptr);
    } else if (outcome->no_reply.empty()) {
      // Set only when the evaluation gave no reason of its own for the missing reply.
      outcome->no_reply = "not answered";
    }
    contents_.AddOutcome(std::move(outcome));
  }
}

namespace detail {

base::Status Prepare(const catalog::Catalog& catalog, Contents& c) {
  // Stops at the first type whose schema is missing or does not parse; handlers stored for earlier
  // types stay. Only mask_output and display_output get a check; ping keeps nullptr.
  for (std::string_view type : kSupportedTypes) {
    const std::string request = std::string(type) + "_request";
    auto document = catalog.Schema(request);
    if (!document) return base::Fail(base::Errorf("mask: no {} schema embedded", request));
    auto parsed = schema::Schema::Parse(*document);
    if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "mask: {}", request));
    // A missing or unreadable example leaves the record empty: replies carry {}.
    std::string record;
    if (auto example = catalog.Example(std::string(type) + "_response", catalog::kDefaultVariant)) {
      if (auto members = base::RawMembers(*example)) {
        if (const std::string* r = RecordMember(*members, "record")) record = *r;
      }
    }
    CheckFn check = nullptr;
    if (type == "mask_output") check = CheckMask;
    if (type == "display_output") check = CheckDisplay;
    c.handlers.insert_or_assign(std::string(type), Handler{std::move(*parsed), std::move(record), check});
  }
  // The loop returned an error for any type it could not prepare, so "ping" is present here; its
  // schema is assigned to head_schema.
  c.head_schema = c.handlers.find("ping")->second.schema;
  return {};
}

}  // namespace detail

base::Result<std::shared_ptr<Library>> New(const catalog::Catalog& catalog, frames::Store* frames,
                                           std::string node_type, std::string node_id, Settings settings) {
  // The constructor is private, so the library is created with new rather than make_shared.
  // Prepare and Replay run before the library is shared, which is why contents_ is filled without
  // taking mu_.
  std::shared_ptr<Library> lib(new Library(frames, std::move(node_type), std::move(node_id), settings));
  if (auto st = detail::Prepare(catalog, lib->contents_); !st) return base::Fail(st.error());
  if (frames != nullptr) lib->Replay();
  return lib;
}

}  // namespace velk::mask
