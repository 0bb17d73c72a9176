#include "mask/codes.hpp"

#include <array>
#include <utility>

namespace velk::mask {

std::string Full(std::string_view code) {
  std::string out(code);
  out += "FFF";
  return out;
}

std::string HeadCode(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kHeadCodes = {{
      {"record_type", "211"},
      {"record_direction", "212"},
      {"record_udt", "213"},
      {"record_pagination", "214"},
      {"record_version", "215"},
      {"origin_type", "221"},
      {"origin_id", "222"},
      {"target_type", "223"},
      {"target_id", "224"},
      {"context_type", "225"},
      {"context_id", "226"},
      {"error_code", "231"},
      {"error_text", "232"},
  }};
  std::string_view member = path;
  if (member.starts_with("/head/")) member.remove_prefix(6);
  member = member.substr(0, member.find('/'));
  for (const auto& [name, code] : kHeadCodes) {
    if (name == member) return Full(code);
  }
  return Full("203");
}

std::string BodyCode(std::string_view path, std::string_view message) {
  if (path == "/record") return Full("301");
  if (path == "/velk") return Full("203");
  if (message == "required property missing") return Full("302");
  if (message.ends_with("got null")) return Full("303");
  return Full("4FF");
}

std::string_view LayoutCode(std::string_view rule) {
  if (rule == "noid" || rule == "dupid") return "870";
  if (rule == "outside") return "864";
  if (rule == "nofields") return "852";
  return "8FF";
}

std::string ErrorText(std::string_view text) {
  static constexpr std::string_view kKept = ".,;:%&$#*_/-+ !?(){}[]@~=";
  static constexpr size_t kMax = 120;
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= kMax) break;
    bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                (c < 0x80 && kKept.find(static_cast<char>(c)) != std::string_view::npos);
    char ch = kept ? static_cast<char>(c) : ' ';
    // Every byte of a multi-byte character becomes a space; the run collapses to one, exactly
    // as if the character had become one space.
    if (ch == ' ' && !out.empty() && out.back() == ' ') continue;
    out += ch;
  }
  size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  size_t last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

void Parsed::Set(std::string_view key, std::string_view code) {
  for (auto& e : entries_) {
    if (e.key == key) {
      if (e.code == kNoError) e.code = code;
      return;
    }
  }
  entries_.push_back(ParsedEntry{std::string(key), std::string(code)});
}

void WriteJson(base::JsonWriter& w, const Parsed& parsed) {
  w.BeginObject();
  for (const auto& e : parsed.Entries()) w.Key(e.key).String(e.code);
  w.EndObject();
}

}  // namespace velk::mask
