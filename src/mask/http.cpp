/*
 * Answers three JSON routes for a Library and builds the file tree served with the mask view laid
 * over the application. Each body route decodes only the first JSON value, checks that it is an
 * object or null, and reads typed members. It then calls into the Library and replies through
 * WriteJSON or WriteError. Any read failure becomes a 400 through ReadError, so a handler stops at
 * its first bad step. Web reads the application's index, extends it, keeps the result in the
 * library under its mutex, and merges both trees with the mask view's files first.
 */
#include "mask/http.hpp"

#include <optional>
#include <vector>

#include <boost/json/stream_parser.hpp>

#include "base/embedded.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "mask/library.hpp"

namespace velk::mask {

namespace json = boost::json;

namespace {

// Shared by success and error replies; only the success replies also carry "Cache-Control:
// no-store".
constexpr std::string_view kContentType = "application/json; charset=utf-8";

// The body's first JSON value as the request object: an object, or null for no members.
base::Result<const json::object*> RequestObject(const json::value& v) {
  // A null body gives a null object pointer, which Member treats as having no members, so "null"
  // behaves like "{}".
  if (v.is_null()) return nullptr;
  if (!v.is_object()) return base::Fail(base::Errorf("expected object, got {}", base::JsonTypeName(v)));
  return &v.get_object();
}

// A member that must be of one JSON type when present and not null.
base::Result<const json::value*> Member(const json::object* o, std::string_view name, json::kind kind,
                                        std::string_view type_name) {
  // With no object, every member counts as absent.
  if (o == nullptr) return nullptr;
  // Lookup goes through base::FindMember; the tests expect "MASK_ID" and "Auto_Reply" to find
  // their lower-case names.
  const json::value* v = base::FindMember(*o, name);
  // A member set to JSON null is treated like a missing one and gives nullptr, not an error.
  if (v == nullptr || v->is_null()) return nullptr;
  if (v->kind() != kind) {
    return base::Fail(base::Errorf("{}: expected {}, got {}", name, type_name, base::JsonTypeName(*v)));
  }
  return v;
}

// Every failure to decode or shape-check a body is reported as 400, with this prefix before the
// reason.
void ReadError(const httpapi::Call& call, const base::Error& err) {
  WriteError(call, 400, "could not read the request: " + err.Text());
}

void HandleState(Library& lib, httpapi::Call& call) {
  auto state = lib.MarshalState();
  // The state bytes go out exactly as MarshalState returns them, without the line feed that
  // WriteJSON adds.
  if (!state) return WriteError(call, 500, state.error().Text());
  call.Reply(https::Response{
      200, {{"Content-Type", std::string(kContentType)}, {"Cache-Control", "no-store"}}, std::move(*state)});
}

void HandleActive(Library& lib, httpapi::Call& call) {
  auto value = DecodeFirstValue(call.request().body);
  if (!value) return ReadError(call, value.error());
  auto object = RequestObject(*value);
  if (!object) return ReadError(call, object.error());
  auto id_value = Member(*object, "mask_id", json::kind::string, "string");
  if (!id_value) return ReadError(call, id_value.error());
  // A missing mask_id becomes the empty id, which SetActive rejects, so "{}" gives 404 rather than
  // 400.
  std::string id = *id_value != nullptr ? std::string((*id_value)->get_string()) : "";
  if (auto st = lib.SetActive(id); !st) return WriteError(call, 404, st.error().Text());
  base::JsonWriter w;
  // The reply echoes the id exactly as the request sent it.
  w.BeginObject().Key("active").String(id).EndObject();
  WriteJSON(call, w.Take());
}

void HandleSettings(Library& lib, httpapi::Call& call) {
  auto value = DecodeFirstValue(call.request().body);
  if (!value) return ReadError(call, value.error());
  auto object = RequestObject(*value);
  if (!object) return ReadError(call, object.error());
  // Index 0 is auto_reply and 1 is strict, matching the argument order passed to UpdateSettings;
  // an empty optional means that setting was not given.
  std::optional<bool> given[2];
  const char* names[2] = {"auto_reply", "strict"};
  for (int i = 0; i < 2; ++i) {
    auto v = Member(*object, names[i], json::kind::bool_, "boolean");
    if (!v) return ReadError(call, v.error());
    if (*v != nullptr) given[i] = (*v)->get_bool();
  }
  Settings now = lib.UpdateSettings(given[0], given[1]);
  base::JsonWriter w;
  // WriteJson serializes the full Settings after the update into the writer, so fields not given
  // still appear; WriteJSON then sends it.
  WriteJson(w, now);
  WriteJSON(call, w.Take());
}

}  // namespace

void WriteJSON(const httpapi::Call& call, std::string json) {
  json += '\n';
  call.Reply(https::Response{
      200, {{"Content-Type", std::string(kContentType)}, {"Cache-Control", "no-store"}}, std::move(json)});
}

void WriteError(const httpapi::Call& call, int status, std::string_view text) {
  base::JsonWriter w;
  w.BeginObject().Key("error").String(text).EndObject();
  std::string body = w.Take();
  body += '\n';
  call.Reply(https::Response{status, {{"Content-Type", std::string(kContentType)}}, std::move(body)});
}

base::Result<json::value> DecodeFirstValue(std::string_view body) {
  try {
    json::stream_parser p;
    boost::system::error_code ec;
    // write_some stops after the first complete value, which is how trailing bytes are ignored.
    // For "5" or an empty body the parser is not done yet, so finish decides between a complete
    // value and "incomplete JSON".
    p.write_some(body.data(), body.size(), ec);
    if (!ec && !p.done()) p.finish(ec);
    if (ec) return base::Fail(base::Error(ec.message()));
    return p.release();
  } catch (const std::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
}

base::Result<std::string> ExtendIndex(std::string_view index) {
  static constexpr std::string_view kLines =
      "    <link rel=\"stylesheet\" href=\"/mask.css\" />\n"
      "    <script type=\"module\" src=\"/js/mask-app.js\"></script>\n";
  static constexpr std::string_view kTag = "</head>";
  static constexpr std::string_view kIndentedTag = "  </head>";
  // Preferring the two-space tag puts the four-space lines at the start of that tag's own line.
  // For example, "<head>\n  </head>" keeps its layout. The plain tag is the fallback for indexes
  // laid out otherwise.
  size_t pos = index.find(kIndentedTag);
  if (pos == std::string_view::npos) pos = index.find(kTag);
  if (pos == std::string_view::npos) return base::Fail(base::Error("mask: index.html has no </head> to extend"));
  std::string out;
  // The exact final size: the index plus the two inserted lines.
  out.reserve(index.size() + kLines.size());
  out.append(index.substr(0, pos));
  out.append(kLines);
  out.append(index.substr(pos));
  return out;
}

void Library::Routes(httpapi::Router& router) {
  // Requires the Library to be owned by a shared_ptr. Each handler holds a copy, so the library
  // lives as long as the router keeps the routes.
  std::shared_ptr<Library> self = shared_from_this();
  router.Handle("GET /api/mask/state", [self](httpapi::Call& c) { HandleState(*self, c); });
  // Only the two routes that read a body are registered with kBodyLimit.
  router.Handle("POST /api/mask/active", [self](httpapi::Call& c) { HandleActive(*self, c); }, kBodyLimit);
  router.Handle("PUT /api/mask/settings", [self](httpapi::Call& c) { HandleSettings(*self, c); }, kBodyLimit);
}

base::Result<base::FileTree> Library::Web() { return Web(embedded::Web(), embedded::MaskWeb()); }

base::Result<base::FileTree> Library::Web(const base::FileTree& base, const base::FileTree& top) {
  auto index = base.ReadFile("index.html");
  if (!index) return base::Fail(base::Wrap("mask: index.html", index.error()));
  auto extended = ExtendIndex(*index);
  if (!extended) return base::Fail(extended.error());
  std::string_view index_bytes;
  {
    // web_index_ gains a new entry on each call rather than replacing one, and the view taken here
    // points into it. The tests read an earlier tree's index after a second call; the lock covers
    // concurrent Web calls.
    std::lock_guard lock(mu_);
    web_index_.push_back(std::move(*extended));
    index_bytes = web_index_.back();
  }
  static constexpr std::string_view kIndex = "index.html";
  std::vector<base::FileEntry> entries;
  // The mask view's files win over the application's files of the same name.
  for (std::string_view path : top.Files()) {
    // Both trees' index.html are skipped here; the extended index is added last.
    if (path == kIndex) continue;
    // A file that fails to read is left out without an error.
    if (auto data = top.ReadFile(path)) entries.push_back(base::FileEntry{path, *data});
  }
  for (std::string_view path : base.Files()) {
    // Skipping the paths that top has makes the mask view's copy the only entry for a shared name.
    if (path == kIndex || top.IsFile(path)) continue;
    if (auto data = base.ReadFile(path)) entries.push_back(base::FileEntry{path, *data});
  }
  entries.push_back(base::FileEntry{kIndex, index_bytes});
  return base::FileTree(entries);
}

}  // namespace velk::mask
