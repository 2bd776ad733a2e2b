#include "internal/storage/localfs/localfs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corekit/files.h"

namespace korvid::storage::localfs {
namespace {

namespace fs = std::filesystem;

class LocalFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/localfs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    archive_ = tmp_ + "/base/archive";
  }
  void TearDown() override { fs::remove_all(tmp_); }

  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Entries of a directory, temporary files included.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
  }

  std::string tmp_;
  std::string archive_;
};

TEST_F(LocalFSTest, SaveReadOverwriteWithPrivateModes) {
  mode_t old = ::umask(0);  // a permissive umask must not widen the archive's modes
  LocalFS fs(archive_ + "/");
  EXPECT_EQ(fs.archive_dir(), archive_);
  std::string dir = fs.GenArchivingDir(HUID(1234567));
  ASSERT_TRUE(dir.starts_with(archive_ + "/"));
  ASSERT_TRUE(dir.ends_with("/1234/567"));
  std::string path = dir + "/1234567.eml.gz.enc";

  auto saved = fs.SaveEmail(path, "first blob");
  ::umask(old);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_GT(saved->count(), 0);
  EXPECT_EQ(fs.ReadArchivedEmail(path).value_or(""), "first blob");
  EXPECT_EQ(Mode(path), 0600u);
  // Every directory the save created is private, up to and including the base.
  for (fs::path p = dir; p.string().size() >= (tmp_ + "/base").size(); p = p.parent_path()) {
    EXPECT_EQ(Mode(p), 0700u) << p;
  }

  ASSERT_TRUE(fs.SaveAttachment(path, "second"));
  EXPECT_EQ(fs.ReadAttachment(path).value_or(""), "second");
  EXPECT_EQ(List(dir), std::vector<std::string>{"1234567.eml.gz.enc"}) << "no temporary left";
}

TEST_F(LocalFSTest, PathsOutsideTheArchiveAreRefused) {
  LocalFS fs(archive_);
  ASSERT_TRUE(WriteFileAtomic(tmp_ + "/victim", "keep me", 0600));
  const std::string bad[] = {
      "",
      "relative/2024/x.enc",
      tmp_ + "/victim",
      archive_,
      archive_ + "/",
      archive_ + "/../victim",
      archive_ + "/2024/./x.enc",
      archive_ + "//2024/x.enc",
      archive_ + "-other/x.enc",
  };
  for (const auto& p : bad) {
    EXPECT_FALSE(fs.SaveEmail(p, "x")) << p;
    EXPECT_FALSE(fs.ReadAttachment(p)) << p;
    EXPECT_FALSE(fs.DeleteAttachments(std::vector<std::string>{p})) << p;
  }
  EXPECT_EQ(ReadFile(tmp_ + "/victim").value_or(""), "keep me");
  EXPECT_FALSE(fs::exists(archive_ + "-other"));
}

TEST_F(LocalFSTest, DeleteSkipsMissingAndReportsEachFailure) {
  LocalFS fs(archive_);
  std::string a = archive_ + "/2024/05/17/1/a.enc";
  std::string b = archive_ + "/2024/05/17/1/b.enc";
  ASSERT_TRUE(fs.SaveAttachment(a, "a"));
  ASSERT_TRUE(fs.SaveAttachment(b, "b"));
  std::vector<std::string> paths = {a, archive_ + "/missing.enc", b};
  EXPECT_TRUE(fs.DeleteAttachments(paths));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs.DeleteArchivedEmails(paths)) << "deleting again is not an error";

  // Failures are collected, one per line, and do not stop the other removals. A directory
  // under a blob's name cannot be unlinked, even by root.
  std::string c = archive_ + "/2024/05/17/1/c.enc";
  std::string d = archive_ + "/2024/05/17/2/d.enc";
  ASSERT_TRUE(MakeDirsDurably(c));
  ASSERT_TRUE(fs.SaveAttachment(d, "d"));
  auto st = fs.DeleteArchivedEmails(std::vector<std::string>{c, "relative", d});
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(d));
  const std::string& msg = st.error().message();
  EXPECT_NE(msg.find("relative"), std::string::npos) << msg;
  EXPECT_NE(msg.find(c), std::string::npos) << msg;
  EXPECT_NE(msg.find('\n'), std::string::npos) << msg;
}

TEST_F(LocalFSTest, FailedDirectoryCreationWritesNothing) {
  LocalFS fs(archive_);
  ASSERT_TRUE(MakeDirsDurably(archive_));
  ASSERT_TRUE(WriteFileAtomic(archive_ + "/2024", "a file where a directory belongs", 0600));
  auto saved = fs.SaveEmail(archive_ + "/2024/05/17/1/x.enc", "blob");
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("not a directory"), std::string::npos)
      << saved.error().message();
}

