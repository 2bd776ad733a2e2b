#include "cmd/korvidd/web/session/webdb.h"

#include <sys/stat.h>

#include "cmd/korvidd/web/session/web_db_fixture.h"

namespace korvid::web::session {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The file holds session records: no other user may read it or its write-ahead log.
TEST_F(WebDBTest, FilesAreOwnerOnlyAndInWalMode) {
  const std::string path = dir_ + "/web.db";
  auto kv = KVStore::New(db_.get(), {.table = "t"}, clock());
  ASSERT_TRUE(kv);
  ASSERT_TRUE((*kv)->Set("k", "v", std::chrono::seconds(0)));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path + "-wal"), 0600u);
  EXPECT_EQ(db_->Acquire().PragmaText("journal_mode").value_or(""), "wal");
  (*kv).reset();
  db_.reset();

  // A file left readable by others is narrowed when opened again.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto again = OpenWebDB(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(WebDBTest, FailureNamesThePath) {
  const std::string path = dir_ + "/missing/web.db";
  auto db = OpenWebDB(path);
  ASSERT_FALSE(db);
  EXPECT_TRUE(db.error().message().starts_with("failed in opening database: " + path + ", "))
      << db.error().message();
}

}  // namespace
}  // namespace korvid::web::session
