// Command-line flags in the style of Go's flag package, which the daemon's operators know:
// each flag may be written with one or two leading dashes; a boolean is set by its name alone or
// by name=true/false; other flags take "name=value" or the next argument. Parsing stops at the
// first argument that is not a flag, or after "--".
//
// A FlagSet is filled and parsed on one thread, at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corekit/error.h"

namespace korvid::cfg {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Bool(std::string name, bool* target, bool def, std::string usage);
  void Int(std::string name, std::int64_t* target, std::int64_t def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    std::string error;                   // for kError, as "flag provided but not defined: -x"
    std::vector<std::string> remaining;  // arguments after the flags
  };
  ParseResult Parse(std::span<const std::string> args);

  // "Usage of <program>:" followed by every flag, sorted by name, with its help text.
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool is_bool = false;
    bool* bool_target = nullptr;
    std::int64_t* int_target = nullptr;
    std::string def_text;
  };
  Flag* Find(const std::string& name);

  std::string program_;
  std::vector<Flag> flags_;
};

// The daemon's flags.
struct DaemonFlags {
  bool debug = false;
  bool debug_smtp = false;
  bool debug_sql = false;
  bool debug_auth = false;
  bool debug_fts = false;
  bool debug_profiling = false;
  bool foreground = false;
  std::int64_t parallel = 0;
  bool version = false;
};

inline constexpr const char* kVersion = "v2.8.0";

// The parsed flags; read-only after InitFlag returns.
const DaemonFlags& Flags();

// Declares and parses the daemon's flags. Returns an exit status when the process must end now:
// 0 after printing the version or the help text, 2 after a malformed command line (the problem
// and the usage text go to standard error). Returns nothing when start-up goes on.
std::optional<int> InitFlag(std::span<const std::string> args);

}  // namespace korvid::cfg
