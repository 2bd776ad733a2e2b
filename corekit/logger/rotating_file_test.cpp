/*
 * Exercises rotate interval parsing, then RotatingFile on real files in a TempDir, and finally the
 * file logger on top of it. Compression and pruning run on a background thread, so tests that
 * rotate a RotatingFile call WaitIdle after their last write and only then look at the directory.
 * Results are judged by what is on disk: the names beside the live file and the lines found in
 * live and rotated files.
 */
#include "corekit/logger/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "corekit/logger/logger.h"
#include "corekit/logger/test_util.h"

namespace korvid::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

using testing::Gunzip;
using testing::kStamp;
using testing::Like;
using testing::Slurp;
using testing::TempDir;

// Names in `dir` other than `live`, sorted.
std::vector<std::string> Rotated(const TempDir& dir, const std::string& live) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().filename() != live) names.push_back(e.path().filename().string());
  }
  // Stamps have a fixed width, so name order is age order across seconds, but not within one:
  // ".10" sorts before ".2".
  std::sort(names.begin(), names.end());
  return names;
}

std::string Contents(const TempDir& dir, const std::string& name) {
  return name.ends_with(".gz") ? Gunzip(dir / name) : Slurp(dir / name);
}

// Rounds up to a whole second and adds 20 ms, so that the whole-second clock read by Write has
// moved on: called at 10.30 s, it wakes at 11.02 s.
void SleepIntoNextSecond() {
  auto now = std::chrono::system_clock::now();
  auto next = std::chrono::ceil<seconds>(now) + std::chrono::milliseconds(20);
  std::this_thread::sleep_until(next);
}

