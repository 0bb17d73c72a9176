/*
 * Turns frames and their metadata into JSON and reads a frame back from JSON. Both writers go
 * through WriteMembers; the frame version adds its payload in front and its jwt among the members.
 * Reading makes one pass with a Scanner, matches each member name against tables kept in the
 * writer's order, and stores values into the Frame as it goes. ParseFrame runs that read and, on
 * failure, scans the text again to choose the most specific error. The Member enum, kMemberNames,
 * kPeerNames and kPeerMembers rely on matching index order.
 */
#include "frames/frame.hpp"

#include <charconv>

#include "base/format.hpp"
#include "base/json_read.hpp"
#include "frames/frame_detail.hpp"
#include "frames/json_scan.hpp"
#include "frames/message.hpp"
#include "frames/message_detail.hpp"

namespace velk::frames {

// Aggregate initialisation is positional, so this list must follow the order in which Meta
// declares its members.
Meta Frame::ToMeta() const {
  return Meta{id,     ts,          direction,   peer,         record_type, record_direction,
              origin, target,      in_reply_to, answered_by,  verification, trans,
              unread};
}

namespace {

// address is written even when empty; each other member is left out when empty.
void WritePeer(base::JsonWriter& w, const Peer& p) {
  w.BeginObject().Key("address").String(p.address);
  if (!p.address_source.empty()) w.Key("address_source").String(p.address_source);
  if (!p.name.empty()) w.Key("name").String(p.name);
  if (!p.node_id.empty()) w.Key("node_id").String(p.node_id);
  if (!p.remote_addr.empty()) w.Key("remote_addr").String(p.remote_addr);
  if (!p.cert_fingerprint.empty()) w.Key("cert_fingerprint").String(p.cert_fingerprint);
  w.EndObject();
}

// The members shared by Frame and Meta; `jwt` is written for a frame only.
template <class T>
void WriteMembers(base::JsonWriter& w, const T& f, const std::string* jwt) {
  w.Key("id").String(f.id);
  w.Key("ts").String(f.ts.Format());
  w.Key("direction").String(f.direction);
  w.Key("peer");
  WritePeer(w, f.peer);
  w.Key("record_type").String(f.record_type);
  w.Key("record_direction").String(f.record_direction);
  w.Key("origin").String(f.origin);
  w.Key("target").String(f.target);
  if (!f.in_reply_to.empty()) w.Key("in_reply_to").String(f.in_reply_to);
  if (!f.answered_by.empty()) w.Key("answered_by").String(f.answered_by);
  w.Key("verification").String(f.verification);
  if (jwt != nullptr) w.Key("jwt").String(*jwt);
  // A frame without transport info writes no "transport" member at all, not null.
  if (f.trans) {
    w.Key("transport").BeginObject().Key("status").Int(f.trans->status);
    if (!f.trans->error.empty()) w.Key("error").String(f.trans->error);
    w.EndObject();
  }
  w.Key("unread").Bool(f.unread);
}

using detail::Lookup;
using detail::NameOf;
using detail::ReadName;
using detail::Scanner;

// kUnknown sits right after the last named member, so it equals kMemberCount, the index past the
// name table that the switch in ReadFrame treats as an unknown name.
enum class Member {
  kPayload, kPayloadRaw, kId, kTs, kDirection, kPeer, kRecordType, kRecordDirection, kOrigin,
  kTarget, kInReplyTo, kAnsweredBy, kVerification, kJwt, kTransport, kUnread, kUnknown,
};
// In the order the writer uses.
constexpr std::string_view kMemberNames[] = {
    R"("payload":)", R"("payload_raw":)", R"("id":)", R"("ts":)", R"("direction":)", R"("peer":)",
    R"("record_type":)", R"("record_direction":)", R"("origin":)", R"("target":)",
    R"("in_reply_to":)", R"("answered_by":)", R"("verification":)", R"("jwt":)",
    R"("transport":)", R"("unread":)",
};
constexpr size_t kMemberCount = std::size(kMemberNames);

constexpr std::string_view kPeerNames[] = {
    R"("address":)", R"("address_source":)", R"("name":)", R"("node_id":)", R"("remote_addr":)",
    R"("cert_fingerprint":)",
};
// Indexed like kPeerNames, so the matched name's index picks the field to fill.
constexpr std::string Peer::*kPeerMembers[] = {
    &Peer::address, &Peer::address_source, &Peer::name,
    &Peer::node_id, &Peer::remote_addr,    &Peer::cert_fingerprint,
};

bool ReadPeer(Scanner& s, Peer& peer) {
  if (s.TakeNull()) return true;
  bool more = false;
  if (!s.BeginObject(more)) return false;
  size_t expect = 0;
  while (more) {
    size_t i = 0;
    if (!ReadName(s, kPeerNames, expect, i)) return false;
    // An index past the table is an unknown name, whose value is skipped. Any string member also
    // accepts null.
    bool ok = i < std::size(kPeerNames) ? s.StringOrNull(peer.*kPeerMembers[i]) : s.SkipValue();
    if (!ok || !s.NextMember(more)) return false;
  }
  return true;
}

constexpr std::string_view kTransportNames[] = {R"("status":)", R"("error":)"};

bool ReadTransport(Scanner& s, std::optional<Transport>& trans) {
  // null clears the transport info. An object is read into the existing value, or a new one, so
  // members it lacks keep their earlier values.
  if (s.TakeNull()) {
    trans.reset();
    return true;
  }
  bool more = false;
  if (!s.BeginObject(more)) return false;
  if (!trans) trans.emplace();
  size_t expect = 0;
  while (more) {
    size_t member = 0;
    if (!ReadName(s, kTransportNames, expect, member)) return false;
    bool ok = false;
    switch (member) {
      case 0: {
        if (s.TakeNull()) {
          ok = true;
          break;
        }
        std::string_view literal;
        if (!s.Number(literal)) return false;
        // An integer literal only: 400.0 and 4e2 are not integers.
        auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(),
                                         trans->status);
        ok = ec == std::errc() && end == literal.data() + literal.size();
        break;
      }
      case 1: ok = s.StringOrNull(trans->error); break;
      // Unknown transport members are skipped, not rejected.
      default: ok = s.SkipValue();
    }
    if (!ok || !s.NextMember(more)) return false;
  }
  return true;
}

}  // namespace

