#include "schema/schema.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <utility>

#include "base/format.hpp"
#include "base/json.hpp"
#include "base/json_read.hpp"
#include "schema/pattern.hpp"

namespace velk::schema {

namespace json = boost::json;

namespace detail {

namespace {

// Reference chains are followed at most this far.
constexpr int kMaxHops = 20;

// Bits of the instance types, as `type` names them ("integer" is the number bit).
enum : uint8_t {
  kNullBit = 1,
  kBooleanBit = 2,
  kNumberBit = 4,
  kStringBit = 8,
  kArrayBit = 16,
  kObjectBit = 32,
};

uint8_t TypeBitOfName(std::string_view name) {
  if (name == "null") return kNullBit;
  if (name == "boolean") return kBooleanBit;
  if (name == "number" || name == "integer") return kNumberBit;
  if (name == "string") return kStringBit;
  if (name == "array") return kArrayBit;
  if (name == "object") return kObjectBit;
  return 0;
}

uint8_t TypeBitOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return kNullBit;
    case json::kind::bool_: return kBooleanBit;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return kNumberBit;
    case json::kind::string: return kStringBit;
    case json::kind::array: return kArrayBit;
    case json::kind::object: return kObjectBit;
  }
  return kObjectBit;
}

// The instance's type name.
std::string_view TypeName(const json::value& v) { return base::JsonTypeName(v); }

bool IsNumber(const json::value& v) {
  return v.is_int64() || v.is_uint64() || v.is_double();
}

// A JSON number as the double-precision value it denotes.
double NumberOf(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64: return static_cast<double>(v.get_int64());
    case json::kind::uint64: return static_cast<double>(v.get_uint64());
    default: return v.get_double();
  }
}

std::string_view Str(const json::string& s) { return {s.data(), s.size()}; }

// Writes a keyword value as JSON the way messages show it: numbers as the doubles they denote,
// object members in ascending name order, by the one JSON writer's string rules.
void WriteMessageJson(base::JsonWriter& w, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: w.Null(); break;
    case json::kind::bool_: w.Bool(v.get_bool()); break;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: w.Double(NumberOf(v)); break;
    case json::kind::string: w.String(Str(v.get_string())); break;
    case json::kind::array:
      w.BeginArray();
      for (const auto& e : v.get_array()) WriteMessageJson(w, e);
      w.EndArray();
      break;
    case json::kind::object: {
      std::vector<const json::key_value_pair*> members;
      for (const auto& m : v.get_object()) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      w.BeginObject();
      for (const auto* m : members) {
        w.Key(m->key());
        WriteMessageJson(w, m->value());
      }
      w.EndObject();
      break;
    }
  }
}

// typeString: the compact JSON text of a keyword value, for messages.
std::string MessageJson(const json::value& v) {
  base::JsonWriter w;
  WriteMessageJson(w, v);
  return w.Take();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// One pointer token: "~1" to "/", then "~0" to "~", then percent-escapes as in a URI path
// segment; a malformed escape leaves the token as it was after the "~" replacements.
std::string DecodeToken(std::string_view raw) {
  std::string token(raw);
  ReplaceAll(token, "~1", "/");
  ReplaceAll(token, "~0", "~");
  if (token.find('%') == std::string::npos) return token;
  std::string out;
  out.reserve(token.size());
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '%') {
      out += token[i];
      continue;
    }
    if (i + 2 >= token.size()) return token;
    int hi = HexValue(token[i + 1]);
    int lo = HexValue(token[i + 2]);
    if (hi < 0 || lo < 0) return token;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool Digits(std::string_view s, size_t at, size_t n) {
  for (size_t i = at; i < at + n; ++i) {
    if (!IsDigit(s[i])) return false;
  }
  return true;
}

// ^\d{4}-\d{2}-\d{2}$ with \d an ASCII digit.
bool IsDateShape(std::string_view s) {
  return s.size() == 10 && Digits(s, 0, 4) && s[4] == '-' && Digits(s, 5, 2) && s[7] == '-' &&
         Digits(s, 8, 2);
}

// ^\d{4}-\d{2}-\d{2}[Tt]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$
bool IsDateTimeShape(std::string_view s) {
  if (s.size() < 20) return false;
  if (!IsDateShape(s.substr(0, 10))) return false;
  if (s[10] != 'T' && s[10] != 't') return false;
  if (!Digits(s, 11, 2) || s[13] != ':' || !Digits(s, 14, 2) || s[16] != ':' || !Digits(s, 17, 2)) {
    return false;
  }
  size_t i = 19;
  if (s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
  }
  if (i >= s.size()) return false;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  return s.size() - i == 6 && Digits(s, i + 1, 2) && s[i + 3] == ':' && Digits(s, i + 4, 2);
}

// A hash of a member name for the property tables: the length and the first and last eight
// bytes, enough to tell apart the names of one schema object; collisions are resolved by
// comparing the names.
uint64_t HashName(std::string_view s) {
  uint64_t h = s.size() * 0x9E3779B97F4A7C15ull;
  uint64_t a = 0, b = 0;
  if (s.size() >= 8) {
    std::memcpy(&a, s.data(), 8);
    std::memcpy(&b, s.data() + s.size() - 8, 8);
  } else {
    std::memcpy(&a, s.data(), s.size());
  }
  h ^= a * 0xff51afd7ed558ccdull;
  h = ((h << 29) | (h >> 35)) ^ (b * 0xc4ceb9fe1a85ec53ull);
  return h ^ (h >> 32);
}

}  // namespace

