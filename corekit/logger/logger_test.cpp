/*
 * Checks level parsing, option checks in the logger factories, the text that file and stdout
 * loggers produce, control character escaping, and swapping the default logger under load. Log
 * output goes into a TempDir, is read back with Slurp and compared, through Like where clock
 * digits vary. Two tests change process-wide state, the stdout descriptor and the default logger,
 * and restore it for the tests that follow.
 */
#include "corekit/logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <vector>

#include "corekit/logger/test_util.h"

namespace korvid::logger {
namespace {

namespace fs = std::filesystem;

using testing::kStamp;
using testing::Like;
using testing::Slurp;
using testing::TempDir;

TEST(Level, ParseIsCaseInsensitiveAndNamesBadWords) {
  const std::pair<const char*, Level> good[] = {{"debug", Level::kDebug},
                                                {"INFO", Level::kInfo},
                                                {"WARN", Level::kWarn},
                                                {"Warn", Level::kWarn},
                                                {"error", Level::kError}};
  for (const auto& [text, level] : good) {
    auto parsed = ParseLevel(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, level) << text;
  }
  // There are no aliases and no trimming: the long form of warn, an empty word and a trailing
  // space are refused.
  for (const char* bad : {"warning", "", "Fatal", "info "}) {
    auto parsed = ParseLevel(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message(), std::string("invalid log level: ") + bad);
  }
  EXPECT_EQ(LevelName(Level::kDebug), "DEBUG");
  EXPECT_EQ(LevelName(Level::kWarn), "WARN");
}

TEST(Level, FactoriesRejectBadLevelAfterTheRotateInterval) {
  TempDir dir;
  EXPECT_EQ(NewStdoutLogger({WithLevel("loud")}).error().message(), "invalid log level: loud");
  EXPECT_EQ(NewSyslogLogger("/nonexistent.sock", "t", {WithLevel("loud")}).error().message(),
            "invalid log level: loud");
  // Options apply in order; the interval is checked before the level.
  auto file = NewFileLogger(dir / "a.log", {WithLevel("loud"), WithRotateInterval("3x")});
  EXPECT_EQ(file.error().message(), "unsuppored rotate interval type: 3x");
  // The second WithLevel replaces the first, so the bad word is gone by the time the level is
  // checked.
  file = NewFileLogger(dir / "a.log", {WithLevel("loud"), WithLevel("ERROR")});
  EXPECT_TRUE(file);
}

TEST(FileLogger, FiltersByLevelAndWritesWholeLines) {
  TempDir dir;
  auto logger = NewFileLogger(dir / "k.log", {WithLevel("warn")});
  ASSERT_TRUE(logger) << logger.error().message();
  EXPECT_FALSE((*logger)->Enabled(Level::kInfo));
  EXPECT_TRUE((*logger)->Enabled(Level::kWarn));
  (*logger)->Log(Level::kDebug, "d");
  (*logger)->Log(Level::kInfo, "i");
  (*logger)->Log(Level::kWarn, "w");
  (*logger)->Log(Level::kError, "e\n");  // a trailing line feed leaves an empty line
  // Write adds neither stamp nor line feed, so these bytes must end the file exactly as given.
  ASSERT_TRUE((*logger)->Write("raw\tbytes"));
  std::string text = Slurp(dir / "k.log");
  EXPECT_TRUE(Like(text, fmt::format("{} WARN w\n{} ERROR e\n\nraw\tbytes", kStamp, kStamp)))
      << text;
}

TEST(StdoutLogger, UsesTheTimeFormatAndTheTrailingNewlineRule) {
  TempDir dir;
  auto logger = NewStdoutLogger({WithTimeFormat("%H:%M"), WithLevel("debug")});
  ASSERT_TRUE(logger);
  auto deflt = NewStdoutLogger();
  ASSERT_TRUE(deflt);
  int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Keeps the real stdout for the restore. No assertion stands between the two dup2 calls, since a
  // failure message printed there would land in the file.
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(out, STDOUT_FILENO);
  (*logger)->Log(Level::kDebug, "one\n");
  (*deflt)->Log(Level::kDebug, "dropped");
  (*deflt)->Log(Level::kInfo, "two");
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(out);
  std::string text = Slurp(dir / "out");
  EXPECT_TRUE(Like(text, fmt::format("##:## DEBUG one\n\n{} INFO two\n", kStamp))) << text;
}

TEST(Escape, ControlCharactersCannotSplitLines) {
  // The explicit length 13 carries the string past its embedded NUL (3 + 1 + 3 + 1 + 4 + 1 bytes).
  // Doubling a backslash keeps a literal backslash followed by n distinct from an escaped line
  // feed.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"a\r\nFAKE 250 ok", "a\\r\\nFAKE 250 ok"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0esc\x1b del\x7f", 13), "nul\\x00esc\\x1b del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"utf-8 \xc3\xa9t\xc3\xa9", "utf-8 \xc3\xa9t\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeControl(in), want);
  EXPECT_EQ(fmt::format("[{}]", Esc{"x\ny"}), "[x\\ny]");
}

TEST(Default, StartsAsStdoutAtInfoAndCanBeSwappedWhileLogging) {
  ASSERT_FALSE(Default()->Enabled(Level::kDebug));
  ASSERT_TRUE(Default()->Enabled(Level::kInfo));
  auto original = Default();
  TempDir dir;
  auto a = NewFileLogger(dir / "a.log");
  auto b = NewFileLogger(dir / "b.log");
  ASSERT_TRUE(a && b);
  SetDefault(*a);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) Info("t{} i{} {}", t, i, Esc{"x\ny"});
    });
  }
  for (int i = 0; i < 50; ++i) SetDefault(i % 2 ? *a : *b);
  // Destroying the jthreads joins them, so the last line is written before the files are read.
  threads.clear();
  SetDefault(original);
  std::string text = Slurp(dir / "a.log") + Slurp(dir / "b.log");
  // 4 threads times 500 lines. The line feed inside the Esc argument is escaped and adds none; a
  // line lost during a swap would lower the total.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2000);
  EXPECT_NE(text.find("INFO t3 i499 x\\ny\n"), std::string::npos);
}

}  // namespace
}  // namespace korvid::logger