void WriteJson(base::JsonWriter& w, const Frame& frame) {
  w.BeginObject();
  // A payload that is not valid JSON goes out as null plus its text in payload_raw: "abc" is
  // written as "payload":null,"payload_raw":"abc".
  if (frame.payload.empty()) {
    w.Key("payload").Null();
  } else if (base::IsValidJson(frame.payload)) {
    w.Key("payload").Raw(frame.payload);
  } else {
    w.Key("payload").Null();
    w.Key("payload_raw").String(frame.payload);
  }
  // Only the frame passes a jwt; Meta passes nullptr, so the member is left out there.
  WriteMembers(w, frame, &frame.jwt);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Meta& meta) {
  w.BeginObject();
  WriteMembers(w, meta, nullptr);
  w.EndObject();
}

std::string ToJson(const Frame& frame) {
  base::JsonWriter w;
  WriteJson(w, frame);
  return w.Take();
}

std::string ToJson(const Meta& meta) {
  base::JsonWriter w;
  WriteJson(w, meta);
  return w.Take();
}

namespace detail {

// Fills `out` as it reads, so a failed read can leave it partly filled. `failed_member` is set
// only when a known member's value is rejected, not when a name or separator is malformed.
bool ReadFrame(std::string_view json, Frame& out, std::string_view* failed_member, bool describe) {
  Scanner s(json);
  std::string_view payload;  // the exact text of "payload"; null data when absent
  std::string payload_raw;
  Description description;   // of "payload", when `describe`
  bool more = false;
  if (!s.BeginObject(more)) return false;
  size_t expect = 0;
  while (more) {
    size_t member = 0;
    if (!ReadName(s, kMemberNames, expect, member)) return false;
    bool ok = false;
    switch (static_cast<Member>(member)) {
      case Member::kPayload: {
        if (!describe) {
          ok = s.SkipValue(&payload);
          break;
        }
        // Describe the payload while passing over it; a value that is no envelope is passed
        // over again as plain JSON.
        size_t start = s.Mark();
        // Cleared before each attempt so a second "payload" member cannot add to the keys of the
        // first.
        description.ref_keys.clear();
        if (DescribeValue(s, description, /*keys_only=*/true)) {
          payload = s.Since(start);
          ok = true;
        } else {
          // Rewinding and resetting leave nothing of a failed description behind before the plain
          // skip.
          s.Rewind(start);
          description = Description{};
          ok = s.SkipValue(&payload);
        }
        break;
      }
      case Member::kPayloadRaw: ok = s.StringOrNull(payload_raw); break;
      case Member::kId: ok = s.StringOrNull(out.id); break;
      case Member::kTs: {
        if (s.TakeNull()) {
          ok = true;
          break;
        }
        std::string_view text;
        std::string storage;
        // The time must be a JSON string. Another type, or text that is no RFC 3339 time, fails
        // the "ts" member.
        if (s.Peek() != '"' || !s.StringViewOrNull(text, storage)) break;
        auto t = base::Time::ParseRfc3339(text);
        if (!t) break;
        out.ts = *t;
        ok = true;
        break;
      }
      case Member::kDirection: ok = s.StringOrNull(out.direction); break;
      case Member::kPeer: ok = ReadPeer(s, out.peer); break;
      case Member::kRecordType: ok = s.StringOrNull(out.record_type); break;
      case Member::kRecordDirection: ok = s.StringOrNull(out.record_direction); break;
      case Member::kOrigin: ok = s.StringOrNull(out.origin); break;
      case Member::kTarget: ok = s.StringOrNull(out.target); break;
      case Member::kInReplyTo: ok = s.StringOrNull(out.in_reply_to); break;
      case Member::kAnsweredBy: ok = s.StringOrNull(out.answered_by); break;
      case Member::kVerification: ok = s.StringOrNull(out.verification); break;
      case Member::kJwt: ok = s.StringOrNull(out.jwt); break;
      case Member::kTransport: ok = ReadTransport(s, out.trans); break;
      // null leaves unread as it was.
      case Member::kUnread: ok = s.TakeNull() || s.Bool(out.unread); break;
      case Member::kUnknown: ok = s.SkipValue(); break;
    }
    if (!ok) {
      // A rejected unknown member has an index equal to kMemberCount and leaves failed_member
      // untouched.
      if (failed_member != nullptr && member < kMemberCount) *failed_member = NameOf(kMemberNames[member]);
      return false;
    }
    if (!s.NextMember(more)) return false;
  }
  // Any text after the closing brace fails the whole read.
  if (!s.AtEnd()) return false;
  // A non-empty payload_raw wins over payload, which undoes WriteJson's handling of a non-JSON
  // payload; the description then comes from the raw text.
  if (!payload_raw.empty()) {
    out.payload = std::move(payload_raw);
    if (describe) description = Describe(out.payload);
  } else {
    // When "payload" is absent the view still has null data, and the payload is set to empty.
    out.payload.assign(payload.data() == nullptr ? std::string_view() : payload);
  }
  if (describe) {
    out.head_key = std::move(description.head_key);
    out.ref_keys = std::move(description.ref_keys);
  }
  return true;
}

}  // namespace detail