TEST(RotateInterval, ParsesUnitsAndRejectsTheRest) {
  const std::pair<const char*, long> good[] = {
      {"2d", 48 * 3600}, {"1w", 168 * 3600}, {"1W", 168 * 3600}, {"30m", 1800},  {"12h", 43200},
      {"90m", 5400},     {"3600s", 3600},    {"1h30m", 5400},    {"1.5h", 5400}, {"", 0}};
  for (const auto& [text, want] : good) {
    auto got = ParseRotateInterval(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(got->count(), want) << text;
  }
  // "12H" passes the unit check, which folds case, then fails in the duration parser, which does
  // not, so it is invalid rather than unsupported. "500ms" ends in s and parses as a duration, but
  // 0.5 is below the one second minimum.
  const std::pair<const char*, const char*> bad[] = {
      {"d", "invalid rotate interval: d"},
      {"7", "invalid rotate interval: 7"},
      {"2x", "unsuppored rotate interval type: 2x"},
      {"10y", "unsuppored rotate interval type: 10y"},
      {"xd", "invalid rotate interval: xd"},
      {"1.5d", "invalid rotate interval: 1.5d"},
      {"0d", "invalid rotate interval: 0d"},
      {"-1w", "invalid rotate interval: -1w"},
      {"12H", "invalid rotate interval: 12H"},
      {"abcs", "invalid rotate interval: abcs"},
      {"500ms", "invalid rotate interval: 500ms"},
      {"-5m", "invalid rotate interval: -5m"},
  };
  for (const auto& [text, want] : bad) {
    auto got = ParseRotateInterval(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(RotatingFile, RotatesEverySecondCompressesAndPrunes) {
  TempDir dir;
  auto file = RotatingFile::Open(
      dir / "korvidd.log", {.rotate_interval = seconds(1), .max_backups = 2, .compress = true});
  ASSERT_TRUE(file) << file.error().message();
  for (int i = 0; i < 4; ++i) {
    SleepIntoNextSecond();
    ASSERT_TRUE((*file)->Write(fmt::format("line {}\n", i)));
    if (i == 0) {
      (*file)->WaitIdle();
      EXPECT_TRUE(Rotated(dir, "korvidd.log").empty()) << "an empty file was rotated";
    }
  }
  (*file)->WaitIdle();
  EXPECT_EQ(Slurp(dir / "korvidd.log"), "line 3\n");
  auto rotated = Rotated(dir, "korvidd.log");
  ASSERT_EQ(rotated.size(), 2u) << fmt::format("{}", fmt::join(rotated, " "));
  for (const auto& n : rotated) EXPECT_TRUE(Like(n, "korvidd.log-####-##-##-##:##:##.gz")) << n;
  EXPECT_EQ(Gunzip(dir / rotated[0]), "line 1\n");
  EXPECT_EQ(Gunzip(dir / rotated[1]), "line 2\n");
}

// Rotations within one second get distinct names, and pruning keeps the newest by their order.
TEST(RotatingFile, SizeLimitWithinOneSecondKeepsOrderWhenPruning) {
  TempDir dir;
  auto file = RotatingFile::Open(dir / "k.log", {.max_size_bytes = 100, .max_backups = 2});
  ASSERT_TRUE(file);
  std::string pad(50, '.');
  // Pruning between rotations removes the first name of the second; the next rotation must
  // not take that name again.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE((*file)->Write(fmt::format("{} {}\n", i, pad)));
    (*file)->WaitIdle();
  }
  auto rotated = Rotated(dir, "k.log");
  ASSERT_EQ(rotated.size(), 2u);
  std::vector<std::string> got;
  for (const auto& n : rotated) got.push_back(Contents(dir, n).substr(0, 1));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(Slurp(dir / "k.log").substr(0, 1), "4");
}

// A restart finishes what the previous run left, appends to the live file, and rotates it at
// once when it belongs to an earlier period.
TEST(RotatingFile, RestartFinishesLeftoversAndRotatesAStaleFile) {
  TempDir dir;
  std::ofstream(dir / "k.log") << "old\n";
  std::ofstream(dir / "k.log-2020-01-01-00:00:00") << "left uncompressed\n";
  std::ofstream(dir / "k.log-2020-01-01-00:00:01.gz.tmp") << "half written";
  std::ofstream(dir / "unrelated.txt") << "keep";
  // For a file with content, Open starts from the earlier of the current period and that of the
  // modification time. Two days back is at least one daily period earlier, so the first write
  // rotates. The time is set after the stream has closed, as writing would refresh it.
  timeval two_days_ago[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(::utimes((dir / "k.log").c_str(), two_days_ago), 0);

  auto file =
      RotatingFile::Open(dir / "k.log", {.rotate_interval = seconds(86400), .compress = true});
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("new\n"));
  (*file)->WaitIdle();
  EXPECT_EQ(Slurp(dir / "k.log"), "new\n");
  auto rotated = Rotated(dir, "k.log");
  // The half-written .gz.tmp must be gone, or it would be a fourth name.
  ASSERT_EQ(rotated.size(), 3u) << fmt::format("{}", fmt::join(rotated, " "));
  EXPECT_EQ(rotated[0], "k.log-2020-01-01-00:00:00.gz");
  EXPECT_EQ(Gunzip(dir / rotated[0]), "left uncompressed\n");
  EXPECT_EQ(Gunzip(dir / rotated[1]), "old\n");
  EXPECT_EQ(rotated[2], "unrelated.txt");
}

TEST(RotatingFile, RefusesASymlinkAndReportsUnopenableFiles) {
  TempDir dir;
  fs::create_symlink(dir / "target", dir / "link.log");
  EXPECT_FALSE(RotatingFile::Open(dir / "link.log", {}));
  // An open that followed the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(dir / "target"));
  fs::create_directory(dir / "adir");
  auto r = RotatingFile::Open(dir / "adir", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed in opening log file "))
      << r.error().message();
}

// Hundreds of rotations within a few seconds (names of one second told apart), each compressed,
// under writers from many threads: no line is lost.
TEST(RotatingFile, ManyRotationsUnderConcurrentWritersLoseNothing) {
  TempDir dir;
  constexpr int kThreads = 8, kLines = 2000;
  auto file = RotatingFile::Open(dir / "s.log", {.max_size_bytes = 8192, .compress = true});
  ASSERT_TRUE(file);
  {
    // The inner scope joins the writers before WaitIdle, which covers only backups already queued.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) (void)(*file)->Write(fmt::format("{} {}\n", t, i));
      });
    }
  }
  (*file)->WaitIdle();
  std::set<std::string> seen;
  std::size_t files = 0;
  for (const auto& n : Rotated(dir, "s.log")) {
    ASSERT_TRUE(n.ends_with(".gz")) << n;
    ++files;
    std::istringstream in(Gunzip(dir / n));
    for (std::string l; std::getline(in, l);) seen.insert(l);
  }
  std::istringstream in(Slurp(dir / "s.log"));
  for (std::string l; std::getline(in, l);) seen.insert(l);
  // A thread writes 12890 bytes, eight write 103120, and a file holds at most 8192, so at least 12
  // rotations are needed.
  EXPECT_GT(files, 10u);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// Lines logged from many threads while the file rotates and compresses are all there, whole.
TEST(FileLogger, ConcurrentLoggingAcrossRotationsKeepsEveryLineWhole) {
  TempDir dir;
  constexpr int kThreads = 4, kLines = 6000;
  {
    auto logger = NewFileLogger(dir / "c.log", {WithMaxSize(1), WithCompress()});
    ASSERT_TRUE(logger);
    // Declared after the logger, so the threads are joined before the logger is destroyed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Length and letter both depend on the thread, from 60 times a to 81 times d, so a mix of
        // two writers' lines shows up.
        std::string pad(60 + t * 7, 'a' + t);
        for (int i = 0; i < kLines; ++i)
          (*logger)->Log(Level::kInfo, fmt::format("t{} n{} {}", t, i, pad));
      });
    }
  }  // the logger goes away with compression possibly unfinished: nothing may be lost
  std::string all;
  auto rotated = Rotated(dir, "c.log");
  EXPECT_GE(rotated.size(), 2u);
  for (const auto& n : rotated) {
    // Destroying the logger may abandon a compression, so both plain and .gz files can turn up
    // here.
    std::string text = Contents(dir, n);
    EXPECT_LE(text.size(), 1u << 20) << n;
    all += text;
  }
  all += Slurp(dir / "c.log");
  std::set<std::pair<int, int>> seen;
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) {
    // "<stamp> INFO t<thread> n<number> <padding of the thread>"
    std::istringstream fields(l.size() > kStamp.size() ? l.substr(kStamp.size()) : "");
    std::string level, thread, number, pad;
    fields >> level >> thread >> number >> pad;
    // The eof test holds only if the padding ran to the end of the line, so extra words after it
    // are caught too. The size test comes before thread[0] to keep the index in range.
    ASSERT_TRUE(Like(l.substr(0, kStamp.size()), kStamp) && level == "INFO" && thread.size() == 2 &&
                thread[0] == 't' && number.starts_with("n") && fields.eof())
        << "torn line: " << l.substr(0, 120);
    int t = thread[1] - '0';
    EXPECT_EQ(pad, std::string(60 + t * 7, 'a' + t));
    // A repeated pair fails here, as would happen if a backup were present both plain and
    // compressed.
    EXPECT_TRUE(seen.emplace(t, std::stoi(number.substr(1))).second);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace korvid::logger