// A pattern text of the document with its memoised cache entry. The first use looks the text up
// in the document's cache (under the cache's lock); later uses read the remembered result.
struct PatternSlot {
  std::string text;
  mutable std::atomic<bool> looked_up{false};
  mutable std::atomic<const Pattern*> pattern{nullptr};
};

struct Node;

struct Property {
  std::string name;
  const Node* node;  // nullptr: the property's schema checks nothing
};

struct PatternProperty {
  const PatternSlot* slot;
  const Node* node;  // nullptr: the pattern's schema checks nothing
};

// The index of each `properties` name in a node's sorted list: an open-addressing table, at most
// half full.
class PropertyIndex {
 public:
  void Build(const std::vector<Property>& properties) {
    size_t capacity = 4;
    while (capacity < 2 * properties.size()) capacity *= 2;
    slots_.assign(capacity, -1);
    mask_ = capacity - 1;
    for (size_t i = 0; i < properties.size(); ++i) {
      size_t at = HashName(properties[i].name) & mask_;
      while (slots_[at] >= 0) at = (at + 1) & mask_;
      slots_[at] = static_cast<int32_t>(i);
    }
  }

  // The index of the name in `properties`, or -1.
  int32_t Find(std::string_view name, const std::vector<Property>& properties) const {
    if (slots_.empty()) return -1;
    for (size_t at = HashName(name) & mask_;; at = (at + 1) & mask_) {
      const int32_t i = slots_[at];
      if (i < 0) return -1;
      if (properties[static_cast<size_t>(i)].name == name) return i;
    }
  }

 private:
  std::vector<int32_t> slots_;
  size_t mask_ = 0;
};

struct Required {
  std::string name;
  int32_t property;  // index in the node's properties, -1 when not declared there
};

struct Bound {
  bool present = false;
  double value = 0;
  std::string message;
};

// One schema object of the document with its keywords read once. Only the keywords that apply
// are filled; a keyword of the wrong kind is left absent, exactly as if it were not written.
// Child schemas point at the node their reference chain ends at (nullptr when that is not an
// object, which checks nothing).
struct Node {
  bool has_type = false;
  uint8_t type_mask = 0;
  std::string type_prefix;  // "expected <type JSON>, got "

  Bound minimum, maximum, multiple_of;

  std::vector<Required> required;  // in the keyword's order
  bool has_properties = false;
  std::vector<Property> properties;  // ascending by name
  PropertyIndex property_index;
  const PatternSlot* property_names = nullptr;
  std::vector<PatternProperty> pattern_properties;  // ascending by pattern text
  enum class Additional : uint8_t { kAbsent, kFalse, kSchema } additional = Additional::kAbsent;
  const Node* additional_node = nullptr;
  bool member_loop = false;  // whether any per-member check applies

  const Node* items = nullptr;
  Bound min_items;

  Bound min_length, max_length;
  const PatternSlot* pattern = nullptr;
  std::string pattern_message;
  enum class Format : uint8_t { kNone, kDateTime, kDate } format = Format::kNone;
  bool has_enum = false;
  std::vector<std::string> enum_values;
  std::string enum_message;
};

