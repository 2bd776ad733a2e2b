/*
 * Parses a command line into variables that are registered by pointer, and declares the daemon's
 * own flags on top of that. Bool and Int store the default at once and record the target; Parse
 * then walks the arguments from left to right and writes a target as soon as its value is
 * understood. InitFlag points the targets at the single record that Flags returns, so Flags gives
 * defaults until InitFlag has run. An error or a help request stops the walk but does not undo
 * flags already written.
 */
#include "internal/cfg/flags.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

namespace korvid::cfg {

namespace {

std::optional<bool> ParseBool(const std::string& v) {
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (v == t) return true;
  }
  for (const char* f : kFalse) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// The whole text must be a decimal number that fits 64 bits: "4x" leaves ptr short of the end, an
// overflow sets ec, and from_chars takes no leading plus, so "+4" is refused too.
std::optional<std::int64_t> ParseInt(const std::string& v) {
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

DaemonFlags& MutableFlags() {
  static DaemonFlags flags;
  return flags;
}

}  // namespace

// The target must outlive the later Parse, which writes through the pointer. A false default is
// recorded as empty text, which makes Usage leave it out.
void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), true, target, nullptr, def ? "true" : ""});
}

void FlagSet::Int(std::string name, std::int64_t* target, std::int64_t def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), false, nullptr, target,
                    def != 0 ? std::to_string(def) : ""});
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  auto it = std::ranges::find(flags_, name, &Flag::name);
  return it == flags_.end() ? nullptr : &*it;
}

FlagSet::ParseResult FlagSet::Parse(std::span<const std::string> args) {
  ParseResult r;
  auto error = [&](std::string message) {
    r.outcome = Outcome::kError;
    r.error = std::move(message);
    return r;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" ends the flags like a plain word and stays in remaining.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        // Steps past "--" so that it does not show up in remaining.
        ++i;
        break;
      }
    }
    std::string body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return error(fmt::format("bad flag syntax: {}", arg));
    }
    std::string name = body;
    std::optional<std::string> value;
    // Splits at the first '=' only. "-parallel=" yields an empty value rather than none, so it
    // fails as a number instead of taking the next argument.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Reached only when no such flag is declared, so a FlagSet may define its own help or h.
      if (name == "help" || name == "h") {
        r.outcome = Outcome::kHelp;
        return r;
      }
      return error(fmt::format("flag provided but not defined: -{}", name));
    }
    if (flag->is_bool) {
      // A bare boolean does not take the next argument: in "-debug false", the word false ends the
      // flags and debug is on.
      if (!value) {
        *flag->bool_target = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b) {
        return error(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, name));
      }
      *flag->bool_target = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return error(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken even if it starts with a dash, so "-parallel -4" gives -4.
      value = args[++i];
    }
    auto n = ParseInt(*value);
    if (!n) {
      return error(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, name));
    }
    *flag->int_target = *n;
  }
  r.remaining.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::ranges::sort(sorted, {}, &Flag::name);
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    out += fmt::format("  -{}{}\n    \t{}", f->name, f->is_bool ? "" : " int", f->usage);
    if (!f->def_text.empty()) out += fmt::format(" (default {})", f->def_text);
    out += "\n";
  }
  return out;
}

const DaemonFlags& Flags() { return MutableFlags(); }

std::optional<int> InitFlag(std::span<const std::string> args) {
  DaemonFlags& f = MutableFlags();
  FlagSet set("korvidd");
  set.Bool("debug", &f.debug, false, "Enable verbose logging for debugging purposes.");
  set.Bool("debug-smtp", &f.debug_smtp, false,
           "Enable verbose logging for smtp service. Log to stdout by default.");
  set.Bool("debug-sql", &f.debug_sql, false, "Enable verbose logging for SQL operations.");
  set.Bool("debug-auth", &f.debug_auth, false, "Enable verbose logging for authentication.");
  set.Bool("debug-fts", &f.debug_fts, false, "Enable verbose logging for FTS queries.");
  set.Bool("debug-profiling", &f.debug_profiling, false, "Log some profiling information.");
  set.Bool("foreground", &f.foreground, false, "Run in foreground.");
  set.Int("parallel", &f.parallel, 0,
          "Parsing how many emails in parallel. Defaults to number of cpu cores.");
  set.Bool("version", &f.version, false, "Print version info.");

  auto r = set.Parse(args);
  switch (r.outcome) {
    case FlagSet::Outcome::kHelp:
      std::fputs(set.Usage().c_str(), stderr);
      return 0;
    case FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", r.error.c_str(), set.Usage().c_str());
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }
  // Tested after parsing, so an error or a help request found by Parse wins over -version.
  if (f.version) {
    std::printf("%s\n", kVersion);
    return 0;
  }
  return std::nullopt;
}

}  // namespace korvid::cfg
