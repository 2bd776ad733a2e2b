/*
 * Archives generated messages into a temporary SQLite and file store, rebuilds them and compares
 * the result with the input. The fixture's Archive() plays the part of the indexer and leaves the
 * text it stored in stored_message_, so a test can look at both the kept and the rebuilt form. The
 * helpers build messages with repeatable content and reduce a message to its attachments or its
 * decoded parts. The tests cover identical return, sender text that looks like a placeholder, and
 * errors at the different steps of a rebuild.
 */
#include "internal/rebuild/rebuild.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "corekit/files.h"
#include "internal/db/db.h"
#include "internal/db/metadata/metadata.h"
#include "internal/encomp/encomp.h"
#include "internal/parser/parser.h"
#include "internal/storage/localfs/localfs.h"

namespace korvid::rebuild {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKey = "rebuild test key";

// Encodes with padding and ends with a line break, so that a caller can append a boundary line
// directly.
std::string Base64Lines(std::string_view data) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t line = 0;
  for (std::size_t i = 0; i < data.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(data[i]) << 16;
    // Bytes missing from the last group count as zero and their characters become '=': the single
    // byte "a" gives "YQ==".
    if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (i + 2 < data.size()) n |= static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[n & 63] : '=';
    // Every three input bytes add four characters, so a line is full at 76 characters, after 57
    // bytes.
    if ((line += 4) >= 76) {
      out += "\r\n";
      line = 0;
    }
  }
  return out + "\r\n";
}

// The generator's sequence is fixed by the C++ standard, so one seed gives the same bytes in every
// run. Tests rely on it when they build the same message twice and expect the same attachment ids.
std::string Bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A message with a PDF attached twice, a text attachment and an inline image.
std::string MessageWithAttachments() {
  // This one string fills both PDF parts, so they differ in file name but not in content.
  const std::string pdf = "%PDF-1.4\n" + Bytes(40000, 1);
  const std::string png = "\x89PNG\r\n\x1a\n" + Bytes(3000, 2);
  std::string text;
  // Every row ends in CRLF, which also puts the boundary after the last row on a line of its own.
  for (int i = 0; i < 500; ++i) text += fmt::format("row {};value {}\r\n", i, i * 7);
  return "From: Alice <alice@example.com>\r\n"
         "To: Bob <bob@example.org>\r\n"
         "Subject: figures\r\n"
         "Date: Fri, 17 May 2024 13:45:00 +0200\r\n"
         "Message-ID: <rebuild-1@example.com>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
         "\r\n"
         "--outer\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n"
         "Please find the figures attached.\r\n"
         "--outer\r\n"
         "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" +
         Base64Lines(pdf) +
         "--outer\r\n"
         "Content-Type: text/csv; name=\"table.csv\"\r\n"
         "Content-Disposition: attachment; filename=\"table.csv\"\r\n"
         "\r\n" +
         text +
         "--outer\r\n"
         "Content-Type: application/pdf; name=\"copy.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"copy.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" +
         Base64Lines(pdf) +
         "--outer\r\n"
         "Content-Type: image/png\r\n"
         "Content-Disposition: inline\r\n"
         "Content-ID: <logo>\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "\r\n" +
         Base64Lines(png) + "--outer--\r\n";
}

// An attachment reduced to what must survive a rebuild. The content is the decoded bytes, so two
// messages can compare equal here even if their transfer encoding or line folding differs. The
// defaulted comparison lets EXPECT_EQ work on whole vectors.
struct Att {
  std::string type, name, content;
  friend bool operator==(const Att&, const Att&) = default;
};

// Fatal gtest assertions need a function that returns void, so a parse error is recorded with
// EXPECT_TRUE and the list comes back empty. Callers that compare two such lists still fail,
// through the recorded error.
std::vector<Att> AttachmentsOf(std::string_view raw) {
  auto parsed = parser::ParseFullMsg(raw);
  EXPECT_TRUE(parsed) << parsed.error().message();
  std::vector<Att> out;
  if (!parsed) return out;
  for (const auto& a : parsed->Attachments) out.push_back({a.ContentType, a.FileName, a.RawBytes});
  return out;
}