// A parsed schema document prepared for validation: every object of it read once into a Node,
// every reference chain followed once, every pattern text given one slot. Immutable after
// construction except for the pattern cache and the slots' memos of it, which are safe for
// concurrent use.
class Document {
 public:
  explicit Document(json::value root) : root_(std::move(root)) { Build(); }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const json::object& Root() const { return root_.get_object(); }

  // The node the document's root stands for after resolution.
  const Node* RootNode() const { return root_node_; }

  // The node {"$ref": pointer} stands for after resolution.
  const Node* NodeAt(std::string_view pointer) const {
    const json::value* target = Follow(pointer);
    if (target == nullptr) return nullptr;
    return NodeOf(Resolve(target, kMaxHops - 1));
  }

  // regexpFor: the compiled pattern of the slot, nullptr when it does not compile.
  const Pattern* PatternOf(const PatternSlot& slot) const {
    if (slot.looked_up.load(std::memory_order_acquire)) {
      return slot.pattern.load(std::memory_order_relaxed);
    }
    const Pattern* p = cache_.Lookup(slot.text);
    slot.pattern.store(p, std::memory_order_relaxed);
    slot.looked_up.store(true, std::memory_order_release);
    return p;
  }

  size_t PatternCompilations() const { return cache_.Compilations(); }

 private:
  // One hop: the value a "#/..." reference names, or nullptr when the text is no such reference
  // or names nothing.
  const json::value* Follow(std::string_view ref) const {
    if (ref.size() < 2 || ref[0] != '#' || ref[1] != '/') return nullptr;
    const json::value* cur = &root_;
    std::string_view rest = ref.substr(2);
    while (true) {
      size_t slash = rest.find('/');
      std::string token = DecodeToken(rest.substr(0, slash));
      if (!cur->is_object()) return nullptr;
      const json::object& obj = cur->get_object();
      auto it = obj.find(token);
      if (it == obj.end()) return nullptr;
      cur = &it->value();
      if (slash == std::string_view::npos) return cur;
      rest = rest.substr(slash + 1);
    }
  }

  // resolve: follows the node's reference chain for at most `hops` hops.
  const json::value* Resolve(const json::value* node, int hops) const {
    for (int i = 0; i < hops; ++i) {
      if (!node->is_object()) return node;
      const json::object& obj = node->get_object();
      auto it = obj.find("$ref");
      if (it == obj.end() || !it->value().is_string()) return node;
      const json::value* target = Follow(Str(it->value().get_string()));
      if (target == nullptr) return node;
      node = target;
    }
    return node;
  }

  const Node* NodeOf(const json::value* v) const {
    if (!v->is_object()) return nullptr;
    auto it = nodes_by_object_.find(&v->get_object());
    return it == nodes_by_object_.end() ? nullptr : it->second;
  }

  const Node* Child(const json::value& v) const { return NodeOf(Resolve(&v, kMaxHops)); }

  const PatternSlot* Slot(std::string_view text) {
    auto it = slots_by_text_.find(std::string(text));
    if (it != slots_by_text_.end()) return it->second;
    PatternSlot& slot = slots_.emplace_back();
    slot.text = std::string(text);
    slots_by_text_.emplace(slot.text, &slot);
    return &slot;
  }

  // Every object of the document gets a node, so that any reference or pointer lands on one.
  void Collect(const json::value& v, std::vector<std::pair<const json::object*, Node*>>& out) {
    if (v.is_object()) {
      Node& node = nodes_.emplace_back();
      nodes_by_object_.emplace(&v.get_object(), &node);
      out.emplace_back(&v.get_object(), &node);
      for (const auto& m : v.get_object()) Collect(m.value(), out);
    } else if (v.is_array()) {
      for (const auto& e : v.get_array()) Collect(e, out);
    }
  }

  void Build() {
    std::vector<std::pair<const json::object*, Node*>> all;
    Collect(root_, all);
    for (auto& [obj, node] : all) Fill(*obj, *node);
    root_node_ = Child(root_);
  }

  static void ReadBound(const json::object& o, std::string_view key, std::string_view text,
                        Bound& b) {
    auto it = o.find(key);
    if (it == o.end() || !IsNumber(it->value())) return;
    b.present = true;
    b.value = NumberOf(it->value());
    b.message = std::string(text) + base::FormatBound(b.value);
  }

