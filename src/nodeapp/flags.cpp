/*
 * Binds named command-line flags to caller-owned int64, string and bool variables, writing each
 * default into its variable at registration, and parses an argument list in one left-to-right pass
 * that sets those variables as flags are met. Each registration appends a Flag record whose
 * variant target decides how Parse converts the value and what Usage prints after the name, while
 * def_text holds the preformatted default. Flags must be registered before Parse, since Find only
 * sees records already added. ParseOrExit wraps Parse for start-up, turning help and errors into
 * usage output and a process exit.
 */
#include "nodeapp/flags.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>

#include "base/format.hpp"

namespace velk::nodeapp {

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string help) {
  *target = def;
  // def_text is the decimal default and is never empty, so Usage always prints it for int flags;
  // for example, 8444 gives "(default 8444)".
  flags_.push_back({std::move(name), std::move(help), target, std::to_string(def)});
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string help) {
  *target = def;
  // An empty default leaves def_text empty, so Usage omits the default clause; any other default
  // is shown quoted.
  flags_.push_back({std::move(name), std::move(help), target, def.empty() ? "" : base::Quote(def)});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string help) {
  *target = def;
  flags_.push_back({std::move(name), std::move(help), target, def ? "true" : "false"});
}

// Linear search in registration order; if a name was registered twice, the first record wins.
FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

bool ParseBool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// Accepts one optional leading '+', which from_chars would reject; a lone "+", trailing text or an
// out-of-range value fails. For example, "+12" gives 12 and "12x" fails, and on failure from_chars
// leaves out unchanged.
bool ParseInt(const std::string& s, int64_t& out) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  auto r = std::from_chars(b, e, out);
  return b != e && r.ec == std::errc() && r.ptr == e;
}

}  // namespace

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  Parsed p;
  size_t i = 0;
  // Variables set by flags before the failing one keep their new values; only the outcome and
  // complaint mark the failure.
  auto error = [&](std::string text) {
    p.outcome = Outcome::kError;
    p.complaint = std::move(text);
    return p;
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or any argument not starting with '-' is the first positional argument and stays
    // in rest.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    // Rejects a third dash, an empty name or a name beginning with '='; for example, "---port=1"
    // leaves body "-port=1".
    if (body.empty() || body[0] == '-' || body[0] == '=') return error("bad flag syntax: " + a);
    std::string name = body;
    std::string value;
    bool has_value = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      // Help is recognized only when no flag named h or help is registered, so a registered one
      // takes precedence.
      if (name == "h" || name == "help") {
        p.outcome = Outcome::kHelp;
        return p;
      }
      return error("flag provided but not defined: -" + name);
    }
    // A boolean never consumes the following argument: a bare flag sets true, and "=value" must
    // pass ParseBool.
    if (auto* b = std::get_if<bool*>(&f->target)) {
      if (!has_value) {
        **b = true;
      } else if (!ParseBool(value, **b)) {
        return error("invalid boolean value " + base::Quote(value) + " for -" + name);
      }
      continue;
    }
    // Without "=", the next argument is taken as the value even if it starts with a dash.
    if (!has_value) {
      if (i + 1 >= args.size()) return error("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (auto* n = std::get_if<int64_t*>(&f->target)) {
      if (!ParseInt(value, **n)) return error("invalid value " + base::Quote(value) + " for flag -" + name + ": parse error");
    } else {
      *std::get<std::string*>(f->target) = value;
    }
  }
  // i is the index of the first unconsumed argument; after "--" it already points past it.
  p.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return p;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& f : flags_) {
    out += "  -" + f.name;
    if (std::holds_alternative<int64_t*>(f.target)) out += " int";
    if (std::holds_alternative<std::string*>(f.target)) out += " string";
    out += "\n    \t" + f.help;
    // A false boolean default and an empty string default print no default clause.
    if (!f.def_text.empty() && !(std::holds_alternative<bool*>(f.target) && f.def_text == "false")) {
      out += " (default " + f.def_text + ")";
    }
    out += "\n";
  }
  return out;
}

std::vector<std::string> FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  Parsed p = Parse(args);
  auto write = [](int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // Loops until the whole text is written; a zero or negative return stops the loop without
      // retrying.
      ssize_t n = ::write(fd, s.data() + off, s.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
  };
  switch (p.outcome) {
    case Outcome::kOk:
      return p.rest;
    case Outcome::kHelp:
      write(2, Usage());
      std::exit(0);
    case Outcome::kError:
      write(2, p.complaint + "\n" + Usage());
      std::exit(2);
  }
  return {};
}

}  // namespace velk::nodeapp
