#include "corekit/spool/spool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace korvid::spool {
namespace {

namespace fs = std::filesystem;

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/spool_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Open descriptors of this process on files in the test directory, with their modes.
  std::vector<mode_t> OpenFilesInDir() const {
    std::vector<mode_t> modes;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      fs::path target = fs::read_symlink(e.path(), ec);
      if (ec || !target.string().starts_with(dir_ + "/")) continue;
      struct stat st;
      if (::stat(e.path().c_str(), &st) == 0) modes.push_back(st.st_mode & 07777);
    }
    return modes;
  }

  std::string dir_;
};

// Deterministic bytes that differ at every offset, so a misplaced range shows.
std::string Pattern(std::size_t n, std::size_t seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
  return s;
}

std::string Collect(const Spool& spool, std::size_t chunk) {
  std::string out;
  std::size_t calls = 0;
  auto s = spool.ForEachChunk(
      [&](std::string_view c) -> Status {
        EXPECT_LE(c.size(), chunk);
        EXPECT_FALSE(c.empty());
        out.append(c);
        ++calls;
        return Ok();
      },
      chunk);
  EXPECT_TRUE(s) << s.error().message();
  EXPECT_EQ(calls, (spool.size() + chunk - 1) / chunk);
  return out;
}

// Content written in pieces of different sizes reads back the same whether it stayed in
// memory, crossed the threshold exactly, or went to disk in small or large pieces.
TEST_F(SpoolTest, ContentReadsBackAcrossMemoryAndDisk) {
  struct Case {
    const char* name;
    std::size_t limit;
    std::vector<std::size_t> pieces;
    bool on_disk;
  };
  const std::vector<Case> cases = {
      {"small, in memory", 1000, {10, 0, 990}, false},
      {"exactly at the threshold stays in memory", 1000, {1000}, false},
      {"one byte over moves to disk", 1000, {1000, 1}, true},
      {"lines after the move gather in the write buffer", 100, {60, 60, 70, 80, 90, 5}, true},
      {"a piece larger than the write buffer", 100, {50, 300 * 1024, 7, 100 * 1024}, true},
      {"first piece alone over the threshold", 10, {200 * 1024}, true},
      {"no memory at all", 0, {1, 2, 3}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spool spool(dir_, c.limit);
    std::string expected;
    std::size_t seed = 0;
    for (std::size_t n : c.pieces) {
      std::string piece = Pattern(n, ++seed);
      ASSERT_TRUE(spool.Append(piece));
      expected += piece;
    }
    EXPECT_EQ(spool.size(), expected.size());
    EXPECT_EQ(spool.on_disk(), c.on_disk);
    EXPECT_EQ(spool.ToString().value(), expected);
    EXPECT_EQ(Collect(spool, 7), expected);
    EXPECT_EQ(Collect(spool, 64 * 1024), expected);
    // Ranges that start in the file and end in the write buffer, run past the end, or start
    // beyond it.
    for (std::uint64_t off :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{expected.size() / 2},
          std::uint64_t{expected.size() - 1}}) {
      EXPECT_EQ(spool.Read(off, 1500).value(), expected.substr(off, 1500)) << off;
    }
    EXPECT_EQ(spool.Read(expected.size(), 10).value(), "");
    EXPECT_EQ(spool.Read(expected.size() + 10, 10).value(), "");
  }
  EXPECT_TRUE(OpenFilesInDir().empty());
}

// The temporary file never has a name in the directory, is private to the owner, and its
// descriptor is gone with the spool.
TEST_F(SpoolTest, FileIsAnonymousPrivateAndClosedWithTheSpool) {
  {
    Spool spool(dir_, 16);
    ASSERT_TRUE(spool.Append(Pattern(100)));
    ASSERT_TRUE(spool.on_disk());
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_EQ(OpenFilesInDir(), std::vector<mode_t>{0600});

    Spool moved(std::move(spool));
    EXPECT_EQ(spool.size(), 0u);
    EXPECT_FALSE(spool.on_disk());
    EXPECT_EQ(moved.ToString().value(), Pattern(100));
    EXPECT_EQ(OpenFilesInDir().size(), 1u);

    moved.Clear();
    EXPECT_EQ(moved.size(), 0u);
    EXPECT_TRUE(OpenFilesInDir().empty());
    ASSERT_TRUE(moved.Append("again"));
    EXPECT_EQ(moved.ToString().value(), "again");
  }
  EXPECT_TRUE(OpenFilesInDir().empty());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(SpoolTest, MissingDirectoryFailsOnlyWhenTheDiskIsNeededAndBreaksTheSpool) {
  Spool spool(dir_ + "/missing", 10);
  ASSERT_TRUE(spool.Append("0123456789"));  // still in memory: the directory is not needed
  auto s = spool.Append("x");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("failed in creating spool file in " + dir_ + "/missing"),
            std::string::npos)
      << s.error().message();
  EXPECT_EQ(spool.Append("y").error(), s.error());
  EXPECT_EQ(spool.ToString().error(), s.error());
  EXPECT_EQ(spool.ForEachChunk([](std::string_view) { return Ok(); }).error(), s.error());
  spool.Clear();
  EXPECT_TRUE(spool.Append("fits"));
}

// A write the file system refuses (here: over the process's file size limit, as a full disk
// would) is an error value, not a signal or a short file taken for the content.
TEST_F(SpoolTest, WriteErrorIsReturned) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old), 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  Spool spool(dir_, 1024);
  Status failed = Ok();
  for (int i = 0; i < 100 && failed; ++i) failed = spool.Append(Pattern(10 * 1024, i));

  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed in writing spool file: "))
      << failed.error().message();
  EXPECT_FALSE(spool.Read(0, 10));
}

TEST_F(SpoolTest, ForEachChunkStopsAtTheSinksError) {
  for (std::size_t limit : {std::size_t{1} << 20, std::size_t{0}}) {
    Spool spool(dir_, limit);
    ASSERT_TRUE(spool.Append(Pattern(1000)));
    int calls = 0;
    auto s = spool.ForEachChunk(
        [&](std::string_view) -> Status {
          if (++calls == 2) return Fail("sink full");
          return Ok();
        },
        100);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "sink full");
    EXPECT_EQ(calls, 2);
  }
  Spool empty(dir_);
  EXPECT_TRUE(empty.ForEachChunk([](std::string_view) -> Status { return Fail("called"); }));
}

}  // namespace
}  // namespace korvid::spool