// Gives each test its own directory, databases, blob storage and rebuilder. Nothing archived by
// one test is visible to the next.
class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to the literal, because mkdtemp writes the chosen name over the X
    // characters.
    char tmpl[] = "/tmp/rebuild-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto attachments = db::InitSQLiteDB(dir_ + "/attachments.db");
    auto messages = db::InitSQLiteDB(dir_ + "/messages.db");
    // A fatal failure here leaves SetUp() before the results are dereferenced, and gtest then
    // skips the test body.
    ASSERT_TRUE(attachments && messages);
    auto store = db::NewMetadataStore(*attachments, *messages);
    ASSERT_TRUE(store) << store.error().message();
    metadata_ = std::move(*store);
    storage_ = std::make_unique<storage::localfs::LocalFS>(dir_ + "/archive");
    // Built last, since it keeps references to the two stores created above.
    rebuilder_ = std::make_unique<MessageRebuilder>(*metadata_, *storage_);
  }
  void TearDown() override {
    // The order matters: the rebuilder refers to the metadata store, so it goes first; the store
    // goes before the databases are closed, and the files are removed last.
    rebuilder_.reset();
    metadata_.reset();
    db::CloseSqliteDBs();
    fs::remove_all(dir_);
  }

  // Archives `raw` the way the indexer does: attachments stored once each and replaced by
  // placeholders, then the message blob. Returns the message's HUID.
  HUID Archive(std::string_view raw) {
    auto parsed = parser::ParseFullMsg(raw);
    EXPECT_TRUE(parsed) << parsed.error().message();
    if (!parsed) return HUID();
    // The directory follows from the message's HUID and takes both the attachment blobs and the
    // message blob.
    const std::string dir = storage_->GenArchivingDir(parsed->HUID);
    auto walked = parsed->WalkAttachment(
        dir, 1715946300,
        [&](HUID, std::string_view d, std::int64_t date,
            parser::EmailAttachment& a) -> Result<parser::AttachmentStep> {
          // An attachment that already has a row is counted as a duplicate and not written again.
          // In MessageWithAttachments() this happens to the second PDF. A failed lookup is treated
          // as not stored, so the code goes on to store it.
          if (metadata_->HasAttachment(a.AUID).value_or(false)) {
            return parser::AttachmentStep{.Duplicates = 1};
          }
          // Sealing comes before naming, because the blob name depends on whether the content
          // ended up compressed.
          auto sealed =
              encomp::CompressAndEncrypt(kKey, a.AUID.String(), a.ContentType, a.RawBytes);
          if (!sealed) return Fail(sealed.error());
          std::string path =
              fmt::format("{}/{}", d, storage::AttachmentBlobName(a.AUID, sealed->compressed));
          auto existed = metadata_->NewAttachment({.AUIDStr = a.AUID.String(),
                                                   .Path = path,
                                                   .Date = date,
                                                   .Size = a.Size,
                                                   .ArchivedSize = 1,
                                                   .LastSeen = date});
          if (!existed) return Fail(existed.error());
          auto saved = storage_->SaveAttachment(path, sealed->blob);
          if (!saved) return Fail(saved.error());
          return parser::AttachmentStep{.StoredSize =
                                            static_cast<std::int64_t>(sealed->blob.size())};
        });
    EXPECT_TRUE(walked) << walked.error().message();
    // Must come after the walk, which has put the placeholders in; before it, the message would
    // still hold its attachments.
    auto kept = parsed->WriteMessage();
    EXPECT_TRUE(kept);
    // Falls back to an empty text on error, so that the rest can run; the failure is already
    // recorded above.
    stored_message_ = kept.value_or("");
    auto sealed =
        encomp::CompressAndEncrypt(kKey, parsed->HUID.String() + ".eml", "", stored_message_);
    EXPECT_TRUE(sealed);
    std::string path = dir + "/" + storage::MessageBlobName(parsed->HUID);
    EXPECT_TRUE(metadata_->NewMessage({.HUIDStr = parsed->HUID.String(), .Path = path}));
    EXPECT_TRUE(storage_->SaveEmail(path, sealed->blob));
    return parsed->HUID;
  }

  std::string dir_;
  std::unique_ptr<backends::MetadataBackend> metadata_;
  std::unique_ptr<storage::localfs::LocalFS> storage_;
  std::unique_ptr<MessageRebuilder> rebuilder_;
  std::string stored_message_;  // the message as kept, with placeholders
};

// A full round trip: the rebuilt message must match the input byte for byte, not just in its
// decoded parts.
TEST_F(RebuildTest, AttachmentsComeBackIdentical) {
  const std::string raw = MessageWithAttachments();
  const std::vector<Att> original = AttachmentsOf(raw);
  // Two PDFs, the CSV table and the inline image, in that order; the image counts although it is
  // not marked as an attachment.
  ASSERT_EQ(original.size(), 4u);

  HUID huid = Archive(raw);
  ASSERT_TRUE(huid.IsValid());
  // What is kept holds placeholders instead of the attachments; the twice-attached PDF is one
  // stored attachment.
  EXPECT_LT(stored_message_.size(), raw.size() / 4);
  auto kept = parser::ReadEnvelope(stored_message_);
  ASSERT_TRUE(kept);
  auto placeholders = parser::ArchivedPlaceholders(*kept);
  ASSERT_TRUE(placeholders);
  ASSERT_EQ(placeholders->size(), 4u);
  // Positions 0 and 2 are the two PDF parts, which share one id despite their different file
  // names.
  EXPECT_EQ((*placeholders)[0].AUID, (*placeholders)[2].AUID);

  auto rebuilt = rebuilder_->Export(huid, true, kKey);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  // Stricter than the comparison of attachments below: the base64 parts must come back with the
  // same line length and line breaks that Base64Lines() wrote.
  EXPECT_EQ(*rebuilt, raw);
  EXPECT_EQ(AttachmentsOf(*rebuilt), original);
  auto parsed = parser::ParseFullMsg(*rebuilt);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->HUID, huid) << "the headers come back unchanged";
  EXPECT_TRUE(parsed->Envelope.text().starts_with("Please find the figures attached."));
}