// Two workers archive into the same new directories at once. The one that finds a directory
// the other created, but has not synced into its parent yet, must sync that parent itself:
// otherwise it could report its blob durable while a crash still drops the way to it.
TEST_F(LocalFSTest, DirectoriesAnotherCallHasNotSyncedAreSyncedAgain) {
  ASSERT_TRUE(MakeDirsDurably(archive_));
  // Records the directories synced through it, in order.
  struct Recorder {
    std::mutex mu;
    std::vector<std::string> synced;
    std::function<Status(const std::string&)> Fn() {
      return [this](const std::string& dir) {
        std::lock_guard lock(mu);
        synced.push_back(dir);
        return SyncDir(dir);
      };
    }
    std::set<std::string> Set() {
      std::lock_guard lock(mu);
      return {synced.begin(), synced.end()};
    }
  };
  const std::string day = archive_ + "/2024/05/17";
  ASSERT_TRUE(MakeDirsDurably(day));

  // The first call creates 1234/5678/9012 and stops at its first sync.
  std::promise<void> in_sync, go_on;
  auto go = go_on.get_future().share();
  std::thread first([&] {
    bool held = false;
    auto st = MakeDirsDurably(day + "/1234/5678/9012", [&](const std::string& dir) {
      if (!held) {
        held = true;
        in_sync.set_value();
        go.wait();
      }
      return SyncDir(dir);
    });
    EXPECT_TRUE(st) << st.error().message();
  });
  in_sync.get_future().wait();

  Recorder sibling;
  ASSERT_TRUE(MakeDirsDurably(day + "/1234/5678/3456", sibling.Fn()));
  EXPECT_EQ(sibling.Set(), (std::set<std::string>{day, day + "/1234", day + "/1234/5678"}));
  Recorder same;  // the whole path exists already, but not durably
  ASSERT_TRUE(MakeDirsDurably(day + "/1234/5678/9012", same.Fn()));
  EXPECT_EQ(same.Set(), (std::set<std::string>{day, day + "/1234", day + "/1234/5678"}));

  go_on.set_value();
  first.join();
  // Once the creator has synced, nothing is synced again.
  Recorder after;
  ASSERT_TRUE(MakeDirsDurably(day + "/1234/5678/9012", after.Fn()));
  EXPECT_TRUE(after.Set().empty());
  Recorder fresh;  // and a call alone syncs exactly the parents of what it created
  ASSERT_TRUE(MakeDirsDurably(day + "/7777/8888", fresh.Fn()));
  EXPECT_EQ(fresh.Set(), (std::set<std::string>{day, day + "/7777"}));
}

// The process dies in the middle of writing a blob: RLIMIT_FSIZE makes the kernel stop the
// write part-way and send SIGXFSZ, whose default action kills the process on the spot.
class LocalFSCrashTest : public LocalFSTest {
 protected:
  // Runs a save of `size` bytes in a child limited to `limit` bytes per file; returns the
  // child's wait status.
  int SaveInChild(const std::string& path, std::size_t size, rlim_t limit, bool ignore_sigxfsz) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (ignore_sigxfsz) ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {limit, limit};
      ::setrlimit(RLIMIT_FSIZE, &rl);
      LocalFS fs(archive_);
      std::string blob(size, 'z');
      auto saved = fs.SaveEmail(path, blob);
      ::_exit(saved ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
};

TEST_F(LocalFSCrashTest, KilledMidWriteLeavesNoPartialFileUnderTheFinalName) {
  std::string dir = archive_ + "/2024/05/17/1234/567";
  std::string path = dir + "/1234567.eml.gz.enc";
  int status = SaveInChild(path, 4 << 20, 1 << 20, false);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child was meant to die mid-write, status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_FALSE(fs::exists(path));
  // What the crash left is a temporary file holding the part written so far; it is never
  // taken for the blob.
  for (const auto& name : List(dir)) {
    EXPECT_TRUE(name.starts_with(".1234567.eml.gz.enc.tmp-")) << name;
    EXPECT_LE(fs::file_size(dir + "/" + name), 1u << 20);
  }

  // A crash while replacing a blob keeps the old one whole.
  LocalFS fs(archive_);
  ASSERT_TRUE(fs.SaveEmail(path, "the complete old blob"));
  status = SaveInChild(path, 4 << 20, 1 << 20, false);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(fs.ReadArchivedEmail(path).value_or(""), "the complete old blob");
}

TEST_F(LocalFSCrashTest, FailedWriteIsReportedAndCleanedUp) {
  std::string dir = archive_ + "/2024/05/17/1";
  std::string path = dir + "/7.att.gz.enc";
  int status = SaveInChild(path, 4 << 20, 1 << 20, true);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the save must report the short write";
  EXPECT_TRUE(List(dir).empty()) << "neither the blob nor its temporary may remain";
}

}  // namespace
}  // namespace korvid::storage::localfs