  void Fill(const json::object& o, Node& n) {
    if (auto it = o.find("type"); it != o.end()) {
      const json::value& t = it->value();
      if (t.is_string()) {
        n.has_type = true;
        n.type_mask = TypeBitOfName(Str(t.get_string()));
      } else if (t.is_array()) {
        n.has_type = true;
        for (const auto& e : t.get_array()) {
          if (e.is_string()) n.type_mask |= TypeBitOfName(Str(e.get_string()));
        }
      }
      if (n.has_type) n.type_prefix = "expected " + MessageJson(t) + ", got ";
    }

    ReadBound(o, "minimum", "less than minimum ", n.minimum);
    ReadBound(o, "maximum", "greater than maximum ", n.maximum);
    ReadBound(o, "multipleOf", "not a multiple of ", n.multiple_of);
    if (n.multiple_of.present && !(n.multiple_of.value > 0)) n.multiple_of = Bound{};

    if (auto it = o.find("properties"); it != o.end() && it->value().is_object()) {
      n.has_properties = true;
      for (const auto& m : it->value().get_object()) {
        n.properties.push_back(Property{std::string(m.key()), Child(m.value())});
      }
      std::sort(n.properties.begin(), n.properties.end(),
                [](const Property& a, const Property& b) { return a.name < b.name; });
      n.property_index.Build(n.properties);
    }
    if (auto it = o.find("required"); it != o.end() && it->value().is_array()) {
      for (const auto& e : it->value().get_array()) {
        if (!e.is_string()) continue;
        std::string_view name = Str(e.get_string());
        n.required.push_back(Required{std::string(name), n.property_index.Find(name, n.properties)});
      }
    }
    if (auto it = o.find("propertyNames"); it != o.end() && it->value().is_object()) {
      const json::object& pn = it->value().get_object();
      if (auto p = pn.find("pattern"); p != pn.end() && p->value().is_string()) {
        n.property_names = Slot(Str(p->value().get_string()));
      }
    }
    if (auto it = o.find("patternProperties"); it != o.end() && it->value().is_object()) {
      for (const auto& m : it->value().get_object()) {
        n.pattern_properties.push_back(PatternProperty{Slot(m.key()), Child(m.value())});
      }
      std::sort(n.pattern_properties.begin(), n.pattern_properties.end(),
                [](const PatternProperty& a, const PatternProperty& b) {
                  return a.slot->text < b.slot->text;
                });
    }
    if (auto it = o.find("additionalProperties"); it != o.end() && !it->value().is_null()) {
      const json::value& a = it->value();
      if (a.is_bool() && !a.get_bool()) {
        n.additional = Node::Additional::kFalse;
      } else if (const Node* child = Child(a); child != nullptr) {
        // A schema that is not an object checks nothing, as if the keyword were absent.
        n.additional = Node::Additional::kSchema;
        n.additional_node = child;
      }
    }
    n.member_loop = n.property_names != nullptr || !n.pattern_properties.empty() ||
                    n.additional != Node::Additional::kAbsent;

    if (auto it = o.find("items"); it != o.end()) n.items = Child(it->value());
    ReadBound(o, "minItems", "fewer than minItems ", n.min_items);

    ReadBound(o, "minLength", "shorter than minLength ", n.min_length);
    ReadBound(o, "maxLength", "longer than maxLength ", n.max_length);
    if (auto it = o.find("pattern"); it != o.end() && it->value().is_string() &&
                                      !it->value().get_string().empty()) {
      n.pattern = Slot(Str(it->value().get_string()));
      n.pattern_message = "does not match pattern " + n.pattern->text;
    }
    if (auto it = o.find("format"); it != o.end() && it->value().is_string()) {
      std::string_view f = Str(it->value().get_string());
      if (f == "date-time") n.format = Node::Format::kDateTime;
      if (f == "date") n.format = Node::Format::kDate;
    }
    if (auto it = o.find("enum"); it != o.end() && it->value().is_array()) {
      n.has_enum = true;
      for (const auto& e : it->value().get_array()) {
        if (e.is_string()) n.enum_values.emplace_back(Str(e.get_string()));
      }
      n.enum_message = "not one of " + MessageJson(it->value());
    }
  }

  json::value root_;
  // Constant after Build: one node per object of root_, and one slot per distinct pattern text.
  std::deque<Node> nodes_;
  std::unordered_map<const json::object*, const Node*> nodes_by_object_;
  std::deque<PatternSlot> slots_;
  std::unordered_map<std::string, const PatternSlot*> slots_by_text_;
  const Node* root_node_ = nullptr;
  // The one mutable part; guards itself.
  mutable PatternCache cache_;
};