// With no placeholder to fill, the stored text must pass through archiving and rebuilding
// unchanged.
TEST_F(RebuildTest, MessageWithoutAttachmentsComesBackAsStored) {
  const std::string raw =
      "From: a@example.com\r\nTo: b@example.org\r\nSubject: plain\r\n"
      "Message-ID: <plain@example.com>\r\n\r\nJust text.\r\n";
  HUID huid = Archive(raw);
  auto rebuilt = rebuilder_->Export(huid, true, kKey);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(*rebuilt, raw);
}

// The decoded content of every leaf part, in document order, embedded messages included.
std::vector<std::string> LeafContents(std::string_view raw) {
  std::vector<std::string> out;
  auto env = parser::ReadEnvelope(raw);
  EXPECT_TRUE(env) << env.error().message();
  if (!env) return out;
  // Decoded contents are compared, so a part may be encoded differently after a rebuild and still
  // count as equal.
  for (GMimePart* part : parser::LeafParts(*env)) out.push_back(parser::PartContent(part));
  return out;
}

// Text that reads like a placeholder, in parts archiving does not replace (bodies, inline text
// carried as 7bit, 8bit, binary or quoted-printable) and in parts it does (a base64 inline text,
// a text attachment), beside a real attachment: every part comes back as sent. Only the real
// attachment's placeholder is filled.
TEST_F(RebuildTest, PlaceholderTextFromSendersStaysText) {
  // Archived first so that the PDF has a row and a blob. A sender's text naming its AUID would
  // then really be replaced by the PDF if it were mistaken for a placeholder.
  const std::string with_pdf = MessageWithAttachments();
  ASSERT_TRUE(Archive(with_pdf).IsValid());
  const std::vector<Att> real = AttachmentsOf(with_pdf);
  ASSERT_FALSE(real.empty());
  const std::string pdf_auid = parser::ParseFullMsg(with_pdf)->Attachments[0].AUID.String();

  // Ends after a complete header line and without the blank line, so each shape can go on with its
  // own headers.
  const std::string head =
      "From: Mallory <mallory@example.com>\r\nTo: Bob <bob@example.org>\r\n"
      "Date: Fri, 17 May 2024 14:00:00 +0200\r\nMIME-Version: 1.0\r\n";
  // Carries the same PDF bytes as the message archived above, under another file name.
  const std::string pdf_part =
      "--b\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"r.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      Base64Lines(real[0].content);
  // One way of carrying a text in a message. The flag decides how strict the check is: true asks
  // for identical bytes both in the store and after the rebuild, false compares decoded parts and
  // attachments.
  struct Shape {
    std::string name;
    std::function<std::string(const std::string&)> build;  // message around a body text
    bool archived_as_is;  // nothing in it is replaced: the stored and rebuilt bytes are the input
  };
  const std::vector<Shape> shapes = {
      {"single-part text body, 7bit",
       [&](const std::string& t) { return head + "Content-Type: text/plain\r\n\r\n" + t + "\r\n"; },
       true},
      {"single-part text/markdown, 8bit",
       [&](const std::string& t) {
         return head + "Content-Type: text/markdown\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
                t + "\r\n";
       },
       true},
      {"single-part unnamed binary",
       [&](const std::string& t) {
         // No line break is added after the text, so the binary body is exactly the text itself.
         return head +
                "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n"
                "\r\n" +
                t;
       },
       true},
      {"second text part, quoted-printable, beside a real attachment",
       [&](const std::string& t) {
         // The flag is false because of the PDF beside it, which is replaced; the quoted-printable
         // text itself must stay.
         return head +
                "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                "Content-Type: text/plain\r\n\r\nhello\r\n--b\r\n"
                "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
                t + "\r\n" + pdf_part + "--b--\r\n";
       },
       false},
      {"inline text part, 7bit",
       [&](const std::string& t) {
         return head +
                "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                "Content-Type: text/plain\r\n\r\nhello\r\n--b\r\n"
                "Content-Type: text/plain\r\nContent-Disposition: inline\r\n\r\n" +
                t + "\r\n--b--\r\n";
       },
       true},
      {"inline text part, base64, beside a real attachment",
       [&](const std::string& t) {
         // Here the text part is replaced as well, so the rebuild must fill two placeholders, one
         // of them with content that looks like a placeholder.
         return head +
                "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                "Content-Type: text/plain\r\n\r\nhello\r\n--b\r\n"
                "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                Base64Lines(t) + pdf_part + "--b--\r\n";
       },
       false},
      {"text attachment, 7bit",
       [&](const std::string& t) {
         // The stored attachment is itself placeholder-like text. It must come back as that text
         // and not be filled a second time.
         return head +
                "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                "Content-Type: text/plain\r\n\r\nhello\r\n--b\r\n"
                "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=a.txt\r\n"
                "\r\n" +
                t + "\r\n--b--\r\n";
       },
       false},
  };
  // The id of a stored attachment, a short number, a number too long for 64 bits, and words that
  // are no number. With seven shapes this makes 28 messages.
  const std::vector<std::string> texts = {
      "X-Korvid-AUID:" + pdf_auid,
      "X-Korvid-AUID:12",
      "X-Korvid-AUID:99999999999999999999999999",
      "X-Korvid-AUID: see the docs",
  };
  int n = 0;
  for (const Shape& shape : shapes) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(shape.name + ": " + text);
      // Every shape starts with head, so inserting at its length adds one more header line. The
      // running number makes the headers of each message different.
      const std::string raw =
          shape.build(text).insert(head.size(), fmt::format("Subject: case {}\r\n", ++n));
      HUID huid = Archive(raw);
      ASSERT_TRUE(huid.IsValid());
      if (shape.archived_as_is) {
        EXPECT_EQ(stored_message_, raw);
      }
      auto rebuilt = rebuilder_->Export(huid, true, kKey);
      ASSERT_TRUE(rebuilt) << rebuilt.error().message();
      if (shape.archived_as_is) {
        EXPECT_EQ(*rebuilt, raw);
      }
      // Checked for all shapes, and for those with the flag false it is the main proof that
      // neither text nor attachment changed.
      EXPECT_EQ(LeafContents(*rebuilt), LeafContents(raw));
      EXPECT_EQ(AttachmentsOf(*rebuilt), AttachmentsOf(raw));
    }
  }
}

