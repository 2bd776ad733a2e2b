/*
 * Builds real directory trees under a fresh temporary root, walks them with TreeWalker and
 * flattens the entries to short strings, so that one expectation checks kind, relative path and
 * order together. SetUp and TearDown give each test a root of its own, and Write creates missing
 * parent directories, so files can be named in whatever order reads best. The expected lists fix
 * what counts as mail, what is broken and what is passed over.
 */
#include "cmd/import/maildir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace korvid::importer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class MaildirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvid-maildir-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text = "Subject: x\n\n") {
    fs::create_directories(fs::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << text;
  }
  // "M name" for messages, "B name (why)" for broken entries.
  std::vector<std::string> Walk(const std::string& root) {
    TreeWalker w(root);
    std::vector<std::string> out;
    WalkEntry e;
    for (;;) {
      auto more = w.Next(&e);
      if (!more) {
        out.push_back("error: " + more.error().message());
        break;
      }
      if (!*more) break;
      out.push_back((e.kind == WalkEntry::Kind::kMessage ? "M " : "B ") + e.display);
      EXPECT_TRUE(e.path.ends_with("/" + e.display)) << e.path;
    }
    return out;
  }
  std::string root_;
};

TEST_F(MaildirTest, WalksMaildirsAndTreesInOrder) {
  Write("cur/1.host:2,S");
  Write("new/2.host");
  // Not expected in the walk: this tmp stands beside cur and new. The one under archive has
  // neither beside it, so its file is listed like mail in a plain directory.
  Write("tmp/3.host", "half a message");
  Write("dovecot-uidlist", "3 V1 N4\n");
  Write("dovecot.index.log");
  Write("subscriptions");
  Write(".Sent/cur/4.host:2,S");
  Write(".Sent/maildirfolder", "");
  Write(".Sent/tmp/5.host");
  Write(".DS_Store");
  Write("archive/2019/b.eml");
  Write("archive/2019/a.eml");
  Write("archive/tmp/not-a-maildir-tmp.eml");
  Write("archive/notes.txt", "no headers at all");
  // Opening a pipe to read it would wait for a writer; it has to come back as a broken entry
  // instead.
  ASSERT_EQ(::mkfifo((root_ + "/archive/pipe").c_str(), 0600), 0);
  fs::create_symlink(root_ + "/nowhere", root_ + "/archive/dangling");
  fs::create_symlink(root_ + "/archive/2019/a.eml", root_ + "/archive/link.eml");
  // Following this link would lead back to the root without end, so nothing may be listed below
  // it.
  fs::create_directory_symlink(root_, root_ + "/archive/loop");

  EXPECT_THAT(Walk(root_ + "/"),
              ElementsAre("M .Sent/cur/4.host:2,S", "M archive/2019/a.eml", "M archive/2019/b.eml",
                          "B archive/dangling", "M archive/link.eml", "M archive/notes.txt",
                          "B archive/pipe", "M archive/tmp/not-a-maildir-tmp.eml",
                          "M cur/1.host:2,S", "M new/2.host"));
  // Broken entries count too: 8 messages and 2 broken ones make 10.
  auto n = TreeWalker::Count(root_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10);
}

TEST_F(MaildirTest, SingleFileAndMissingRoot) {
  Write("one.eml");
  EXPECT_THAT(Walk(root_ + "/one.eml"), ElementsAre("M one.eml"));
  auto gone = Walk(root_ + "/missing");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_THAT(gone[0], ::testing::StartsWith("error: "));
}

}  // namespace
}  // namespace korvid::importer