namespace {

// walk: one validation's state. `path_` is the path of the value being checked; each level
// appends to it and cuts it back when done.
class Walker {
 public:
  Walker(const Document& doc, std::string_view base_path, std::vector<Issue>& out)
      : doc_(doc), path_(base_path), out_(out) {
    keys_.reserve(32);
    found_.reserve(64);
  }

  void Walk(const Node* n, const json::value& v) {
    if (n == nullptr) return;
    if (n->has_type && (n->type_mask & TypeBitOf(v)) == 0) {
      std::string message = n->type_prefix;
      message += TypeName(v);
      Add(std::move(message));
      return;
    }
    switch (v.kind()) {
      case json::kind::null:
      case json::kind::bool_: return;
      case json::kind::int64:
      case json::kind::uint64:
      case json::kind::double_: WalkNumber(*n, NumberOf(v)); return;
      case json::kind::object: WalkObject(*n, v.get_object()); return;
      case json::kind::array: WalkArray(*n, v.get_array()); return;
      case json::kind::string: WalkString(*n, Str(v.get_string())); return;
    }
  }

 private:
  void Add(std::string message) { out_.push_back(Issue{path_, std::move(message)}); }

  void WalkNumber(const Node& n, double x) {
    if (n.minimum.present && x < n.minimum.value) Add(n.minimum.message);
    if (n.maximum.present && x > n.maximum.value) Add(n.maximum.message);
    if (n.multiple_of.present) {
      double q = x / n.multiple_of.value;
      if (std::fabs(q - std::round(q)) > 1e-9) Add(n.multiple_of.message);
    }
  }

  void WalkObject(const Node& n, const json::object& obj) {
    const size_t mark = path_.size();

    // Each member's place among the declared properties: found_[base + i] is the member named
    // by properties[i], or null. The scratch stack is indexed, never held by reference, since
    // deeper levels grow it.
    const size_t base = found_.size();
    const size_t declared_count = n.properties.size();
    size_t undeclared = obj.size();
    if (declared_count > 0 && !obj.empty()) {
      found_.resize(base + declared_count, nullptr);
      for (const auto& m : obj) {
        const int32_t i = n.property_index.Find(m.key(), n.properties);
        if (i >= 0) {
          found_[base + static_cast<size_t>(i)] = &m;
          --undeclared;
        }
      }
    }
    const bool mapped = found_.size() > base;

    for (const Required& r : n.required) {
      const bool present = r.property >= 0
                               ? mapped && found_[base + static_cast<size_t>(r.property)] != nullptr
                               : obj.contains(r.name);
      if (!present) {
        Enter(r.name);
        Add("required property missing");
        path_.resize(mark);
      }
    }

    // properties, in ascending name order.
    if (mapped) {
      for (size_t i = 0; i < declared_count; ++i) {
        const json::key_value_pair* m = found_[base + i];
        if (m == nullptr) continue;
        Enter(n.properties[i].name);
        Walk(n.properties[i].node, m->value());
        path_.resize(mark);
      }
    }
    found_.resize(base);

    if (!n.member_loop || obj.empty()) return;
    if (n.property_names == nullptr && n.pattern_properties.empty()) {
      // Only additionalProperties applies, and only to undeclared members: sort just those.
      if (undeclared == 0) return;
      const size_t first = keys_.size();
      for (const auto& m : obj) {
        if (n.property_index.Find(m.key(), n.properties) < 0) keys_.push_back(&m);
      }
      SortKeys(first);
      for (size_t k = first; k < keys_.size(); ++k) {
        const json::key_value_pair* m = keys_[k];
        Enter(m->key());
        Additional(n, m->value());
        path_.resize(mark);
      }
      keys_.resize(first);
      return;
    }

    // sortedKeys: every member in ascending name order.
    const size_t first = keys_.size();
    for (const auto& m : obj) keys_.push_back(&m);
    SortKeys(first);
    const size_t last = keys_.size();
    for (size_t k = first; k < last; ++k) {
      const json::key_value_pair* m = keys_[k];
      const std::string_view name = m->key();
      Enter(name);
      if (n.property_names != nullptr) {
        const Pattern* re = doc_.PatternOf(*n.property_names);
        if (re != nullptr && !re->Matches(name)) {
          Add("name does not match pattern " + n.property_names->text);
        }
      }
      bool matched = false;
      for (const PatternProperty& pp : n.pattern_properties) {
        const Pattern* re = doc_.PatternOf(*pp.slot);
        if (re == nullptr) {
          matched = true;  // a pattern that does not compile counts as matching
        } else if (re->Matches(name)) {
          Walk(pp.node, m->value());
          matched = true;
        }
      }
      if (!matched && n.property_index.Find(name, n.properties) < 0) Additional(n, m->value());
      path_.resize(mark);
    }
    keys_.resize(first);
  }

