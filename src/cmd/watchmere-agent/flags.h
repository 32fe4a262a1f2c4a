// Command-line flag parsing with the grammar operators already know from the
// agent's earlier releases: one or two dashes, "-name value" or "-name=value",
// booleans take a value only after "=", parsing stops at the first non-flag
// or at "--".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace wmagent {

// A typed flag value. Set parses a command-line text into the value.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual base::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Booleans need no argument: "-x" alone means true.
  virtual bool IsBoolFlag() const { return false; }
  // The type name shown in the usage text ("" for booleans).
  virtual std::string TypeName() const { return "value"; }
  // The text of the type's zero value; a default equal to it is not shown.
  virtual std::string ZeroText() const { return ""; }
  // Whether the usage text shows the default in double quotes.
  virtual bool QuoteDefault() const { return false; }
};

// Parses "-5", "0x1f", "0o17", "0b101", "017" (octal) into a signed 64-bit value.
base::Result<int64_t> ParseInt(std::string_view text);
// Decimal floats with an optional exponent.
base::Result<double> ParseFloat(std::string_view text);
// 1, t, T, TRUE, true, True and their false counterparts.
base::Result<bool> ParseBool(std::string_view text);
// "300ms", "1.5h", "1m30s", "-2s", "0"; units ns, us, µs, μs, ms, s, m, h.
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);
// The inverse in the same notation: "5m0s", "1.5s", "300ms", "0s".
using base::FormatDuration;

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Each flag writes through the pointer, whose current value is the default.
  void Bool(const std::string& name, bool* p, const std::string& help);
  void Int64(const std::string& name, int64_t* p, const std::string& help);
  void Float64(const std::string& name, double* p, const std::string& help);
  void Duration(const std::string& name, std::chrono::nanoseconds* p, const std::string& help);
  void String(const std::string& name, std::string* p, const std::string& help);
  void Var(const std::string& name, std::unique_ptr<FlagValue> value, const std::string& help);

  enum class Outcome { kOk, kHelp, kError };
  struct Parsed {
    Outcome outcome = Outcome::kOk;
    std::string error;              // the parser's message for kError
    std::vector<std::string> rest;  // arguments after the flags
  };
  // Parses the arguments that follow the program name.
  Parsed Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and each flag in name order.
  std::string Usage() const;
  const std::string& Program() const { return program_; }

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string default_text;
    std::unique_ptr<FlagValue> value;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
};

}  // namespace wmagent
