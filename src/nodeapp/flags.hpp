// The command-line flag parser.
//
// Flags are registered in order and bound to variables. A flag is written with one or two
// leading dashes; its value follows as the next argument or joined with "=". A boolean flag
// takes no separate value and is switched off with "=false" (1/0, t/f, true/false, TRUE/FALSE
// are accepted). Parsing stops at the first argument that is not a flag, or after "--".
// "-h" and "-help" ask for the usage. Not thread-safe; used once at start-up.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velk::nodeapp {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void Int(std::string name, int64_t* target, int64_t def, std::string help);
  void String(std::string name, std::string* target, std::string def, std::string help);
  void Bool(std::string name, bool* target, bool def, std::string help);

  enum class Outcome { kOk, kHelp, kError };
  struct Parsed {
    Outcome outcome = Outcome::kOk;
    std::string complaint;          // for kError: what was wrong, e.g. "flag provided but not defined: -x"
    std::vector<std::string> rest;  // arguments after the flags
  };
  // Parses and sets the bound variables; never exits.
  Parsed Parse(const std::vector<std::string>& args);
  // Parses like Parse; on a bad command line writes the complaint and the usage to standard
  // error and ends the process with status 2; on -h/-help writes the usage and ends with 0.
  std::vector<std::string> ParseOrExit(const std::vector<std::string>& args);

  // "Usage of <program>:" then each flag in registration order with its type, help text and
  // default.
  std::string Usage() const;
  const std::string& program() const { return program_; }

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::variant<int64_t*, std::string*, bool*> target;
    std::string def_text;  // the default as written in the usage
  };
  Flag* Find(const std::string& name);

  std::string program_;
  std::vector<Flag> flags_;
};

}  // namespace velk::nodeapp