  // additionalProperties for one undeclared, unmatched member at path_.
  void Additional(const Node& n, const json::value& value) {
    if (n.additional == Node::Additional::kFalse) {
      Add("property not allowed");
    } else if (n.additional == Node::Additional::kSchema) {
      Walk(n.additional_node, value);
    }
  }

  void SortKeys(size_t first) {
    std::sort(keys_.begin() + static_cast<ptrdiff_t>(first), keys_.end(),
              [](const json::key_value_pair* a, const json::key_value_pair* b) {
                return a->key() < b->key();
              });
  }

  void WalkArray(const Node& n, const json::array& arr) {
    if (n.items != nullptr) {
      const size_t mark = path_.size();
      for (size_t i = 0; i < arr.size(); ++i) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, i).ptr;
        path_ += '/';
        path_.append(digits, end);
        Walk(n.items, arr[i]);
        path_.resize(mark);
      }
    }
    if (n.min_items.present && n.min_items.value > static_cast<double>(arr.size())) {
      Add(n.min_items.message);
    }
  }

  void WalkString(const Node& n, std::string_view s) {
    if (n.min_length.present || n.max_length.present) {
      // The length in code points lies between size/4 (rounded up) and size; count only when
      // those bounds do not decide.
      const double most = static_cast<double>(s.size());
      const double least = static_cast<double>((s.size() + 3) / 4);
      double length = -1;
      auto count = [&] {
        if (length < 0) length = static_cast<double>(base::CountCodePoints(s));
        return length;
      };
      if (n.min_length.present && n.min_length.value > least &&
          (n.min_length.value > most || n.min_length.value > count())) {
        Add(n.min_length.message);
      }
      if (n.max_length.present && most > n.max_length.value && count() > n.max_length.value) {
        Add(n.max_length.message);
      }
    }
    if (n.pattern != nullptr) {
      const Pattern* re = doc_.PatternOf(*n.pattern);
      if (re != nullptr && !re->Matches(s)) Add(n.pattern_message);
    }
    if (n.format == Node::Format::kDateTime && !IsDateTimeShape(s)) {
      Add("not a valid date-time");
    } else if (n.format == Node::Format::kDate && !IsDateShape(s)) {
      Add("not a valid date (YYYY-MM-DD)");
    }
    if (n.has_enum &&
        std::find(n.enum_values.begin(), n.enum_values.end(), s) == n.enum_values.end()) {
      Add(n.enum_message);
    }
  }

  void Enter(std::string_view name) {
    path_ += '/';
    path_ += name;
  }

  const Document& doc_;
  std::string path_;
  std::vector<Issue>& out_;
  // Scratch stacks: each object level uses the part above its parent's.
  std::vector<const json::key_value_pair*> keys_;   // member lists being sorted
  std::vector<const json::key_value_pair*> found_;  // members by property index
};

}  // namespace
}  // namespace detail

base::Result<Schema> Schema::Parse(std::string_view document) {
  auto parsed = base::ParseJson(document);
  if (!parsed) return base::Fail(base::Wrap("schema", parsed.error()));
  if (!parsed->is_object()) return base::Fail(base::Error("schema: not a JSON object"));
  return Schema(std::make_shared<const detail::Document>(std::move(*parsed)));
}

std::vector<Issue> Schema::Validate(const json::value& value) const {
  std::vector<Issue> issues;
  detail::Walker(*doc_, "", issues).Walk(doc_->RootNode(), value);
  return issues;
}

std::vector<Issue> Schema::ValidateAt(std::string_view pointer, const json::value& value,
                                      std::string_view base_path) const {
  std::vector<Issue> issues;
  detail::Walker(*doc_, base_path, issues).Walk(doc_->NodeAt(pointer), value);
  return issues;
}

const json::object& Schema::Root() const { return doc_->Root(); }

size_t Schema::PatternCompilations() const { return doc_->PatternCompilations(); }

}  // namespace velk::schema
