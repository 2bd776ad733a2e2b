// korvidctl blob cat and korvidctl message, run as a program against a throw-away base
// directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "corekit/files.h"
#include "internal/db/db.h"
#include "internal/db/metadata/metadata.h"
#include "internal/encomp/encomp.h"
#include "internal/parser/parser.h"
#include "internal/storage/localfs/localfs.h"

namespace {

namespace fs = std::filesystem;
using namespace korvid;

constexpr std::string_view kKey = "ctl-test-secret";

// Gives each test a base directory of its own, with a key file and a local archive. The tests
// write blobs through the libraries and then start korvidctl as a separate process, so the two
// sides share nothing but the files below base_.
class BlobCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvidctl-blob-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    // The file ends in a line feed while the blobs are sealed with kKey alone, so the program
    // opens them only if it drops the line end when it reads the key.
    ASSERT_TRUE(WriteFileAtomic(base_ + "/secret.key", std::string(kKey) + "\n", 0600));
    archive_ = std::make_unique<storage::localfs::LocalFS>(base_ + "/archive");
  }
  void TearDown() override { fs::remove_all(base_); }

  // Runs korvidctl with the base directory; returns the exit status and fills `out`.
  int Ctl(const std::string& args, std::string* out) {
    // The shell splits `args` into words, so a path with a space in it would arrive as two
    // arguments. Standard error is thrown away, which leaves only results in `out`.
    std::string cmd =
        fmt::format("KORVID_BASE_DIR='{}' '{}' {} 2>/dev/null", base_, KORVIDCTL, args);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    out->clear();
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    // pclose returns a wait status, not the exit status itself. A program ended by a signal has no
    // exit status and is reported as -1, which no case expects.
    int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::string base_;
  std::unique_ptr<storage::localfs::LocalFS> archive_;
};