base::Result<Frame> ParseFrame(std::string_view json) {
  Frame f;
  std::string_view member;
  if (detail::ReadFrame(json, f, &member, /*describe=*/false)) return f;
  // Tell a text that is no JSON from a member of the wrong type.
  Scanner check(json);
  // Checks run from broadest to narrowest: not JSON at all, then not an object, then a bad time,
  // then a member of the wrong type.
  if (!check.SkipValue() || !check.AtEnd()) {
    return base::Fail(base::Error("frames: decode frame: invalid JSON"));
  }
  if (Scanner(json).Peek() != '{') {
    return base::Fail(base::Error("frames: decode frame: not a JSON object"));
  }
  // Only a bad "ts" gets its own message. The first string-valued "ts" whose text fails
  // ParseRfc3339 supplies the wrapped error. A "ts" of another type falls through to the
  // wrong-type message.
  if (member == "ts") {
    // Report the time's own parse error.
    Scanner s(json);
    bool more = false;
    std::string text;
    if (s.BeginObject(more)) {
      while (more) {
        std::string_view name;
        if (!s.MemberName(name)) break;
        if (Lookup(name, kMemberNames) == static_cast<size_t>(Member::kTs) && s.Peek() == '"' &&
            s.String(text)) {
          if (auto t = base::Time::ParseRfc3339(text); !t) {
            return base::Fail(base::Wrap("frames: decode frame: member \"ts\"", t.error()));
          }
        } else if (!s.SkipValue()) {
          break;
        }
        if (!s.NextMember(more)) break;
      }
    }
  }
  // When the failing step named no member, only the generic message is left.
  if (member.empty()) return base::Fail(base::Error("frames: decode frame: not a frame object"));
  return base::Fail(base::Errorf("frames: decode frame: member {}: wrong JSON type", base::Quote(member)));
}

}  // namespace velk::frames
