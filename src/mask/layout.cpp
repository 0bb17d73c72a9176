/*
 * Reads a mask's JSON layout into a Doc, judges it with Check, and turns the findings into codes
 * or remarks for the mask_output and display_output handlers. ParseDoc feeds Check. Check walks
 * the fields in order and keeps, per line, a table of owned cell runs for the overlap test.
 * CheckMask runs both on the record's mask member and, when no code was set, hands the parsed Doc
 * with all its findings to an apply step. CheckDisplay looks up a stored mask by id and matches
 * each display entry to the mask's fields by field_id and field_sign. Both take Contents as const
 * and leave every change to the ev.apply closure they set.
 */
#include "mask/layout.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "base/json_read.hpp"
#include "mask/codes.hpp"
#include "mask/evaluate.hpp"
#include "mask/library.hpp"

namespace velk::mask {

namespace json = boost::json;

// Index -1 marks the whole-mask findings (grid, nofields), which point at mask_specs; any other
// index points at its entry, so field 2 gives "record/mask/mask_fields/2".
std::string Issue::Path() const {
  if (field < 0) return "record/mask/mask_specs";
  return fmt::format("record/mask/mask_fields/{}", field);
}

void WriteJson(base::JsonWriter& w, const Issue& issue) {
  w.BeginObject();
  w.Key("field").Int(issue.field);
  if (!issue.field_id.empty()) w.Key("field_id").String(issue.field_id);
  w.Key("kind").String(issue.kind);
  w.Key("text").String(issue.text);
  w.EndObject();
}

namespace {

// An empty where is used for the mask itself and drops the prefix, giving e.g. "expected object,
// got array".
base::Error WrongType(std::string_view where, std::string_view want, const json::value& got) {
  if (where.empty()) return base::Errorf("expected {}, got {}", want, base::JsonTypeName(got));
  return base::Errorf("{}: expected {}, got {}", where, want, base::JsonTypeName(got));
}

// Joins "mask_fields/0" and "field_id" into "mask_fields/0/field_id"; top-level members pass an
// empty prefix and get the bare name.
std::string Where(std::string_view prefix, std::string_view member) {
  if (prefix.empty()) return std::string(member);
  return fmt::format("{}/{}", prefix, member);
}

// A text member: a string, null or absent.
base::Status ReadText(const json::object& o, std::string_view prefix, std::string_view name,
                      std::string& out) {
  const json::value* v = base::FindMember(o, name);
  // An absent or null member leaves out untouched, so the caller's default stands.
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return base::Fail(WrongType(Where(prefix, name), "string", *v));
  out = std::string(v->get_string());
  return {};
}

// A number member: a number, null or absent.
base::Status ReadNumber(const json::object& o, std::string_view prefix, std::string_view name,
                        std::optional<double>& out) {
  const json::value* v = base::FindMember(o, name);
  // An absent or null member leaves the optional empty; Check later reads an empty line or char as
  // "no position".
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return base::Fail(WrongType(Where(prefix, name), "number", *v));
  out = v->to_number<double>();
  return {};
}

base::Result<Field> ReadField(const json::value& v, const std::string& where) {
  Field f;
  // A null entry gives a Field with empty texts and no position, which Check reports as noid and
  // nopos.
  if (v.is_null()) return f;
  if (!v.is_object()) return base::Fail(WrongType(where, "object", v));
  const json::object& o = v.get_object();
  // Members are read in a fixed order, and the first wrong type ends the read with that one error.
  if (auto st = ReadText(o, where, "field_sign", f.sign); !st) return base::Fail(st.error());
  if (auto st = ReadText(o, where, "field_type", f.type); !st) return base::Fail(st.error());
  if (auto st = ReadText(o, where, "field_id", f.id); !st) return base::Fail(st.error());
  if (auto st = ReadNumber(o, where, "field_position_text_line", f.line); !st) return base::Fail(st.error());
  if (auto st = ReadNumber(o, where, "field_position_text_char", f.ch); !st) return base::Fail(st.error());
  if (auto st = ReadNumber(o, where, "field_text_length", f.length); !st) return base::Fail(st.error());
  return f;
}

// A position or length cut to an integer toward zero. Values beyond 2^53 (where doubles stop
// being exact integers) are held there, so that the sums below cannot overflow.
int64_t Trunc(double v) {
  // With every position and length held within ±2^53 and the cell cap at most INT_MAX, sums such
  // as c + length - 1 stay far inside int64.
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  // NaN is taken as 0 before the clamp, since casting NaN to an integer is undefined.
  if (std::isnan(v)) return 0;
  return static_cast<int64_t>(std::trunc(std::clamp(v, -kLimit, kLimit)));
}

}  // namespace

base::Result<Doc> ParseDoc(std::string_view raw) {
  auto parsed = base::ParseJson(raw);
  if (!parsed) return base::Fail(parsed.error());
  Doc doc;
  // JSON null for the whole mask is an empty Doc, not an error; Check then reports grid and
  // nofields.
  if (parsed->is_null()) return doc;
  if (!parsed->is_object()) return base::Fail(WrongType("", "object", *parsed));
  const json::object& o = parsed->get_object();
  if (auto st = ReadText(o, "", "mask_sign", doc.sign); !st) return base::Fail(st.error());
  if (auto st = ReadText(o, "", "mask_id", doc.id); !st) return base::Fail(st.error());
  // mask_specs is kept whole so that Grid can look up its entries later.
  if (const json::value* specs = base::FindMember(o, "mask_specs"); specs != nullptr && !specs->is_null()) {
    if (!specs->is_object()) return base::Fail(WrongType("mask_specs", "object", *specs));
    doc.specs = specs->get_object();
  }
  if (const json::value* fields = base::FindMember(o, "mask_fields"); fields != nullptr && !fields->is_null()) {
    if (!fields->is_array()) return base::Fail(WrongType("mask_fields", "array", *fields));
    const json::array& list = fields->get_array();
    doc.fields.reserve(list.size());
    // Each index goes into the error path, so the first bad entry ends the parse with e.g.
    // "mask_fields/1: expected object, got string".
    for (size_t i = 0; i < list.size(); ++i) {
      auto field = ReadField(list[i], fmt::format("mask_fields/{}", i));
      if (!field) return base::Fail(field.error());
      doc.fields.push_back(std::move(*field));
    }
  }
  return doc;
}

// Each JSON number kind is checked on its own: int64 and uint64 values must lie in 1..INT_MAX, and
// a double must also be whole. So 40.0 gives 40, while 40.5, 0, -3 and 1e300 give 0, as does any
// non-number such as the string "40".
int SpecInt(const json::value* value) {
  if (value == nullptr) return 0;
  if (value->is_int64()) {
    int64_t v = value->get_int64();
    return v >= 1 && v <= INT_MAX ? static_cast<int>(v) : 0;
  }
  if (value->is_uint64()) {
    uint64_t v = value->get_uint64();
    return v >= 1 && v <= static_cast<uint64_t>(INT_MAX) ? static_cast<int>(v) : 0;
  }
  if (value->is_double()) {
    double v = value->get_double();
    if (v >= 1 && v <= INT_MAX && v == std::trunc(v)) return static_cast<int>(v);
  }
  return 0;
}

std::pair<int, int> Doc::Grid() const {
  return {SpecInt(specs.if_contains("TEXT.CHARS")), SpecInt(specs.if_contains("TEXT.LINES"))};
}

namespace {

// The cells of one line that fields own, as runs: first char -> (last char, owning field).
struct Run {
  // Inclusive last cell of the run; the key of the map entry is its first cell.
  int64_t last;
  // Index into doc.fields. Runs on a line never overlap, since Walk only adds cells it found free.
  int owner;
};
using Line = std::map<int64_t, Run>;

Issue Finding(int field, const std::string& id, std::string_view kind, std::string text,
              std::string_view rule) {
  return Issue{field, id, std::string(kind), std::move(text), std::string(rule)};
}

// Walks the cells first..last of field i on the line from left to right: a free cell becomes
// field i's; the first cell of each earlier field k met gives one overlap finding.
void Walk(Line& line, int64_t line_no, int64_t first, int64_t last, int i, const Doc& doc,
          std::vector<Issue>& out) {
  // met holds the owners already reported, so a field whose cells lie in several runs is reported
  // once, at the first cell met; free collects the gaps so the table is changed only after the
  // walk.
  std::vector<int> met;
  std::vector<std::pair<int64_t, int64_t>> free;
  // upper_bound gives the first run starting after first, but the run before it may still cover
  // first. For example, run 1..4 covers a field starting at 3, so the walk starts on that run.
  auto it = line.upper_bound(first);
  if (it != line.begin()) {
    auto prev = std::prev(it);
    if (prev->second.last >= first) it = prev;
  }
  int64_t pos = first;
  // Trace: with runs 1..4 (field 0) and 5..6 (field 1), a new field 1..8 meets field 0 at char 1
  // and field 1 at char 5, then finds 7..8 free and claims it.
  while (pos <= last) {
    if (it == line.end() || it->first > last) {
      free.emplace_back(pos, last);
      break;
    }
    // The gap before the next run is free; pos moves to the run's start so the finding names the
    // first shared cell.
    if (it->first > pos) {
      free.emplace_back(pos, it->first - 1);
      pos = it->first;
    }
    int k = it->second.owner;
    if (std::find(met.begin(), met.end(), k) == met.end()) {
      met.push_back(k);
      out.push_back(Finding(i, doc.fields[i].id, "bad",
                            fmt::format("overlaps {} at line {} char {}", doc.fields[k].id, line_no, pos),
                            "overlap"));
    }
    // Jumps past the run; when this passes last, the loop ends.
    pos = it->second.last + 1;
    ++it;
  }
  // Each gap becomes its own run owned by i; neighbouring runs are not merged.
  for (const auto& [from, to] : free) line.emplace(from, Run{to, i});
}

}  // namespace

std::vector<Issue> Check(const Doc& doc) {
  std::vector<Issue> out;
  auto [chars, lines] = doc.Grid();
  // A zero dimension gives this finding, and the later bounds checks skip that dimension.
  if (chars == 0 || lines == 0) {
    out.push_back(Finding(-1, "", "bad", "mask_specs has no TEXT.CHARS and TEXT.LINES grid size", "grid"));
  }
  if (doc.fields.empty()) {
    out.push_back(Finding(-1, "", "bad", "mask_fields is empty, so the mask shows nothing", "nofields"));
  }
  // Cap on the cells one field claims in the walk: a grid 50 wide and length 1e12 at char 45
  // claims only 45..94.
  const int64_t max_cells = chars > 0 ? chars : kMaxCellsWithoutGrid;
  // Maps an id to the index of the first field with it, which later repeats cite.
  std::map<std::string, int, std::less<>> first_with_id;
  std::map<std::string, std::string, std::less<>> first_with_sign;  // sign / type -> its id
  std::map<int64_t, Line> owned;                                    // line -> runs
  for (size_t n = 0; n < doc.fields.size(); ++n) {
    const int i = static_cast<int>(n);
    const Field& f = doc.fields[n];
    // An empty id gives only noid and never enters the map, so several fields without an id give
    // no dupid.
    if (f.id.empty()) {
      out.push_back(Finding(i, f.id, "bad", "no field_id, so no value can be bound to it", "noid"));
    } else if (auto it = first_with_id.find(f.id); it != first_with_id.end()) {
      out.push_back(Finding(i, f.id, "bad",
                            fmt::format("field_id {} already used by mask_fields/{}", f.id, it->second), "dupid"));
    } else {
      first_with_id.emplace(f.id, i);
    }
    // The first field with each sign/type key is remembered by its id, which may be empty, leaving
    // the text ending in "as ".
    std::string key = f.sign + " / " + f.type;
    if (auto it = first_with_sign.find(key); it != first_with_sign.end()) {
      out.push_back(Finding(i, f.id, "warn", fmt::format("same field_sign and field_type as {}", it->second),
                            "samesign"));
    } else {
      first_with_sign.emplace(std::move(key), f.id);
    }
    // A field without line or char gets only nopos; continue skips the bounds checks and the walk,
    // so it claims no cells.
    if (!f.line || !f.ch) {
      out.push_back(Finding(i, f.id, "bad", "no position", "nopos"));
      continue;
    }
    // A length below 1, or an absent one, counts as one cell; otherwise it is cut toward zero, so
    // 2.9 claims two cells and 0 or -4 claim one.
    const int64_t length = f.length && *f.length >= 1 ? Trunc(*f.length) : 1;
    const int64_t l = Trunc(*f.line);
    const int64_t c = Trunc(*f.ch);
    // A field can get both outside findings, one for its line and one for its chars.
    if (lines > 0 && (l < 1 || l > lines)) {
      out.push_back(Finding(i, f.id, "bad", fmt::format("line {} outside 1-{}", l, lines), "outside"));
    }
    // The text shows the full claimed end: char 45 with length 10 on a 50-wide grid gives "chars
    // 45-54 outside 1-50".
    if (chars > 0 && (c < 1 || c + length - 1 > chars)) {
      out.push_back(Finding(i, f.id, "bad", fmt::format("chars {}-{} outside 1-{}", c, c + length - 1, chars),
                            "outside"));
    }
    // The walk runs even for fields outside the grid, so their cells stay owned and later overlaps
    // are found. owned[l] creates a line's table on first use, and any truncated line number,
    // negative ones included, is a key.
    Walk(owned[l], l, c, c + std::min(length, max_cells) - 1, i, doc, out);
  }
  return out;
}

namespace detail {

void CheckMask(const Contents& /*contents*/, const frames::Frame& frame, Evaluation& ev, std::string_view record,
               bool strict) {
  std::string raw;
  // raw stays empty when the record's members cannot be read or hold no mask; it is then parsed
  // like any other text.
  if (auto members = base::RawMembers(record)) {
    if (const std::string* mask = RecordMember(*members, "mask")) raw = *mask;
  }
  auto doc = ParseDoc(raw);
  if (!doc) {
    Fail(ev, "4FF", "record/mask", "the mask cannot be read: {}", doc.error().Text());
    return;
  }
  // display_output finds masks only by this id, so without one the mask is not judged further.
  if (doc->id.empty()) {
    Fail(ev, "302", "record/mask/mask_id", "mask_id is empty, so no display_output could name this mask");
    return;
  }
  // The id is set on ev before Check, so it is set whatever the findings.
  ev.mask_id = doc->id;
  std::vector<Issue> issues = Check(*doc);
  for (const Issue& issue : issues) {
    // Warnings produce no code or remark; they only reach the stored issues through the apply
    // step.
    if (issue.kind != "bad") continue;
    std::string path = issue.Path();
    std::string line = path + ": ";
    // The field's id goes in front unless the text already names it.
    if (!issue.field_id.empty() && issue.text.find(issue.field_id) == std::string::npos) {
      line += issue.field_id + " ";
    }
    line += issue.text;
    if (strict) {
      // Every bad finding gets its own code and path; the loop does not stop at the first one.
      FailCode(ev, Full(LayoutCode(issue.rule)), path, std::move(line));
    } else {
      ev.details.push_back("accepted with strict checks off: " + line);
    }
  }
  // Any code already on ev, from these findings or set earlier, prevents the apply step.
  if (!ev.code.empty()) return;
  // The closure holds the Doc by shared pointer, together with its own copies of raw, the issues
  // and the frame's id and ts, so it does not depend on this call's locals.
  auto stored = std::make_shared<const Doc>(std::move(*doc));
  ev.apply = [stored, raw = std::move(raw), issues = std::move(issues), from = frame.id,
              at = frame.ts](Contents& c) {
    c.Store(stored, raw, issues, from, at);
    c.active = stored->id;
  };
}

namespace {

// A value as the device holds it: a string's text, "" for null, else its compact JSON.
std::string ValueText(const json::value& v) {
  // A number or object becomes its compact JSON text; null becomes "".
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return "";
  return base::ToJson(v);
}

std::vector<std::string> ValueTexts(const json::value* list) {
  std::vector<std::string> out;
  // An absent or non-array member gives an empty list.
  if (list == nullptr || !list->is_array()) return out;
  out.reserve(list->get_array().size());
  for (const auto& v : list->get_array()) out.push_back(ValueText(v));
  return out;
}

// A text member; "" when absent, null or of another type.
std::string TextOf(const json::object* o, std::string_view name) {
  if (o == nullptr) return "";
  const json::value* v = base::FindMember(*o, name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
}

const json::object* ObjectOf(const json::value* v) { return v != nullptr && v->is_object() ? &v->get_object() : nullptr; }

std::string_view OrNone(std::string_view s) { return s.empty() ? std::string_view("(none)") : s; }

}  // namespace

void CheckDisplay(const Contents& contents, const frames::Frame& frame, Evaluation& ev, std::string_view record,
                  bool strict) {
  // What cannot be decoded counts as empty.
  json::value parsed;
  // A failed parse leaves parsed null, so display stays null and id is "", the same path as a
  // record without a display.
  if (auto r = base::ParseJson(record)) parsed = std::move(*r);
  const json::object* display = nullptr;
  if (const json::object* rec = ObjectOf(&parsed)) display = ObjectOf(base::FindMember(*rec, "display"));
  const std::string id = TextOf(display, "display_mask_id");
  ev.mask_id = id;

  // A missing mask is reported with 840 whatever strict says, and nothing else is checked.
  const Mask* mask = contents.Find(id);
  if (mask == nullptr) {
    Fail(ev, "840", "record/display/display_mask_id",
         "display_mask_id {} names no mask this node has; send its mask_output first", OrNone(id));
    return;
  }

  const std::string sign = TextOf(display, "display_mask_sign");
  if (sign != mask->sign) {
    std::string remark = fmt::format("{}: {}, but mask {} is {}", "record/display/display_mask_sign", OrNone(sign),
                                     id, mask->sign);
    if (strict) {
      FailCode(ev, Full("862"), "record/display/display_mask_sign", std::move(remark));
    } else {
      ev.details.push_back("accepted with strict checks off: " + remark);
    }
  }

  // The views point into the stored Doc and are used only within this call. When the mask has no
  // doc the map stays empty, so every entry is unknown.
  std::map<std::string_view, std::string_view> signs;  // field_id -> field_sign; a later field wins
  if (mask->doc) {
    for (const Field& f : mask->doc->fields) signs.insert_or_assign(f.id, f.sign);
  }

  std::map<std::string, std::vector<std::string>> values;
  const json::value* entries = display != nullptr ? base::FindMember(*display, "display_fields") : nullptr;
  if (entries != nullptr && entries->is_array()) {
    const json::array& list = entries->get_array();
    for (size_t i = 0; i < list.size(); ++i) {
      const json::object* entry = ObjectOf(&list[i]);
      const std::string p = fmt::format("record/display/display_fields/{}", i);
      const std::string f = TextOf(entry, "field_id");
      // An empty entry id is never looked up, so it cannot bind to mask fields without an id,
      // which are keyed by "".
      auto known = f.empty() ? signs.end() : signs.find(f);
      if (known == signs.end()) {
        std::string remark = fmt::format("{}: field_id {} is not a field of {}", p, OrNone(f), id);
        if (strict) {
          FailCode(ev, Full("870"), p, std::move(remark));
        } else {
          ev.details.push_back("ignored with strict checks off: " + remark);
        }
        continue;
      }
      const std::string entry_sign = TextOf(entry, "field_sign");
      // A sign mismatch does not skip the entry; its value is still kept.
      if (entry_sign != known->second) {
        std::string remark = fmt::format("{}: field_id {} has field_sign {} in the mask, not {}", p, f,
                                         known->second, OrNone(entry_sign));
        if (strict) {
          FailCode(ev, Full("871"), p, std::move(remark));
        } else {
          ev.details.push_back("accepted with strict checks off: " + remark);
        }
      }
      // A later entry with the same field_id replaces the earlier values; a non-array field_value
      // gives an empty list.
      values.insert_or_assign(f, ValueTexts(entry != nullptr ? base::FindMember(*entry, "field_value") : nullptr));
    }
  }
  if (!ev.code.empty()) return;

  std::vector<std::string> regions =
      ValueTexts(display != nullptr ? base::FindMember(*display, "display_regions") : nullptr);
  ev.apply = [id, values = std::move(values), regions = std::move(regions), from = "received:" + frame.id,
              at = frame.ts](Contents& c) {
    // The mask is looked up again when the step runs; if it is gone, only the active id changes.
    if (Mask* m = c.Find(id)) {
      m->values = values;
      m->regions = regions;
      m->values_from = from;
      m->values_at = at;
    }
    c.active = id;
  };
}

}  // namespace detail

}  // namespace velk::mask
