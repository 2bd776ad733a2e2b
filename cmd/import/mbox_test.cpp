/*
 * Writes small mbox texts to temporary files and reads them back through MboxReader, comparing
 * whole messages byte for byte. ReadAll does the round trip for most tests: it calls ReadAt
 * between calls of Next, which also shows that reading a message back does not disturb the forward
 * pass. The remaining tests cover the kept separators, lines longer than the buffer, and input
 * that has to be refused.
 */
#include "cmd/import/mbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace korvid::importer {
namespace {

using ::testing::ElementsAreArray;

// Owns one file on disk: created with the given content, removed when the object goes out of
// scope.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvid-mbox-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    path_ = tmpl;
    // The unnamed stream is flushed and closed at the end of this statement, so a reader opened
    // afterwards sees all of the content. Binary mode keeps CR LF as written.
    std::ofstream(path_, std::ios::binary) << content;
    ::close(fd);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every message of `file`, read back unquoted, and the first line of each header block.
struct Split {
  std::vector<std::string> messages;
  // One for each message, at the same index, without the line ending.
  std::vector<std::string> separators;
};
Split ReadAll(const std::string& file, MboxFormat format) {
  // Declared before the reader, so it is destroyed after it.
  TempFile f(file);
  auto r = MboxReader::Open(f.path(), format);
  EXPECT_TRUE(r) << r.error().message();
  Split out;
  MboxEntry e;
  for (;;) {
    auto more = (*r)->Next(&e);
    EXPECT_TRUE(more) << more.error().message();
    // A failed Next has to end the loop as well, since more holds no value then.
    if (!more || !*more) break;
    auto m = (*r)->ReadAt(e);
    EXPECT_TRUE(m) << m.error().message();
    // The header block is the message's start, unquoted, up to the empty line.
    // (A message cut right after its header block lost its empty line to the separator.)
    EXPECT_TRUE(m->starts_with(e.header) || (*m + "\n").starts_with(e.header))
        << "header block of message " << e.number;
    out.messages.push_back(*m);
    out.separators.push_back(e.separator);
  }
  return out;
}

TEST(MboxTest, SplitsAndUnquotes) {
  struct Case {
    std::string name;
    MboxFormat format;
    std::string file;
    std::vector<std::string> messages;
  };
  // Both texts end in one line break; the additional empty line in the files below belongs to the
  // mbox and must not come back.
  const std::string a = "From: a@example.org\nSubject: one\n\nHello\n";
  const std::string b = "From: b@example.org\nSubject: two\n\nBye\n";
  // The case ending in "From z\n" covers two edges. The empty line closing the second header block
  // also precedes a separator, so that message comes back as "Subject: 2\n" without it. The last
  // separator has nothing after it and still gives a message, of length 0.
  const std::vector<Case> cases = {
      {"two messages",
       MboxFormat::kMboxrd,
       "From a@example.org Mon Jan  1 00:00:00 2024\n" + a +
           "\nFrom b@x Tue Jan  2 00:00:00 2024\n" + b + "\n",
       {a, b}},
      {"From lines in a body, mboxrd",
       MboxFormat::kMboxrd,
       "From x Mon Jan  1 00:00:00 2024\nSubject: q\n\n>From here\n>>From there\n"
       ">>>From everywhere\n> From not quoted\nFrom the middle of a paragraph? no: quoted\n\n",
       {"Subject: q\n\nFrom here\n>From there\n>>From everywhere\n> From not quoted\n"
        "From the middle of a paragraph? no: quoted\n"}},
      {"From lines in a body, mboxo",
       MboxFormat::kMboxo,
       "From x Mon Jan  1 00:00:00 2024\nSubject: q\n\n>From here\n>>From there\n\n",
       {"Subject: q\n\nFrom here\n>>From there\n"}},
      {"an unquoted From line after an empty line starts a message",
       MboxFormat::kMboxrd,
       "From x\nSubject: 1\n\nbody\n\nFrom y\nSubject: 2\n\nFrom z\n",
       {"Subject: 1\n\nbody\n", "Subject: 2\n", ""}},
      {"an unquoted From line inside a paragraph is text",
       MboxFormat::kMboxrd,
       "From x\nSubject: 1\n\nline\nFrom me to you\n",
       {"Subject: 1\n\nline\nFrom me to you\n"}},
      {"CRLF file",
       MboxFormat::kMboxrd,
       "From x\r\nSubject: 1\r\n\r\n>From body\r\n\r\nFrom y\r\nSubject: 2\r\n\r\ntext\r\n\r\n",
       {"Subject: 1\r\n\r\nFrom body\r\n", "Subject: 2\r\n\r\ntext\r\n"}},
      {"last message without a line break",
       MboxFormat::kMboxrd,
       "From x\nSubject: 1\n\nfirst\n\nFrom y\nSubject: 2\n\nno end",
       {"Subject: 1\n\nfirst\n", "Subject: 2\n\nno end"}},
      {"last message ending in one line break, no empty line",
       MboxFormat::kMboxrd,
       "From x\nSubject: 1\n\nfirst\n",
       {"Subject: 1\n\nfirst\n"}},
      {"empty lines before the first separator",
       MboxFormat::kMboxrd,
       "\n\nFrom x\nSubject: 1\n\nfirst\n\n",
       {"Subject: 1\n\nfirst\n"}},
      {"empty file", MboxFormat::kMboxrd, "", {}},
  };
  for (const auto& tc : cases) {
    // Puts the name of the case into failures reported from inside ReadAll too.
    SCOPED_TRACE(tc.name);
    EXPECT_THAT(ReadAll(tc.file, tc.format).messages, ElementsAreArray(tc.messages));
  }
}

TEST(MboxTest, SeparatorsAndHeadersAreKept) {
  // The ">From " in the subject makes ReadAt take the unquoting path, which has to leave it alone
  // in mid-line. The second message has no empty line at all, so its header block runs to the end
  // of the file.
  auto split = ReadAll("From a@example.org Mon Jan  1\nSubject: >From x\n\nb\n\nFrom b Tue\nX: 1\n",
                       MboxFormat::kMboxrd);
  EXPECT_THAT(split.separators, ElementsAreArray({"From a@example.org Mon Jan  1", "From b Tue"}));
  EXPECT_EQ(split.messages[0], "Subject: >From x\n\nb\n") << "only line starts are quoted";
}

TEST(MboxTest, LinesLongerThanTheBufferStayWhole) {
  // A body line of 3 MiB, then a quoted From line and a second message.
  const std::string big(3 << 20, 'x');
  // The long line fills the 1 MiB buffer three times and its line break follows as a separate
  // chunk. The reader then has to know that a new line starts, or ">From q" would keep its quote.
  const std::string file =
      "From a\nSubject: big\n\n" + big + "\n>From q\n\nFrom b\nSubject: 2\n\nz\n";
  auto split = ReadAll(file, MboxFormat::kMboxrd);
  // Stops the test here on a wrong count, as the lines below index into the list.
  ASSERT_EQ(split.messages.size(), 2u);
  // Compared with == so that a failure does not print both 3 MiB strings.
  EXPECT_TRUE(split.messages[0] == "Subject: big\n\n" + big + "\nFrom q\n");
  EXPECT_EQ(split.messages[1], "Subject: 2\n\nz\n");
}

TEST(MboxTest, FileThatIsNoMboxIsRefused) {
  TempFile f("Subject: a lone message\n\nbody\n");
  auto r = MboxReader::Open(f.path(), MboxFormat::kMboxrd);
  ASSERT_TRUE(r);
  MboxEntry e;
  // Open looks only at the kind of file, so the refusal comes with the first Next. The check is
  // for an error: a plain "no more messages" is a Result holding false, which would fail this
  // expectation.
  EXPECT_FALSE((*r)->Next(&e));
  EXPECT_FALSE(MboxReader::Open("/nonexistent/mbox", MboxFormat::kMboxrd));
  EXPECT_FALSE(ParseMboxFormat("mboxcl"));
}

}  // namespace
}  // namespace korvid::importer
