/*
 * Tests the random-string, UUID and file helpers against the real generator and file system. The
 * file tests each create their own TempDir, so they share no state and may run in any order. Write
 * failures are provoked with a target whose parent directory does not exist, and the entries of
 * the directory are counted to show that no temporary was left behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "corekit/files.h"
#include "corekit/random.h"

namespace korvid {
namespace {

namespace fs = std::filesystem;

// The destructor also runs when an ASSERT returns early from a test, so a failed test leaves no
// directory behind.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/korvid-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Random, StringsUseTheAlphabetAndDiffer) {
  auto a = GenRandomString(4096);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 4096u);
  // A set keeps one copy of each character, so its size is that of the alphabet: 26 + 26 + 10 =
  // 62.
  std::set<char> seen(a->begin(), a->end());
  EXPECT_EQ(seen.size(), 62u);  // with 4096 draws every character appears
  for (char c : seen) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  EXPECT_NE(*GenRandomString(10), *GenRandomString(10));
  auto lower = GenRandomLowerString(200);
  for (char c : *lower) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c)));
}

TEST(Random, UuidIsVersion4) {
  auto u = NewUUID();
  ASSERT_TRUE(u);
  // The groups are 8-4-4-4-12 digits with dashes between them. The version digit follows 8+1+4+1 =
  // 14 characters and the variant digit 19; variant bits 10xx leave only 8, 9, a or b.
  ASSERT_EQ(u->size(), 36u);
  EXPECT_EQ((*u)[14], '4');
  EXPECT_NE(std::string("89ab").find((*u)[19]), std::string::npos);
}

TEST(Files, SecretKeyIsTrimmedAndMustNotBeEmpty) {
  TempDir dir;
  std::ofstream(dir / "k1") << "  \n\t abc123 \n";
  std::ofstream(dir / "k2") << " \n\t  \n";
  EXPECT_EQ(*ReadSecretKeyFile(dir / "k1"), "abc123");
  EXPECT_EQ(ReadSecretKeyFile(dir / "k2").error().message(), "EMPTY_SECRET_KEY");
  auto missing = ReadSecretKeyFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed in reading secret file: path=" +
                                                    (dir / "none")));
}

TEST(Files, CreateDirKeepsExistingPermissionsAndRejectsFiles) {
  TempDir dir;
  ASSERT_TRUE(CreateDirIfNotExist(dir / "a/b", 0700));
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod((dir / "a/b").c_str(), 0755);
  // The mode is now 0755. Asking for 0700 again must succeed without touching a directory that
  // already exists.
  ASSERT_TRUE(CreateDirIfNotExist(dir / "a/b", 0700));
  ::stat((dir / "a/b").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::ofstream(dir / "f") << "x";
  EXPECT_EQ(CreateDirIfNotExist(dir / "f", 0700).error().message(),
            (dir / "f") + " exists, but not a directory");
}

TEST(Files, AtomicWriteReplacesContentWithExactModeAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir / "settings.json";
  // Longer than the replacement, so writing over it without truncation would leave a visible tail
  // after "new".
  std::ofstream(path) << "old content that is longer";
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0600));
  EXPECT_EQ(*ReadFile(path), "new");
  struct stat st;
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  EXPECT_FALSE(WriteFileAtomic(dir / "missing-dir/x", "data", 0600));
}

TEST(Files, SetOfFilesIsWrittenWholeOrNotAtAll) {
  TempDir dir;
  const std::string cert = dir / "cert.pem", key = dir / "key.pem";
  std::ofstream(cert) << "old cert";
  std::ofstream(key) << "old key";
  // The second file cannot be written: the first keeps its old content, no temporary remains.
  const FileContent broken[] = {{cert, "new cert", 0644}, {dir / "missing-dir/key.pem", "k"}};
  EXPECT_FALSE(WriteFilesAtomic(broken));
  EXPECT_EQ(*ReadFile(cert), "old cert");
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  // Only cert.pem and key.pem: a temporary prepared for the first file would make this 3.
  EXPECT_EQ(entries, 2);

  // Different modes within one call show that each file gets its own.
  const FileContent pair[] = {{cert, "new cert", 0644}, {key, "new key", 0600}};
  ASSERT_TRUE(WriteFilesAtomic(pair));
  EXPECT_EQ(*ReadFile(cert), "new cert");
  EXPECT_EQ(*ReadFile(key), "new key");
  struct stat st;
  ::stat(key.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(cert.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace korvid