// Breaks one step at a time: the message lookup, the opening of the message, the attachment
// lookup, the reading of the id and the opening of an attachment.
TEST_F(RebuildTest, FailuresEndTheRebuild) {
  HUID huid = Archive(MessageWithAttachments());

  auto unknown = rebuilder_->Export(HUID(999999999), true, kKey);
  ASSERT_FALSE(unknown);
  // The exact text can be compared because Export() passes the lookup error on without wrapping
  // it.
  EXPECT_EQ(unknown.error().message(), "invalid message: 999999999");

  // The message blob is opened before any attachment, so a wrong key already fails there.
  auto wrong_key = rebuilder_->Export(huid, true, "another key");
  EXPECT_FALSE(wrong_key);

  // A placeholder whose AUID has no row.
  const std::string orphan =
      "From: a@example.com\r\nTo: b@example.org\r\nSubject: x\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
      "body\r\n--b\r\nContent-Type: application/pdf\r\n"
      "Content-Disposition: attachment; filename=x.pdf\r\n\r\n"
      "X-Korvid-AUID:123456789\r\n--b--\r\n";
  // Called directly, since this message was written by hand and was not archived.
  auto missing = rebuilder_->FillAttachmentPlaceholders(kKey, orphan);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid attachment: 123456789");

  // A placeholder whose AUID does not parse.
  std::string bad_auid = orphan;
  // Swaps the nine digits for "12x", which leaves the rest of the message as it was.
  bad_auid.replace(bad_auid.find("123456789"), 9, "12x");
  EXPECT_FALSE(rebuilder_->FillAttachmentPlaceholders(kKey, bad_auid));

  // A damaged attachment blob fails the whole rebuild.
  auto location = metadata_->GetAttachmentPath(
      parser::ParseFullMsg(MessageWithAttachments())->Attachments[1].AUID);
  ASSERT_TRUE(location);
  // Overwrites the blob of the CSV table, the second attachment. Its row and file still exist, so
  // lookup and reading succeed and the error has to come from opening it, which the wrapped text
  // below confirms.
  ASSERT_TRUE(WriteFileAtomic(location->path, "Salted__12345678 not a blob", 0600));
  auto damaged = rebuilder_->Export(huid, true, kKey);
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message().find("failed in opening attachment"), std::string::npos)
      << damaged.error().message();
}

}  // namespace
}  // namespace korvid::rebuild
