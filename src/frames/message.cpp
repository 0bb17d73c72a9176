#include "frames/message.hpp"

#include <cstring>
#include <forward_list>

#include "base/format.hpp"
#include "frames/json_scan.hpp"
#include "frames/message_detail.hpp"

namespace velk::frames {

namespace {

using detail::Scanner;

// The head's members in the order messages carry them; the first eight are the key's fields.
constexpr std::string_view kHeadNames[] = {
    R"("record_type":)", R"("record_direction":)", R"("record_udt":)", R"("record_pagination":)",
    R"("record_version":)", R"("origin_type":)", R"("origin_id":)", R"("target_type":)",
    R"("target_id":)", R"("context_type":)", R"("context_id":)", R"("error_code":)",
    R"("error_text":)",
};
// The key field of each entry of kHeadNames, or -1.
constexpr int kHeadFieldOf[] = {0, 1, 2, 3, -1, 4, 5, 6, 7, -1, -1, -1, -1};
constexpr std::string_view kEnvelopeNames[] = {
    R"("velk":)", R"("head":)", R"("record":)", R"("parsed":)", R"("participants":)",
    R"("references":)",
};
constexpr size_t kEnvelopeHead = 1, kEnvelopeReferences = 5;
constexpr std::string_view kReferenceNames[] = {R"("reference_id":)", R"("head":)", R"("jws":)"};
constexpr size_t kReferenceId = 0, kReferenceHead = 1;
constexpr std::string Head::*kHeadMembers[] = {
    &Head::record_type, &Head::record_direction, &Head::record_udt, &Head::record_pagination,
    &Head::origin_type, &Head::origin_id,        &Head::target_type, &Head::target_id,
};
constexpr int kType = 0, kDirection = 1, kPagination = 3, kOriginType = 4, kOriginId = 5,
              kTargetType = 6, kTargetId = 7;

// A head being read: its eight fields as views into the payload, or into `storage` for texts
// that held escapes. Not movable, as the views may point into its own storage.
struct HeadView {
  HeadView() = default;
  HeadView(const HeadView&) = delete;
  HeadView& operator=(const HeadView&) = delete;

  // Storage for a decoded text; texts with escapes are rare, so none is made up front.
  std::string& Storage() { return decoded.emplace_front(); }

  std::string_view field[8];
  std::forward_list<std::string> decoded;
};

std::string KeyOf(const std::string_view (&field)[8]) {
  if (field[kType].empty()) return {};
  size_t size = 7;
  for (auto f : field) size += f.size();
  std::string out;
  // (g++ 12 hands the callback the capacity rather than `size`: return what was written.)
  out.resize_and_overwrite(size, [&](char* start, size_t) {
    char* p = start;
    for (int i = 0; i < 8; ++i) {
      if (i > 0) *p++ = '|';
      if (!field[i].empty()) std::memcpy(p, field[i].data(), field[i].size());
      p += field[i].size();
    }
    return static_cast<size_t>(p - start);
  });
  return out;
}

using detail::ReadName;

// Reads a head object (or null, which changes nothing) into `head`; members read earlier stay
// unless a later member of the same name replaces them.
bool ReadHead(Scanner& s, HeadView& head) {
  if (s.TakeNull()) return true;
  bool more = false;
  if (!s.BeginObject(more)) return false;
  size_t expect = 0;
  while (more) {
    size_t entry = 0;
    if (!ReadName(s, kHeadNames, expect, entry)) return false;
    int field = entry < std::size(kHeadNames) ? kHeadFieldOf[entry] : -1;
    bool ok = false;
    if (field < 0) {
      ok = s.SkipValue();
    } else if (field == kPagination) {
      ok = s.TakeNull() || s.Number(head.field[kPagination]);
    } else {
      ok = s.StringViewOrNull(head.field[field], head);
    }
    if (!ok || !s.NextMember(more)) return false;
  }
  return true;
}

// Reads one reference (an object or null) and adds its head's key when not empty.
bool ReadReference(Scanner& s, std::vector<std::string>& keys) {
  if (s.TakeNull()) return true;
  HeadView head;
  bool more = false;
  if (!s.BeginObject(more)) return false;
  size_t expect = 0;
  while (more) {
    size_t entry = 0;
    if (!ReadName(s, kReferenceNames, expect, entry)) return false;
    bool ok = false;
    if (entry == kReferenceHead) {
      ok = ReadHead(s, head);
    } else if (entry == kReferenceId) {
      std::string_view id;
      std::string storage;
      ok = s.StringViewOrNull(id, storage);
    } else {
      ok = s.SkipValue();
    }
    if (!ok || !s.NextMember(more)) return false;
  }
  std::string key = KeyOf(head.field);
  if (!key.empty()) keys.push_back(std::move(key));
  return true;
}

bool ReadReferences(Scanner& s, std::vector<std::string>& keys) {
  keys.clear();
  if (s.TakeNull()) return true;
  bool more = false;
  if (!s.BeginArray(more)) return false;
  while (more) {
    if (!ReadReference(s, keys) || !s.NextElement(more)) return false;
  }
  return true;
}

}  // namespace

namespace detail {

bool DescribeValue(Scanner& s, Description& out, bool keys_only) {
  HeadView head;
  bool more = false;
  if (!s.BeginObject(more)) return false;
  size_t expect = 0;
  while (more) {
    size_t entry = 0;
    if (!ReadName(s, kEnvelopeNames, expect, entry)) return false;
    bool ok = false;
    if (entry == kEnvelopeHead) {
      ok = ReadHead(s, head);
    } else if (entry == kEnvelopeReferences) {
      ok = ReadReferences(s, out.ref_keys);
    } else {
      ok = s.SkipValue();
    }
    if (!ok || !s.NextMember(more)) return false;
  }
  const auto& f = head.field;
  out.head_key = KeyOf(f);
  if (!keys_only) {
    out.record_type.assign(f[kType]);
    out.record_direction.assign(f[kDirection]);
    out.origin = Party(f[kOriginType], f[kOriginId]);
    out.target = Party(f[kTargetType], f[kTargetId]);
  }
  return true;
}

}  // namespace detail

Description Describe(std::string_view payload) {
  Description out;
  Scanner s(payload);
  if (!detail::DescribeValue(s, out, /*keys_only=*/false) || !s.AtEnd()) return Description{};
  return out;
}

std::string Party(std::string_view type, std::string_view id) {
  if (type.empty()) return std::string(id);
  if (id.empty()) return std::string(type);
  std::string out;
  out.reserve(type.size() + 3 + id.size());
  out.append(type).append(" / ").append(id);
  return out;
}

std::string Key(const Head& head) {
  std::string_view field[8];
  for (int i = 0; i < 8; ++i) field[i] = head.*kHeadMembers[i];
  return KeyOf(field);
}

}  // namespace velk::frames