TEST_F(BlobCmdTest, CatOpensBlobsOfEveryKind) {
  std::string dir = archive_->GenArchivingDir(HUID(1234567));
  // A long run of one letter shrinks well, which suits the compressed blob; the image is stored
  // under a "nocomp" name and must come back without decompression.
  std::string mail = "Subject: x\r\n\r\n" + std::string(20000, 'q');
  auto msg = encomp::CompressAndEncrypt(kKey, "1234567.eml", "", mail);
  auto png = encomp::CompressAndEncrypt(kKey, "7654321", "image/png", "\x89PNG raw bytes");
  ASSERT_TRUE(msg && png);
  ASSERT_TRUE(archive_->SaveEmail(dir + "/1234567.eml.gz.enc", msg->blob));
  ASSERT_TRUE(archive_->SaveAttachment(dir + "/7654321.att.nocomp.enc", png->blob));
  // A blob made by the standard tools, with the name telling it is compressed.
  ASSERT_TRUE(WriteFileAtomic(base_ + "/plain.txt", mail, 0600));
  // The cipher, key derivation and iteration count must match what encomp reads. With -N gzip also
  // stores the file name in its header, so the reader has to cope with that optional field.
  ASSERT_EQ(std::system(fmt::format("cd '{}' && gzip -9 -N -c plain.txt | openssl enc "
                                    "-aes-256-cbc -pbkdf2 -iter 10000 -md sha256 -salt "
                                    "-pass 'pass:{}' -out tool.eml.gz.enc",
                                    base_, kKey)
                            .c_str()),
            0);

  // Status 1 stands for input that could not be read or opened, 2 for wrong usage. The key file is
  // an existing regular file, so it is read from disk and fails only when it is opened as a blob.
  struct Case {
    std::string args;
    int status;
    std::string out;
  } cases[] = {
      {"blob cat " + dir + "/1234567.eml.gz.enc", 0, mail},
      {"blob cat " + dir + "/7654321.att.nocomp.enc", 0, "\x89PNG raw bytes"},
      {"blob cat " + base_ + "/tool.eml.gz.enc", 0, mail},
      // The name decides about gzip unless told otherwise.
      {"blob cat " + dir + "/1234567.eml.gz.enc --no-gzip", 0, "(checked below)"},
      {"blob cat " + dir + "/missing.eml.gz.enc", 1, ""},
      {"blob cat " + base_ + "/secret.key", 1, ""},
      {"blob cat archive/2024/01/01/1/1.eml.gz.enc", 1, ""},  // no S3 configured
      {"blob cat", 2, ""},
      {"blob", 2, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(Ctl(c.args, &out), c.status) << c.args;
    if (c.args.ends_with("--no-gzip")) {
      // These two bytes begin every gzip stream, so they show that the blob was decrypted but not
      // decompressed.
      EXPECT_TRUE(out.starts_with("\x1f\x8b")) << "the gzip stream itself";
    } else {
      EXPECT_EQ(out, c.out) << c.args;
    }
  }

  // A wrong key prints nothing.
  ASSERT_TRUE(WriteFileAtomic(base_ + "/secret.key", "another key\n", 0600));
  // Every run reads the key file anew, so the replaced key applies at once. Output is written only
  // after the whole blob has been opened, hence the empty result.
  std::string out;
  EXPECT_EQ(Ctl("blob cat " + dir + "/1234567.eml.gz.enc", &out), 1);
  EXPECT_EQ(out, "");
}

// Plays the archiving side within the test: it parses a message, seals and stores its attachment
// and the message, and records both paths in the databases. Then it lets the program put the
// message together again.
TEST_F(BlobCmdTest, MessageIsRebuiltWithItsAttachment) {
  const std::string attachment(30000, '\x07');
  const std::string raw =
      "From: a@example.com\r\nTo: b@example.org\r\nSubject: with file\r\n"
      "Message-ID: <ctl@example.com>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "see file\r\n--b\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=bell.bin\r\n\r\n" +
      attachment + "\r\n--b--\r\n";
  // Declared outside the block because the program is asked for it after the stores are closed.
  HUID huid;
  {
    ASSERT_TRUE(CreateDirIfNotExist(base_ + "/db", 0700));
    // The names and the "db" directory must be those the program derives from its base directory,
    // or it finds no database.
    auto atts = db::InitSQLiteDB(base_ + "/db/attachments.db");
    auto msgs = db::InitSQLiteDB(base_ + "/db/messages.db");
    ASSERT_TRUE(atts && msgs);
    auto metadata = db::NewMetadataStore(*atts, *msgs);
    ASSERT_TRUE(metadata);
    auto parsed = parser::ParseFullMsg(raw);
    ASSERT_TRUE(parsed);
    huid = parsed->HUID;
    std::string dir = archive_->GenArchivingDir(huid);
    auto walked = parsed->WalkAttachment(
        dir, 0,
        [&](HUID, std::string_view d, std::int64_t,
            parser::EmailAttachment& a) -> Result<parser::AttachmentStep> {
          // Sealing comes before naming, because the blob's name depends on whether the content
          // was compressed.
          auto sealed =
              encomp::CompressAndEncrypt(kKey, a.AUID.String(), a.ContentType, a.RawBytes);
          if (!sealed) return Fail(sealed.error());
          std::string path =
              fmt::format("{}/{}", d, storage::AttachmentBlobName(a.AUID, sealed->compressed));
          if (auto r = (*metadata)->NewAttachment({.AUIDStr = a.AUID.String(), .Path = path}); !r) {
            return Fail(r.error());
          }
          if (auto r = archive_->SaveAttachment(path, sealed->blob); !r) return Fail(r.error());
          return parser::AttachmentStep{};
        });
    // An error returned by the callback while sealing, recording or saving ends up here with its
    // message.
    ASSERT_TRUE(walked) << walked.error().message();
    auto kept = parsed->WriteMessage();
    ASSERT_TRUE(kept);
    auto sealed = encomp::CompressAndEncrypt(kKey, huid.String() + ".eml", "", *kept);
    ASSERT_TRUE(sealed);
    std::string path = dir + "/" + storage::MessageBlobName(huid);
    ASSERT_TRUE((*metadata)->NewMessage({.HUIDStr = huid.String(), .Path = path}));
    ASSERT_TRUE(archive_->SaveEmail(path, sealed->blob));
    // The store goes before the databases it uses are closed, the same order as in RunMessage, and
    // both are done before another process opens the files.
    metadata->reset();
    db::CloseSqliteDBs();
  }

  std::string out;
  ASSERT_EQ(Ctl("message " + huid.String(), &out), 0);
  // The output is parsed again and the attachment compared, so the test does not demand that the
  // rebuilt message equals `raw` byte for byte.
  auto rebuilt = parser::ParseFullMsg(out);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  ASSERT_EQ(rebuilt->Attachments.size(), 1u);
  EXPECT_EQ(rebuilt->Attachments[0].RawBytes, attachment);
  EXPECT_EQ(rebuilt->Attachments[0].FileName, "bell.bin");

  // A well-formed HUID with no message behind it is a failed input, status 1; "12" is not accepted
  // as a HUID and counts as wrong usage, status 2.
  EXPECT_EQ(Ctl("message 999999999", &out), 1);
  EXPECT_EQ(Ctl("message 12", &out), 2);
  EXPECT_EQ(Ctl("message", &out), 2);
}

}  // namespace
