// Command-line options in the single-dash style shared by the programs: "-name value",
// "-name=value", booleans by their bare name ("-v", or "-v=false"); "--name" is read as
// "-name"; parsing stops at the first argument that is not an option, or after "--".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace qd::core {

// The words of the option list; each program chooses its own (the default is Spanish).
struct UsageWords {
  std::string Heading = "Uso de {}:";  // {} stands for the program's name
  std::string Text = "texto";
  std::string Int = "entero";
  std::string Duration = "duración";
  std::string Default = "por defecto";
};

class FlagSet {
 public:
  enum Outcome { kParsed, kHelp };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each definition sets *target to the default now and to the given value when parsed.
  void String(std::string name, std::string* target, std::string def, std::string help);
  void Int(std::string name, int* target, int def, std::string help);
  void Bool(std::string name, bool* target, std::string help);
  // Durations such as "90s", "10m", "1h30m", "250ms".
  void Duration(std::string name, core::Duration* target, core::Duration def, std::string help);

  // Parses the arguments after the program name. kHelp for -h or -help (when not defined);
  // an error names the problem (unknown option, missing or bad value).
  Result<Outcome> Parse(std::span<const std::string> args);

  // The arguments after the options.
  const std::vector<std::string>& Rest() const { return rest_; }

  // The defined options' names, in the order of definition: the keys of a configuration file
  // (core/config_file.h) are these, so every option has one.
  std::vector<std::string> Names() const;
  bool Defined(std::string_view name) const;
  // Whether the last Parse was given the option.
  bool Given(std::string_view name) const;
  // Sets a defined option from its text form, as Parse would; an error names the problem.
  Status Set(std::string_view name, std::string_view value);

  // The list of options with their help texts and non-empty defaults.
  std::string Usage() const;
  void SetUsageWords(UsageWords words) { words_ = std::move(words); }

 private:
  enum Kind { kString, kInt, kBool, kDuration };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string def;  // the default as text, empty when it is the zero value
    std::string help;
    bool given = false;
  };
  Flag* find(std::string_view name);
  const Flag* find(std::string_view name) const;
  Status set(Flag& f, std::string_view value);

  std::string program_;
  UsageWords words_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Parses a duration such as "1h30m", "90s", "1.5s", "250ms"; units ns, us, µs, ms, s, m, h.
Result<core::Duration> ParseDuration(std::string_view s);
// The short form of a duration: "10m0s" style.
std::string FormatDuration(core::Duration d);

}  // namespace qd::core
