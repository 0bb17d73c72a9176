// The layout and values checks on random masks and random values for them.
//
// Input: one byte of settings (bit 0: strict checks for the mask, bit 1: for the values), then
// the mask object, a NUL byte and the display object.
//
// Properties: decoding and checking a mask never crash and give the same findings again; every
// finding is well formed (kind, rule, field index and id agree with the mask); on small layouts
// the overlap findings equal those of a plain cell-by-cell walk; CheckMask accepts
// exactly a readable mask with an id and, with strict checks on, no bad finding, and its codes
// are the ones the checks promise; the stored mask has the decoded grid and the findings.
// CheckDisplay against the stored mask (or an empty library) gives only its own codes, and its
// apply step binds values to fields of the mask only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json_read.hpp"
#include "base/time.hpp"
#include "frames/frame.hpp"
#include "fuzz.hpp"
#include "mask/codes.hpp"
#include "mask/evaluate.hpp"
#include "mask/layout.hpp"
#include "mask/library.hpp"

using namespace velk;

namespace {

const std::set<std::string, std::less<>> kRules = {"grid",     "nofields", "dupid",   "noid",
                                                   "samesign", "outside",  "overlap", "nopos"};

frames::Frame MakeFrame() {
  frames::Frame f;
  f.id = "f-20260827T133007-001-9c4e";
  f.ts = *base::Time::ParseRfc3339("2026-08-27T15:30:07.25+02:00");
  f.direction = std::string(frames::kReceived);
  f.verification = std::string(frames::kValid);
  return f;
}

bool SameFindings(const mask::detail::Evaluation& a, const mask::detail::Evaluation& b) {
  return a.code == b.code && a.text == b.text && a.details == b.details && a.parsed == b.parsed &&
         a.mask_id == b.mask_id && static_cast<bool>(a.apply) == static_cast<bool>(b.apply);
}

void CheckIssues(const mask::Doc& doc, const std::vector<mask::Issue>& issues) {
  auto [chars, lines] = doc.Grid();
  bool grid = false;
  bool nofields = false;
  for (const mask::Issue& i : issues) {
    FUZZ_CHECK(i.kind == "bad" || i.kind == "warn");
    FUZZ_CHECK(kRules.contains(i.rule));
    FUZZ_CHECK(!i.text.empty());
    FUZZ_CHECK(mask::LayoutCode(i.rule).size() == 3);
    if (i.field < 0) {
      FUZZ_CHECK(i.field == -1 && i.field_id.empty() && (i.rule == "grid" || i.rule == "nofields"));
      FUZZ_CHECK(i.Path() == "record/mask/mask_specs");
      grid = grid || i.rule == "grid";
      nofields = nofields || i.rule == "nofields";
    } else {
      FUZZ_CHECK(static_cast<size_t>(i.field) < doc.fields.size());
      FUZZ_CHECK(i.field_id == doc.fields[i.field].id);
      FUZZ_CHECK(i.Path() == "record/mask/mask_fields/" + std::to_string(i.field));
    }
  }
  FUZZ_CHECK(grid == (chars == 0 || lines == 0));
  FUZZ_CHECK(nofields == doc.fields.empty());
}

// A position or length as the check reads it: cut toward zero, held within +-2^53.
int64_t Cut(double v) {
  constexpr double kLimit = 9007199254740992.0;
  return static_cast<int64_t>(std::trunc(std::clamp(v, -kLimit, kLimit)));
}

// The overlap findings of a walk over single cells, each field claiming its cells from left to
// right; std::nullopt when the fields claim too many cells to walk one by one.
std::optional<std::vector<mask::Issue>> PlainOverlaps(const mask::Doc& doc) {
  const int64_t chars = doc.Grid().first;
  const int64_t max_cells = chars > 0 ? chars : mask::kMaxCellsWithoutGrid;
  int64_t budget = 200000;
  std::map<std::pair<int64_t, int64_t>, int> owner;  // (line, char) -> field
  std::vector<mask::Issue> out;
  for (size_t n = 0; n < doc.fields.size(); ++n) {
    const mask::Field& f = doc.fields[n];
    if (!f.line || !f.ch) continue;
    const int64_t length = f.length && *f.length >= 1 ? Cut(*f.length) : 1;
    const int64_t cells = std::min(length, max_cells);
    if ((budget -= cells) < 0) return std::nullopt;
    const int64_t line = Cut(*f.line);
    const int64_t first = Cut(*f.ch);
    std::vector<int> met;
    for (int64_t c = first; c < first + cells; ++c) {
      auto [it, fresh] = owner.emplace(std::make_pair(line, c), static_cast<int>(n));
      if (fresh) continue;
      const int k = it->second;
      if (std::find(met.begin(), met.end(), k) != met.end()) continue;
      met.push_back(k);
      out.push_back(mask::Issue{static_cast<int>(n), f.id, "bad",
                                fmt::format("overlaps {} at line {} char {}", doc.fields[k].id, line, c), "overlap"});
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool strict_mask = (data[0] & 0x01) != 0;
  const bool strict_values = (data[0] & 0x02) != 0;
  std::vector<std::string> parts = fuzz::SplitNul(fuzz::AsText(data + 1, size - 1), 2);
  const std::string& mask_text = parts[0];
  const std::string display_text = parts.size() > 1 ? parts[1] : "";
  const frames::Frame frame = MakeFrame();

  // Decoding and checking.
  auto doc = mask::ParseDoc(mask_text);
  std::vector<mask::Issue> issues;
  if (doc) {
    issues = mask::Check(*doc);
    FUZZ_CHECK(mask::Check(*doc) == issues);
    CheckIssues(*doc, issues);
    if (auto plain = PlainOverlaps(*doc)) {
      std::vector<mask::Issue> overlaps;
      std::copy_if(issues.begin(), issues.end(), std::back_inserter(overlaps),
                   [](const mask::Issue& i) { return i.rule == "overlap"; });
      FUZZ_CHECK(overlaps == *plain);
    }
  }

  // The mask_output check on a record holding that mask.
  mask::detail::Contents contents;
  mask::detail::Evaluation ev;
  mask::detail::CheckMask(contents, frame, ev, "{\"mask\":" + mask_text + "}", strict_mask);
  {
    mask::detail::Evaluation again;
    mask::detail::CheckMask(contents, frame, again, "{\"mask\":" + mask_text + "}", strict_mask);
    FUZZ_CHECK(SameFindings(again, ev));
  }
  FUZZ_CHECK(ev.code.empty() == static_cast<bool>(ev.apply));
  static const std::set<std::string, std::less<>> kMaskCodes = {"4FFFFF", "302FFF", "870FFF",
                                                                "864FFF", "852FFF", "8FFFFF"};
  FUZZ_CHECK(ev.code.empty() || kMaskCodes.contains(ev.code));
  if (!strict_mask) FUZZ_CHECK(ev.code.empty() || ev.code == "4FFFFF" || ev.code == "302FFF");
  if (base::IsValidJson(mask_text)) {
    // The record holds exactly this mask, so the check reads what ParseDoc read.
    bool bad = false;
    for (const auto& i : issues) bad = bad || i.kind == "bad";
    const bool accept = doc && !doc->id.empty() && !(strict_mask && bad);
    FUZZ_CHECK(accept == ev.code.empty());
    if (!doc) FUZZ_CHECK(ev.code == "4FFFFF");
  }
  if (ev.apply) {
    ev.apply(contents);
    FUZZ_CHECK(contents.masks.size() == 1 && contents.active == ev.mask_id);
    const mask::Mask* m = contents.Find(ev.mask_id);
    FUZZ_CHECK(m != nullptr && m->doc != nullptr);
    FUZZ_CHECK(std::make_pair(m->chars, m->lines) == m->doc->Grid());
    FUZZ_CHECK(m->issues == mask::Check(*m->doc));
  }

  // The display_output check against what the library now holds.
  mask::detail::Evaluation dv;
  const std::string record = "{\"display\":" + display_text + "}";
  mask::detail::CheckDisplay(contents, frame, dv, record, strict_values);
  {
    mask::detail::Evaluation again;
    mask::detail::CheckDisplay(contents, frame, again, record, strict_values);
    FUZZ_CHECK(SameFindings(again, dv));
  }
  FUZZ_CHECK(dv.code.empty() == static_cast<bool>(dv.apply));
  static const std::set<std::string, std::less<>> kValueCodes = {"840FFF", "862FFF", "870FFF", "871FFF"};
  FUZZ_CHECK(dv.code.empty() || kValueCodes.contains(dv.code));
  if (!strict_values) FUZZ_CHECK(dv.code.empty() || dv.code == "840FFF");
  if (contents.masks.empty()) FUZZ_CHECK(dv.code == "840FFF");
  if (dv.apply) {
    dv.apply(contents);
    FUZZ_CHECK(contents.active == dv.mask_id);
    const mask::Mask* m = contents.Find(dv.mask_id);
    FUZZ_CHECK(m != nullptr && m->regions.has_value());
    std::set<std::string, std::less<>> ids;
    for (const auto& f : m->doc->fields) ids.insert(f.id);
    for (const auto& [id, texts] : m->values) FUZZ_CHECK(!id.empty() && ids.contains(id));
  }
  return 0;
}
