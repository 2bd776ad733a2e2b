/*
 * Checks command-line parsing, the form of the highlight marks and the derivation of paths,
 * without reading a key file or creating directories. The flag tests run FlagSet on local
 * variables, so the daemon's own flags stay untouched, while the marks test writes the
 * process-wide values through SetForTest. PathsUnder is called directly, which keeps the
 * environment out of the expected paths.
 */
#include <gtest/gtest.h>

#include "internal/cfg/cfg.h"
#include "internal/cfg/flags.h"

namespace korvid::cfg {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string error;
  bool debug = false;
  bool smtp = false;
  std::int64_t parallel = 0;
  std::vector<std::string> rest;
};

// Declares its three flags on a fresh FlagSet in each call, so no case sees values from the one
// before.
Parsed ParseArgs(std::vector<std::string> args) {
  bool debug = false, smtp = false;
  std::int64_t parallel = 0;
  FlagSet set("korvidd");
  set.Bool("debug", &debug, false, "d");
  set.Bool("debug-smtp", &smtp, false, "s");
  set.Int("parallel", &parallel, 0, "p");
  auto r = set.Parse(args);
  return {r.outcome, r.error, debug, smtp, parallel, r.remaining};
}

TEST(Flags, GoStyleForms) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    bool debug;
    bool smtp;
    std::int64_t parallel;
    std::string error;
  };
  // A repeated flag keeps its last value: -debug followed by --debug=false ends as false.
  const Case cases[] = {
      {{}, O::kOk, false, false, 0, ""},
      {{"-debug"}, O::kOk, true, false, 0, ""},
      {{"--debug", "--debug-smtp"}, O::kOk, true, true, 0, ""},
      {{"-debug=true", "-debug-smtp=1"}, O::kOk, true, true, 0, ""},
      {{"-debug", "--debug=false"}, O::kOk, false, false, 0, ""},
      {{"-parallel", "4"}, O::kOk, false, false, 4, ""},
      {{"--parallel=8"}, O::kOk, false, false, 8, ""},
      {{"-nope"}, O::kError, false, false, 0, "flag provided but not defined: -nope"},
      {{"-debug=yes"}, O::kError, true, false, 0,
       "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-parallel"}, O::kError, false, false, 0, "flag needs an argument: -parallel"},
      {{"-parallel=x"}, O::kError, false, false, 0,
       "invalid value \"x\" for flag -parallel: parse error"},
      {{"---debug"}, O::kError, false, false, 0, "bad flag syntax: ---debug"},
      {{"-help"}, O::kHelp, false, false, 0, ""},
      {{"--h"}, O::kHelp, false, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto p = ParseArgs(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.error, c.error);
    // Flags ahead of a bad argument have already been written when Parse stops, so the values are
    // compared only for kOk.
    if (c.outcome == O::kOk) {
      EXPECT_EQ(p.debug, c.debug);
      EXPECT_EQ(p.smtp, c.smtp);
      EXPECT_EQ(p.parallel, c.parallel);
    }
  }
}

TEST(Flags, ParsingStopsAtFirstNonFlagAndAfterDoubleDash) {
  auto p = ParseArgs({"-debug", "file", "-debug-smtp"});
  EXPECT_TRUE(p.debug);
  EXPECT_FALSE(p.smtp);
  // The word "file" ends the flags, so -debug-smtp behind it comes back as plain text and smtp
  // stays false.
  EXPECT_EQ(p.rest, (std::vector<std::string>{"file", "-debug-smtp"}));
  p = ParseArgs({"--", "-debug"});
  EXPECT_FALSE(p.debug);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"-debug"}));
}

TEST(Cfg, HighlightMarksHaveTheirFormAndDiffer) {
  SetForTest("key", {});
  const std::string& start = HighlightStartMark();
  const std::string& end = HighlightEndMark();
  // The prefix has 24 characters, so the start mark is 24 + 10 + 5 = 39 long and its random part
  // begins at offset 24.
  ASSERT_EQ(start.size(), std::string("korvid-search-highlight-").size() + 10 + 5);
  EXPECT_TRUE(start.starts_with("korvid-search-highlight-"));
  EXPECT_TRUE(start.ends_with("-mark"));
  EXPECT_TRUE(end.ends_with("-endmark"));
  EXPECT_NE(start.substr(24, 10), end.substr(24, 10));
}

TEST(Paths, AllDeriveFromTheBase) {
  auto p = PathsUnder("/srv/k");
  EXPECT_EQ(p.settings_file, "/srv/k/settings.json");
  EXPECT_EQ(p.fts_dir, "/srv/k/fts/email");
  EXPECT_EQ(p.log_file, "/srv/k/log/korvidd.log");
  EXPECT_EQ(p.settings_db, "/srv/k/db/settings.db");
  EXPECT_EQ(p.fts_doc_queue_db, "/srv/k/db/fts_doc_queue.db");
}

}  // namespace
}  // namespace korvid::cfg
