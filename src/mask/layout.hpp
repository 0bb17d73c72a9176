// The layout document of a mask and the device's own judgement of it.
//
// A `mask_output` request carries a screen layout: a character grid given by mask_specs
// ("TEXT.CHARS" columns by "TEXT.LINES" lines, both counted from 1, origin top left) and a list
// of fields, each with a sign, a type, an id (the key by which display_output values bind to
// it), a position and a length. ParseDoc reads the members the device needs; Check finds missing
// grids, missing or repeated ids, fields outside the grid, overlapping fields and fields without
// a position:
//
//   base::Result<mask::Doc> doc = mask::ParseDoc(raw_mask);   // JSON null gives an empty Doc
//   if (!doc) return doc.error();         // "mask_fields/2: expected object, got string"
//   for (const mask::Issue& i : mask::Check(*doc)) ...   // i.Path(): "record/mask/mask_fields/2"
//
// Overlaps are judged cell by cell from left to right; a field claims at most as many cells as
// the grid is wide (4096 without a width), and owned cells are kept as runs rather than one by
// one, so neither a huge field_text_length nor a huge grid makes the walk or its table large.
// For fields within the grid this changes nothing.
//
// Pure functions and plain values, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "frames/frame.hpp"

namespace velk::mask {

// Cells a field claims in the overlap walk when the grid has no width.
inline constexpr int64_t kMaxCellsWithoutGrid = 4096;

// One finding. JSON members in this order: "field", "field_id" (omitted when empty), "kind",
// "text"; the rule is not written.
struct Issue {
  int field = -1;        // index in mask_fields; -1 for a finding about the whole mask
  std::string field_id;  // the field's id; empty for whole-mask findings and fields without id
  std::string kind;      // "bad" or "warn"
  std::string text;      // the finding in words
  std::string rule;      // grid, nofields, dupid, noid, samesign, outside, overlap, nopos

  // "record/mask/mask_specs" for a whole-mask finding, else "record/mask/mask_fields/<field>".
  std::string Path() const;

  friend bool operator==(const Issue&, const Issue&) = default;
};
void WriteJson(base::JsonWriter& w, const Issue& issue);

// One entry of mask_fields as the device reads it; other members are ignored.
struct Field {
  std::string sign;  // field_sign
  std::string type;  // field_type
  std::string id;    // field_id; empty when null or absent
  std::optional<double> line;    // field_position_text_line, counted from 1
  std::optional<double> ch;      // field_position_text_char, counted from 1
  std::optional<double> length;  // field_text_length
};

// A mask object as the device reads it; other members are ignored (they stay in the raw mask).
struct Doc {
  std::string sign;           // mask_sign
  std::string id;             // mask_id; empty when null or absent
  boost::json::object specs;  // mask_specs; empty when null or absent
  std::vector<Field> fields;  // mask_fields; empty when null or absent

  // (chars, lines) = (SpecInt of "TEXT.CHARS", SpecInt of "TEXT.LINES").
  std::pair<int, int> Grid() const;
};

// Decodes a raw mask object. JSON null gives an empty Doc. Member names match without regard to
// case (an exact match wins). Errors: the JSON reader's message for text that is not JSON, and
// "<where>: expected <type>, got <type>" for a value of the wrong JSON type (where is empty for
// the mask itself, then a member name, or "mask_fields/<index>" and its member): texts may be
// null, numbers may be null, a mask_fields entry may be null (an empty field).
[[nodiscard]] base::Result<Doc> ParseDoc(std::string_view raw);

// The usable grid size from one mask_specs entry: a JSON number of at least 1 without fractional
// part, up to 2147483647; otherwise (absent, null, text, 0, negative, 12.5, too large) 0.
int SpecInt(const boost::json::value* value);

// The findings, in this order: grid, nofields, then per field its id (dupid or noid), its sign
// and type (samesign), and its position (nopos, or outside and overlap).
std::vector<Issue> Check(const Doc& doc);

namespace detail {

struct Contents;    // library.hpp
struct Evaluation;  // evaluate.hpp

// The two handler checks, run with the library's lock held on a request that passed every
// general check (evaluate.hpp). `record` is the request's raw record member. Findings go to the
// evaluation; nothing here fails otherwise.

// The check of mask_output: decodes record.mask (4FF "the mask cannot be read: %v" when it
// cannot), needs a mask_id (302), runs Check, and turns each bad finding into its layout code
// with strict checks on, or into an "accepted with strict checks off: " remark with them off
// (warnings give neither). When no code was set it sets the apply step: store the mask with all
// findings and put it on screen.
void CheckMask(const Contents& contents, const frames::Frame& frame, Evaluation& ev, std::string_view record,
               bool strict);

// The check of display_output: finds the mask named by display_mask_id (840 whatever strict
// says), compares display_mask_sign with its sign (862), and binds each display_fields entry to a
// mask field by field_id (870 for an unknown or empty id, 871 for another field_sign); with
// strict checks off mismatches become remarks and values for unknown ids are dropped. When no
// code was set it sets the apply step: replace the mask's values, regions, values_from and
// values_at, and put it on screen.
void CheckDisplay(const Contents& contents, const frames::Frame& frame, Evaluation& ev, std::string_view record,
                  bool strict);

}  // namespace detail

}  // namespace velk::mask
