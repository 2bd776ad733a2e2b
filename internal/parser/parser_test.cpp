/*
 * Exercises the mail parser from raw text to archive form and search document, checking exact
 * values. Most tests build a message as a string, pass it to ParseJustHeaders or ParseFullMsg and
 * compare identities, addresses, dates, attachments and findings. The attachment tests go on in a
 * fixed order: WalkAttachment swaps contents for placeholders, WriteMessage gives the archived
 * text, and ReadEnvelope with StorableParts or ArchivedPlaceholders reads it back.
 * FillArchivedPlaceholders then closes the circle by restoring the received bytes. Later tests run
 * fixture files and structure limits through the same calls, so a change in one step can show up
 * in several tests.
 */
#include "internal/parser/parser.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "corekit/emailutils/emailutils.h"

namespace korvid::parser {
namespace {

using emailutils::XXHashString;

// A small message built from header lines and a body.
std::string Msg(std::initializer_list<std::string> headers, std::string body = "body\n") {
  // Every header string gets one LF and an empty line ends the block, so {"A: 1"} becomes "A:
  // 1\n\nbody\n". A header may carry its own "\n " to form a folded line. Tests that need CRLF
  // build their text by hand.
  std::string out;
  for (const auto& h : headers) out += h + "\n";
  return out + "\n" + body;
}

// Options under which X-Korvid-Owner lines in the received message are removed; the other options
// keep their defaults.
ParseOptions DeleteOwner() {
  ParseOptions o;
  o.DeleteOwnerHeader = true;
  return o;
}

// A failed parse is recorded with EXPECT and a default HUID is returned, so the helper can be used
// inside a comparison. Two failed parses would compare equal, but the test is already marked as
// failed by then.
HUID HeadersHUID(const std::string& raw, const ParseOptions& options = {}) {
  auto h = ParseJustHeaders(raw, options);
  EXPECT_TRUE(h.has_value()) << (h ? "" : h.error().message());
  return h ? h->HUID : HUID();
}

// The hash input is pinned as literal text: fixed field order, no space after the colon, a
// semicolon after each value. An absent header still keeps its slot, and In-Reply-To is written as
// a bracketed list, "[]" when empty. Changing any character of this form changes the HUID of the
// same message.
TEST(HUIDTest, HashesTheListedHeadersInTheirFixedForm) {
  auto h = ParseJustHeaders(Msg({"Message-ID: <id-1>", "Subject: hi"}));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->HUID.value(),
            XXHashString("Message-ID:<id-1>;Subject:hi;From:;To:;Cc:;X-Envelope-To:;References:;"
                         "In-Reply-To:[];Precedence:;List-ID:;"));
}

// The second message differs from the first only in Bcc, Date and body, and the HUID stays the
// same.
TEST(HUIDTest, BccDateAndBodyTakeNoPart) {
  auto base = HeadersHUID(Msg({"Message-ID: <a@x>", "From: a@x.com", "To: b@y.com", "Bcc: c@z.com",
                               "Date: Tue, 3 Feb 2026 14:05:09 +0100"},
                              "one body\n"));
  EXPECT_EQ(base, HeadersHUID(Msg({"Message-ID: <a@x>", "From: a@x.com", "To: b@y.com",
                                   "Bcc: other@z.com", "Date: Wed, 4 Feb 2026 10:00:00 +0000"},
                                  "another body\n")));
  // Bcc, Date and the custom body are dropped here too, but the comparison above shows that they
  // do not count, so the changed To alone explains the new HUID.
  EXPECT_NE(base, HeadersHUID(Msg({"Message-ID: <a@x>", "From: a@x.com", "To: other@y.com"})));
}

TEST(HUIDTest, EnvelopeRecipientsDifferingInOrderCaseOrTagGiveOneHUID) {
  auto a = HeadersHUID(Msg({"Message-ID: <e@x>", "X-Envelope-To: <b@y.com>, c@y.com"}));
  EXPECT_EQ(a, HeadersHUID(Msg({"Message-ID: <e@x>", "X-Envelope-To: C@Y.com,B+news@y.com"})));
  EXPECT_EQ(a, HeadersHUID(Msg(
                   {"Message-ID: <e@x>", "X-Envelope-To: c@y.com", "X-Envelope-To: <b+x@Y.COM>"})));
  // One recipient fewer is a real difference, so copies delivered to different recipient sets get
  // different HUIDs.
  EXPECT_NE(a, HeadersHUID(Msg({"Message-ID: <e@x>", "X-Envelope-To: b@y.com"})));
}

// Hashing runs twice when there is no Message-ID. The first hash has an empty Message-ID slot; its
// decimal value in angle brackets becomes the MessageID, and the second hash, taken with that
// value in the slot, is the final HUID. The result depends only on the headers, so parsing the
// same message again gives the same identity.
TEST(HUIDTest, MissingMessageIDIsSynthesisedFromTheFirstHUID) {
  auto h = ParseJustHeaders(Msg({"Subject: hi"}));
  ASSERT_TRUE(h.has_value());
  auto first = XXHashString(
      "Message-ID:;Subject:hi;From:;To:;Cc:;X-Envelope-To:;References:;In-Reply-To:[];"
      "Precedence:;List-ID:;");
  EXPECT_EQ(h->MessageID, "<" + std::to_string(first) + ">");
  EXPECT_EQ(h->HUID.value(),
            XXHashString("Message-ID:<" + std::to_string(first) +
                         ">;Subject:hi;From:;To:;Cc:;X-Envelope-To:;References:;In-Reply-To:[];"
                         "Precedence:;List-ID:;"));
}

// The parent header comes first in the message here, but the message's own Message-ID is still
// there to be chosen, so this pins the precedence between the two.
TEST(HUIDTest, ExchangeParentMessageIDWins) {
  auto h =
      ParseJustHeaders(Msg({"X-MS-Exchange-Parent-Message-ID: <parent@x>", "Message-ID: <own@x>"}));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->MessageID, "<parent@x>");
}

// Both entry points must give one identity for one message, since a HUID from the header-only
// parse is compared with that of the full parse. The encoded subject checks that decoding does not
// make the two differ: the bytes C3 BC and C3 9F are "ü" and "ß" in UTF-8.
TEST(HUIDTest, HeaderOnlyAndFullParseAgree) {
  std::string raw = Msg({"Message-ID: <same@x>", "From: A <a@x.com>", "To: b@y.com",
                         "Subject: =?utf-8?q?gr=C3=BC=C3=9Fe?=", "References: <r1@x>"});
  auto full = ParseFullMsg(raw);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->HUID, HeadersHUID(raw));
  EXPECT_EQ(full->Subject, "grüße");
}

TEST(HeadersTest, CollectsParticipantsAndFlags) {
  auto h = ParseJustHeaders(
      Msg({"From: \"Alice\" <Alice+list@Example.COM>", "To: Bob <bob@b.org>, carol@c.org",
           "Cc: dave@d.org", "Bcc: bob@b.org", "References: <r1@x>\n <r2@x>", "Precedence: bulk",
           "Message-ID: <m@x>"}));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->FromEmail, "alice@example.com");
  EXPECT_EQ(h->FromDomain, "example.com");
  EXPECT_EQ(h->Recipients, (std::vector<std::string>{"bob@b.org", "carol@c.org", "dave@d.org"}));
  EXPECT_EQ(h->RecipientDomains, (std::vector<std::string>{"b.org", "c.org", "d.org"}));
  EXPECT_EQ(h->Participants, (std::vector<std::string>{"alice@example.com", "bob@b.org",
                                                       "carol@c.org", "dave@d.org"}));
  // References without In-Reply-To: the references stand in, one entry per header line.
  EXPECT_EQ(h->ReferenceMessageIDs, (std::vector<std::string>{"<r1@x> <r2@x>"}));
  // The folded References line has become one entry with a single space at the fold, and that same
  // list serves as InReplyTo, which is why HasThread is true for a message without an In-Reply-To
  // field.
  EXPECT_EQ(h->InReplyTo, h->ReferenceMessageIDs);
  EXPECT_TRUE(h->HasThread);
  EXPECT_FALSE(h->IsBulk);  // Precedence alone does not make it bulk
  // The expected time is taken after the parse, in whole seconds, so a window of 60 seconds is
  // allowed instead of an exact match.
  EXPECT_LT(std::chrono::abs(h->Date - std::chrono::floor<std::chrono::seconds>(
                                           std::chrono::system_clock::now())),
            std::chrono::seconds(60));  // no Date: the time of parsing

  // List-ID is what makes a message bulk, unlike Precedence above. The unreadable Date is treated
  // like an absent one.
  auto bulk = ParseJustHeaders(Msg({"List-ID: <news.example.com>", "Date: garbage"}));
  ASSERT_TRUE(bulk.has_value());
  EXPECT_TRUE(bulk->IsBulk);
  EXPECT_LT(std::chrono::abs(bulk->Date - std::chrono::floor<std::chrono::seconds>(
                                              std::chrono::system_clock::now())),
            std::chrono::seconds(60));
}

// A Date is kept as written, whatever its year; without a readable one, the arrival time.
TEST(HeadersTest, DatesAsWritten) {
  using namespace std::chrono;
  // A fixed arrival time, 1 December 2026 at 08:00 UTC, lets the fallback cases be compared
  // exactly.
  const sys_seconds arrival = sys_days(2026y / December / 1) + 8h;
  // Builds the expected instant in UTC, so the zone offset of each case has to be applied by hand
  // in the table.
  auto at = [](year_month_day d, hours h, minutes m = 0min, seconds s = 0s) {
    return sys_seconds(sys_days(d) + h + m + s);
  };
  struct Case {
    std::string date;  // empty: no Date field
    sys_seconds want;
  };
  // Offsets are subtracted to get UTC: 10:00 +0100 is 09:00, 00:00 EST is 05:00, and 23:59:59
  // -0800 on 31 December is 07:59:59 on 1 January. Two-digit years are read as 26 for 2026 and 99
  // for 1999. The day name has no influence: 1 January 1999 was a Friday, yet the case written
  // with "Sat" is accepted.
  const Case cases[] = {
      {"Mon, 01 Jan 1900 10:00:00 +0000", at(1900y / January / 1, 10h)},
      {"Mon, 1 Jan 0001 00:00:00 +0000", at(1y / January / 1, 0h)},
      {"Tue, 03 Mar 2026 10:00:00 +0100", at(2026y / March / 3, 9h)},
      {"3 Mar 26 10:00 GMT", at(2026y / March / 3, 10h)},
      {"Wed, 31 Dec 1969 23:59:59 -0800 (PST)", at(1970y / January / 1, 7h, 59min, 59s)},
      {"Sat, 1 Jan 99 00:00:00 EST", at(1999y / January / 1, 5h)},
      {"garbage", arrival},
      {"", arrival},
  };
  ParseOptions options;
  options.ArrivalTime = arrival;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    // For an empty date the field is left out altogether, which is a different input from a Date
    // line without a value.
    auto h = ParseJustHeaders(c.date.empty() ? Msg({"From: a@x.com"})
                                             : Msg({"From: a@x.com", "Date: " + c.date}),
                              options);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->Date, c.want);
  }
}

// With envelope recipients present, the To address of a mailing list is no participant: the sender
// and the envelope addresses are. An entry that is no address is dropped from EnvelopeTos and
// reported in Notes, while the message is still accepted.
TEST(HeadersTest, EnvelopeRecipientsReplaceRecipientsInParticipants) {
  auto h = ParseJustHeaders(Msg(
      {"From: a@x.com", "To: list@lists.org", "X-Envelope-To: <member@y.com>, not-an-address"}));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->EnvelopeTos, (std::vector<std::string>{"member@y.com"}));
  EXPECT_EQ(h->Participants, (std::vector<std::string>{"a@x.com", "member@y.com"}));
  // The size is asserted, not just expected, because the next line reads Notes[0].
  ASSERT_EQ(h->Notes.size(), 1u);
  EXPECT_NE(h->Notes[0].find("(invalid: not-an-address)"), std::string::npos);
}

// Addresses are read as written, also when written loosely: no refusal, no participant lost.
TEST(HeadersTest, FromRules) {
  struct Case {
    std::string from;
    std::string from_email;
  };
  const Case cases[] = {
      {"Alice <alice@example.com", "alice@example.com"},  // angle bracket never closed
      {"John Doe john@example.com", "john@example.com"},  // no angle brackets
      {"foo..bar@example.jp", "foo..bar@example.jp"},     // local parts from mobile carriers
      {"\"Taro\" <taro.@example.jp>", "taro.@example.jp"},
      {"alice@", ""},       // no address at all
      {"Just A Name", ""},  // a display name alone
      {"\"Quoted <not an addr\" <q@example.com>", "q@example.com"},
      {"\"x@evil.example\" <real@example.com>", "real@example.com"},
      {"Bob <bob@[192.168.1.10]>", "bob@[192.168.1.10]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto h = ParseJustHeaders(Msg({"From: " + c.from, "Subject: s"}));
    ASSERT_TRUE(h.has_value()) << h.error().message();
    EXPECT_EQ(h->FromEmail, c.from_email);
    // From is filled exactly when an address was found, so a display name alone leaves both From
    // and FromEmail empty.
    EXPECT_EQ(h->From.empty(), c.from_email.empty());
  }
  auto to = ParseJustHeaders(
      Msg({"From: a@x.com", "To: John Doe john@example.com, b@c.de, foo..bar@example.jp"}));
  ASSERT_TRUE(to.has_value());
  EXPECT_EQ(to->ToEmails, (std::vector<std::string>{"b@c.de", "john@example.com",
                                                    "foo..bar@example.jp"}));
  auto literal = ParseJustHeaders(Msg({"From: bob@[192.168.1.10]"}));
  ASSERT_TRUE(literal.has_value());
  // The domain loses the square brackets of an address literal, whereas FromEmail in the table
  // above keeps them.
  EXPECT_EQ(literal->FromDomain, "192.168.1.10");
}

// The owner is taken over as given, with capitals and tag, unlike addresses read from the message.
// It replaces sender and recipients in Participants and the envelope recipients in EnvelopeTos.
TEST(OwnerTest, OwnerBecomesTheOnlyParticipantAndIsWritten) {
  std::string raw =
      Msg({"Message-ID: <o@x>", "From: a@x.com", "To: b@y.com", "X-Envelope-To: b@y.com"});
  ParseOptions owner{.Owner = "Owner+Box@Example.com", .SetOwnerHeader = true};
  auto meta = ParseFullMsg(raw, owner);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->Participants, (std::vector<std::string>{"Owner+Box@Example.com"}));
  EXPECT_EQ(meta->EnvelopeTos, (std::vector<std::string>{"Owner+Box@Example.com"}));
  EXPECT_EQ(meta->Headers.at("X-Korvid-Owner"),
            (std::vector<std::string>{"Owner+Box@Example.com"}));
  // The owner counts in the identity, so one message filed for different owners does not share the
  // HUID of the plain parse. Both entry points must be given the same options to agree on it.
  EXPECT_NE(meta->HUID, HeadersHUID(raw));
  EXPECT_EQ(meta->HUID, HeadersHUID(raw, owner));
  // Headers already shows the field above; the written text is checked as well because that is
  // what gets archived.
  auto written = meta->WriteMessage();
  ASSERT_TRUE(written.has_value());
  EXPECT_NE(written->find("X-Korvid-Owner: Owner+Box@Example.com"), std::string::npos);
}

// The field is given twice in different letter case, and both lines have to go, from the header
// map as well as from the written message.
TEST(OwnerTest, ForgedOwnerHeaderIsRemoved) {
  std::string raw = Msg({"Message-ID: <f@x>", "From: a@x.com", "To: b@y.com",
                         "X-Korvid-Owner: mallory@evil.com", "x-korvid-owner: again@evil.com"});
  auto meta = ParseFullMsg(raw, DeleteOwner());
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->Headers.count("X-Korvid-Owner"), 0u);
  EXPECT_EQ(meta->Participants, (std::vector<std::string>{"a@x.com", "b@y.com"}));
  auto written = meta->WriteMessage();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->find("evil.com"), std::string::npos);
  // Without the rule the header stays, but an owner only ever comes from the options.
  auto kept = ParseFullMsg(raw);
  ASSERT_TRUE(kept.has_value());
  // Headers holds a list of values per name, so a count of 1 means that the name is present, not
  // that there was one line.
  EXPECT_EQ(kept->Headers.count("X-Korvid-Owner"), 1u);
  EXPECT_EQ(kept->Participants, meta->Participants);
}

// A multipart message with the given extra MIME parts after a text body.
std::string Multipart(const std::vector<std::string>& parts,
                      const std::string& extra_headers = "") {
  // The caller's pieces are joined without separators: extra_headers must end in a line break, and
  // so must each part, or the next boundary would not start a line and would not be recognised.
  std::string out = "From: a@x.com\nTo: b@y.com\nSubject: parts\nMessage-ID: <parts@x>\n" +
                    extra_headers +
                    "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"BOUND\"\n\n"
                    "--BOUND\nContent-Type: text/plain; charset=utf-8\n\nouter text\n";
  for (const auto& p : parts) out += "--BOUND\n" + p;
  return out + "--BOUND--\n";
}

// Builds the headers and body of one part, to be passed to Multipart. The base64 text may contain
// line breaks of its own and gets a final one here.
std::string B64Part(const std::string& type, const std::string& disposition,
                    const std::string& b64) {
  return "Content-Type: " + type + "\nContent-Disposition: " + disposition +
         "\nContent-Transfer-Encoding: base64\n\n" + b64 + "\n";
}

// Five parts go in and three are stored. The part with no content is left out, and the inline text
// without a file name is not an attachment. The inline image with a file name is one.
TEST(AttachmentTest, WhichPartsAreStored) {
  std::string raw = Multipart({
      B64Part("application/pdf; name=\"a.pdf\"", "attachment; filename=\"a.pdf\"",
              "aGVsbG8gd29ybGQ="),
      B64Part("application/pdf; name=\"copy.pdf\"", "attachment; filename=\"copy.pdf\"",
              "aGVsbG8g\nd29ybGQ="),  // same content, other line breaks
      "Content-Type: application/octet-stream\nContent-Disposition: attachment; "
      "filename=\"empty.bin\"\nContent-Transfer-Encoding: base64\n\n\n",
      B64Part("image/png; name=\"logo.png\"", "inline; filename=\"logo.png\"", "iVBORw0KGgo="),
      "Content-Type: text/plain; charset=utf-8\nContent-Disposition: inline\n"
      "Content-Transfer-Encoding: quoted-printable\n\ninline =C3=A9 text\n",
  });
  auto meta = ParseFullMsg(raw);
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  // Asserted because a[0] to a[2] are read below.
  ASSERT_EQ(meta->Attachments.size(), 3u);
  EXPECT_EQ(meta->NumAttachments, 3);
  const auto& a = meta->Attachments;
  EXPECT_EQ(a[0].FileName, "a.pdf");
  EXPECT_EQ(a[0].ContentType, "application/pdf");
  EXPECT_EQ(a[0].RawBytes, "hello world");
  EXPECT_EQ(a[0].Size, 11);
  EXPECT_EQ(a[0].AUID.value(), XXHashString("hello world"));
  // The AUID is the hash of the decoded bytes, so the copy with other base64 line breaks gets the
  // same one. It is still listed as an attachment of its own; equal contents are not merged here.
  EXPECT_EQ(a[1].AUID, a[0].AUID);
  EXPECT_EQ(a[2].FileName, "logo.png");
  EXPECT_EQ(a[2].ContentType, "image/png");
  // The line break before a boundary belongs to the boundary, so the text ends without one. The
  // inline text part does not appear in it.
  EXPECT_EQ(meta->Envelope.text(), "outer text");
}

// Follows two attachments through the whole cycle: handed to the step function, replaced by
// placeholders in the written message, found again when that is read back, and filled in to give
// the received text.
TEST(AttachmentTest, WalkPutsPlaceholdersAndKeepsPartHeaders) {
  std::string raw = Multipart({
      B64Part("application/pdf; name=\"a.pdf\"", "attachment; filename=\"a.pdf\"",
              "aGVsbG8gd29ybGQ="),
      B64Part("image/png", "inline; filename=\"logo.png\"", "iVBORw0KGgo="),
  });
  auto meta = ParseFullMsg(raw);
  ASSERT_TRUE(meta.has_value());
  const AUID logo_hash = meta->Attachments[1].AUID;
  // A neighbouring AUID stands for the place where the image is stored, so the test can tell
  // whether later steps use the AUID set by the callback or the content hash.
  const AUID logo_stored(logo_hash.value() + 1);
  std::vector<std::string> seen, contents;
  // The directory and date are handed on to the callback unchanged, once per attachment in message
  // order. The callback gets the attachment by reference, so what it does to it matters
  // afterwards.
  auto totals = meta->WalkAttachment(
      "2026/02/03", 1770123909,
      [&](HUID huid, std::string_view dir, std::int64_t date,
          EmailAttachment& att) -> Result<AttachmentStep> {
        EXPECT_EQ(huid, meta->HUID);
        EXPECT_EQ(dir, "2026/02/03");
        EXPECT_EQ(date, 1770123909);
        seen.push_back(att.FileName);
        // The contents are copied before RawBytes is overwritten, as the walk leaves RawBytes
        // empty. The copies later supply the bytes for the rebuild.
        contents.push_back(att.RawBytes);
        att.RawBytes = "changed by the callback";
        // As when another content already holds the hash: stored under the next AUID.
        if (att.FileName == "logo.png") att.AUID = logo_stored;
        // Each call reports what it stored, and the walk adds the reports up: 7 + 7 gives a
        // StoredSize of 14, and 0 + 1 gives one duplicate.
        return AttachmentStep{.StoredSize = 7, .Duplicates = att.FileName == "logo.png" ? 1 : 0};
      });
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"a.pdf", "logo.png"}));
  // TotalSize counts the decoded contents as received, 11 and 8 bytes, not the text that the
  // callback put in their place.
  EXPECT_EQ(totals->TotalSize, 11 + 8);
  EXPECT_EQ(totals->StoredSize, 14);
  EXPECT_EQ(totals->Duplicates, 1);
  EXPECT_EQ(contents, (std::vector<std::string>{"hello world", std::string("\x89PNG\r\n\x1a\n", 8)}));
  EXPECT_TRUE(meta->Attachments[0].RawBytes.empty());  // the content went to the step
  EXPECT_EQ(meta->Attachments[0].AUID.value(), XXHashString("hello world"));
  EXPECT_EQ(meta->Attachments[1].AUID, logo_stored);  // and name where it was stored
  // The map for the document also carries the AUID that the callback set, so that a lookup by it
  // finds the stored content.
  EXPECT_EQ(meta->AttachmentToMap(meta->Attachments[1])["AUID"], logo_stored.String());

  auto written = meta->WriteMessage();
  ASSERT_TRUE(written.has_value());
  EXPECT_NE(written->find("Content-Disposition: attachment; filename=\"a.pdf\""),
            std::string::npos);
  // The encoded content must be gone from the archived text, while the part's own headers, checked
  // just above, stay.
  EXPECT_EQ(written->find("aGVsbG8gd29ybGQ="), std::string::npos);

  // Reading the archived form back finds a placeholder in each stored part, and putting the
  // contents back gives the message received.
  auto back = ReadEnvelope(*written);
  ASSERT_TRUE(back.has_value());
  auto parts = StorableParts(*back);
  ASSERT_EQ(parts.size(), 2u);
  // Parts read back come in the order of Attachments, which is what lets them be matched by index.
  for (size_t i = 0; i < parts.size(); ++i) {
    auto check = PartPlaceholder(parts[i]);
    ASSERT_TRUE(check.has_value());
    EXPECT_TRUE(check->IsPlaceholder);
    EXPECT_EQ(check->AUID, meta->Attachments[i].AUID);
  }
  // The callback returns views, so the strings behind them have to live until the rebuild is done;
  // contents belongs to the test and outlives the call.
  auto rebuilt = FillArchivedPlaceholders(*written, [&](AUID auid) -> Result<std::string_view> {
    return std::string_view(auid == logo_stored ? contents[1] : contents[0]);
  });
  ASSERT_TRUE(rebuilt.has_value());
  // Equality with the raw text covers the base64 layout too: the line breaks of the encoded body
  // have to come back, not only the decoded bytes.
  EXPECT_EQ(*rebuilt, raw);
}

// A file name that carries NUL, CR or LF, written raw or encoded, must not break the headers
// of the part that gets the placeholder: they are kept as received, so read back, the part is
// still a stored attachment carrying its placeholder, under the name read at archiving time.
TEST(AttachmentTest, PlaceholderPartHeadersStayWellFormedWhateverTheFileName) {
  // The first case gives its length, 31, explicitly because a plain literal would end at the NUL
  // and lose the rest of the name. The others write the same characters percent-encoded, as an
  // encoded word, or as a raw CR, once in both the disposition and the type.
  const struct {
    std::string disposition;
    std::string type;
  } cases[] = {
      {std::string("attachment; filename=\"a\0b\r.pdf\"", 31), "application/pdf"},
      {"attachment; filename*=utf-8''a%00b%0D.pdf", "application/pdf"},
      {"attachment; filename*=utf-8''a%00b%0D%0A.pdf",
       "application/pdf; name*=utf-8''a%0Db%00.pdf"},
      {"attachment; filename=\"=?utf-8?q?a=00b=0D=0A.pdf?=\"", "application/pdf"},
      {"attachment; filename=\"a\rb.pdf\"", "application/pdf; name=\"a\rb.pdf\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disposition);
    auto meta = ParseFullMsg(Multipart({B64Part(c.type, c.disposition, "aGVsbG8gd29ybGQ=")}));
    ASSERT_TRUE(meta.has_value());
    ASSERT_EQ(meta->Attachments.size(), 1u);
    // An empty step is a success that reports nothing stored. The walk has to run before
    // WriteMessage, since it is what puts the placeholder in the part.
    ASSERT_TRUE(meta->WalkAttachment("d", 0,
                                     [](HUID, std::string_view, std::int64_t, EmailAttachment&)
                                         -> Result<AttachmentStep> { return AttachmentStep{}; }));
    auto written = meta->WriteMessage();
    ASSERT_TRUE(written.has_value());
    auto back = ReadEnvelope(*written);
    ASSERT_TRUE(back.has_value());
    auto parts = StorableParts(*back);
    ASSERT_EQ(parts.size(), 1u);
    auto check = PartPlaceholder(parts[0]);
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->AUID, meta->Attachments[0].AUID);
    // The name read from the archived headers must equal the one recorded at archiving, whatever
    // the parser made of the control characters.
    EXPECT_EQ(PartFileName(parts[0]), meta->Attachments[0].FileName);
  }
}

// Archives `raw` (one attachment, stored nowhere) and reads the placeholders of the archived
// form back as a rebuild does; `stored` receives the attachment's AUID.
void ArchiveAndReadPlaceholders(const std::string& raw, AUID* stored, std::string* written,
                                std::vector<ArchivedPlaceholder>* found) {
  // The ASSERT macros need a void function, hence the results through pointers. A failure in here
  // ends only this helper; the callers notice it because found stays empty and their size check
  // fails. Only stored may be null.
  auto meta = ParseFullMsg(raw);
  ASSERT_TRUE(meta.has_value());
  ASSERT_EQ(meta->Attachments.size(), 1u);
  ASSERT_TRUE(meta->WalkAttachment(
      "d", 0, [](HUID, std::string_view, std::int64_t, EmailAttachment&) -> Result<AttachmentStep> {
        return AttachmentStep{};
      }));
  if (stored != nullptr) *stored = meta->Attachments[0].AUID;
  auto out = meta->WriteMessage();
  ASSERT_TRUE(out.has_value());
  *written = *out;
  auto back = ReadEnvelope(*written);
  ASSERT_TRUE(back.has_value());
  auto placeholders = ArchivedPlaceholders(*back);
  ASSERT_TRUE(placeholders.has_value());
  *found = *placeholders;
}

// A NUL that cuts a message header short in a multipart message must not run that header into
// the multipart's Content-Type, or the stored message would lose the structure that leads to
// its placeholders.
TEST(AttachmentTest, MultipartKeepsItsPlaceholdersAfterANulInAMessageHeader) {
  // The length 46 includes the NUL and the text after it up to the line break. MIME-Version
  // therefore sits on the same line as the cut Message-ID, directly before the Content-Type field
  // that must survive.
  const std::string raw = "From: alice@example.com\nSubject: s\n" +
                          std::string("Message-ID: <m@example.com;\0MIME-Version: 1.0\n", 46) +
                          "Content-Type: multipart/mixed; boundary=\"B\"\n\n"
                          "--B\nContent-Type: text/plain\n\nsee attached\n"
                          "--B\nContent-Type: application/pdf; name=\"a.pdf\"\n"
                          "Content-Disposition: attachment; filename=\"a.pdf\"\n"
                          "Content-Transfer-Encoding: base64\n\naGVsbG8=\n--B--\n";
  std::string written;
  std::vector<ArchivedPlaceholder> found;
  ArchiveAndReadPlaceholders(raw, nullptr, &written, &found);
  EXPECT_EQ(found.size(), 1u) << written;
}

// When the attachment is the whole message body, its part's headers follow the message's: a
// NUL that cuts a message header short must not run that header into the attachment's
// Content-Disposition, or the stored placeholder would read back as the body's text.
TEST(AttachmentTest, SinglePartAttachmentKeepsItsPlaceholderAfterANulInAHeader) {
  // The explicit length 22 keeps the NUL and the "x" behind it in the To line. Content-Disposition
  // follows at once, so a To line that swallowed its successor would take away what marks the body
  // as an attachment.
  const std::string raw = "From: alice@example.com\nSubject: s\nContent-Type: application/pdf\n" +
                          std::string("To: bob@example.com\0x\n", 22) +
                          "Content-Disposition: attachment; filename=\"a.pdf\"\n\nhello\n";
  AUID stored;
  std::string written;
  std::vector<ArchivedPlaceholder> found;
  ArchiveAndReadPlaceholders(raw, &stored, &written, &found);
  ASSERT_EQ(found.size(), 1u) << written;
  // Comparing the AUID shows that the placeholder is the one written for this attachment and not
  // merely something of that form.
  EXPECT_EQ(found[0].AUID, stored);
}

TEST(AttachmentTest, WalkStopsAtTheFirstError) {
  std::string raw = Multipart({
      B64Part("application/pdf", "attachment; filename=\"1.pdf\"", "MQ=="),
      B64Part("application/pdf", "attachment; filename=\"2.pdf\"", "Mg=="),
      B64Part("application/pdf", "attachment; filename=\"3.pdf\"", "Mw=="),
  });
  auto meta = ParseFullMsg(raw);
  ASSERT_TRUE(meta.has_value());
  int calls = 0;
  auto totals = meta->WalkAttachment(
      "d", 0,
      [&](HUID, std::string_view, std::int64_t, EmailAttachment&) -> Result<AttachmentStep> {
        // The counter rises before the comparison, so the second attachment fails and a call for
        // the third would make calls 3.
        if (++calls == 2) return Fail("disk full");
        return AttachmentStep{};
      });
  ASSERT_FALSE(totals.has_value());
  // The callback's error comes through word for word, with nothing put in front of it.
  EXPECT_EQ(totals.error().message(), "disk full");
  EXPECT_EQ(calls, 2);
  // The message can still be written after a failed walk. Attachments already handled have their
  // placeholder, and the failed one and those after it keep their content, so no bytes are lost
  // from a part that was not stored.
  auto written = meta->WriteMessage();
  ASSERT_TRUE(written.has_value());
  auto back = ReadEnvelope(*written);
  ASSERT_TRUE(back.has_value());
  auto parts = StorableParts(*back);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(PartPlaceholder(parts[0]).value().IsPlaceholder);
  EXPECT_EQ(PartContent(parts[1]), "2");
  EXPECT_EQ(PartContent(parts[2]), "3");
}

// An attached message is read through: its text follows the outer text after a blank line and its
// attachments join the outer list. The headers, here Subject, stay those of the outer message.
TEST(AttachmentTest, EmbeddedMessageContributesTextAndAttachments) {
  std::string inner =
      "From: c@z.com\nSubject: inner\nMessage-ID: <inner@z>\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"IN\"\n\n--IN\nContent-Type: text/plain\n\n"
      "inner text\n--IN\n" +
      B64Part("application/zip", "attachment; filename=\"in.zip\"", "emlw") + "--IN--\n";
  std::string raw = Multipart({"Content-Type: message/rfc822\n\n" + inner,
                               "Content-Type: message/rfc822\n\n"});  // an empty one is skipped
  auto meta = ParseFullMsg(raw);
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->Subject, "parts");
  EXPECT_EQ(meta->Envelope.text(), "outer text\n\ninner text");
  ASSERT_EQ(meta->Attachments.size(), 1u);
  EXPECT_EQ(meta->Attachments[0].FileName, "in.zip");
  EXPECT_EQ(meta->Attachments[0].RawBytes, "zip");
}

// X-MS-Journal-Report marks the outer message as a wrapper, even with an empty value. The full
// parse then works on the carried message alone: its HUID, subject, participants, text and
// attachments, and WriteMessage leaves the report out.
TEST(AttachmentTest, JournalReportIsArchivedAsTheInnerMessage) {
  std::string inner =
      "From: sender@corp.com\nTo: rcpt@corp.com\nSubject: the real one\n"
      "Message-ID: <journaled@corp>\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"IN\"\n\n--IN\nContent-Type: text/plain\n\n"
      "real text\n--IN\n" +
      B64Part("application/pdf", "attachment; filename=\"q.pdf\"", "cGRm") + "--IN--\n";
  std::string report =
      "From: journal@corp.com\nTo: archive@corp.com\nSubject: journal report\n"
      "Message-ID: <report@corp>\nX-MS-Journal-Report:\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"J\"\n\n--J\nContent-Type: text/plain\n\n"
      "Sender: sender@corp.com\n--J\nContent-Type: message/rfc822\n"
      "Content-Disposition: attachment\n\n" +
      inner + "--J--\n";
  auto meta = ParseFullMsg(report);
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->HUID, HeadersHUID(inner));
  EXPECT_NE(meta->HUID, HeadersHUID(report));  // the header-only parse does not unwrap
  EXPECT_EQ(meta->Subject, "the real one");
  EXPECT_EQ(meta->Participants, (std::vector<std::string>{"rcpt@corp.com", "sender@corp.com"}));
  ASSERT_EQ(meta->Attachments.size(), 1u);
  EXPECT_EQ(meta->Attachments[0].FileName, "q.pdf");
  EXPECT_EQ(meta->Envelope.text(), "real text");
  auto written = meta->WriteMessage();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->find("journal report"), std::string::npos);
  // Takes the header names alone. Letter case is ignored, but the whole name must match, so a
  // longer name with the same beginning does not count.
  EXPECT_TRUE(isExchangeJournalReport({"Subject", "x-ms-journal-report"}));
  EXPECT_FALSE(isExchangeJournalReport({"X-MS-Journal-Report-Id"}));
}

// Checks that a large attachment comes through complete, by size and by hash over 20,971,520
// bytes.
TEST(AttachmentTest, TwentyMegabyteAttachment) {
  std::string content(20 * 1024 * 1024, '\0');
  // Varying bytes make the hash sensitive to lost or misplaced blocks, which a buffer of equal
  // bytes would show only through its length.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(content.data()), content.size());
  std::string encoded;
  std::string_view all(b64);
  // GLib returns the base64 as one line, so it is cut into the usual lines of 76 characters;
  // substr shortens the last one by itself.
  for (size_t i = 0; i < all.size(); i += 76) encoded.append(all.substr(i, 76)) += '\n';
  // The buffer belongs to GLib and must be released with g_free, and only after the loop, as the
  // view points into it.
  g_free(b64);
  auto meta = ParseFullMsg(Multipart(
      {B64Part("application/octet-stream", "attachment; filename=\"big.bin\"", encoded)}));
  ASSERT_TRUE(meta.has_value());
  ASSERT_EQ(meta->Attachments.size(), 1u);
  EXPECT_EQ(meta->Attachments[0].Size, static_cast<std::int64_t>(content.size()));
  EXPECT_EQ(meta->Attachments[0].AUID.value(), XXHashString(content));
}

// There are three outcomes: a valid placeholder, ordinary content, and text that begins like a
// placeholder but is malformed. The last is an error, so that a damaged reference is not passed on
// as the attachment's content.
TEST(PlaceholderTest, Extract) {
  struct Case {
    std::string body;
    bool ok, is_placeholder;
    std::uint64_t auid;
    std::string recipe = "";  // as written back, empty for the form without one
  };
  // The marker must stand at the very first byte; a leading space makes it ordinary content. One
  // final line break is allowed, further text is not. In the recipe a b64 width needs a line-end
  // word and may not be 0 or start with 0, raw takes no line-end word, and words are separated by
  // exactly one space. Digits alone are not enough for the AUID, as 100000 is refused.
  const Case cases[] = {
      {"X-Korvid-AUID:123456789", true, true, 123456789},
      {"X-Korvid-AUID:123456789\r\n", true, true, 123456789},
      {"X-Korvid-AUID:123456789 b64=72 crlf\r\n", true, true, 123456789, "b64=72 crlf"},
      {"X-Korvid-AUID:123456789 b64=76 lf noeol\n", true, true, 123456789, "b64=76 lf noeol"},
      {"X-Korvid-AUID:123456789 raw", true, true, 123456789, "raw"},
      {"X-Korvid-AUID:123456789 enc crlf", true, true, 123456789, "enc crlf"},
      {"plain attachment bytes", true, false, 0},
      {" X-Korvid-AUID:123456789", true, false, 0},
      {"X-Korvid-AUID:100000", false, true, 0},
      {"X-Korvid-AUID:12ab", false, true, 0},
      {"X-Korvid-AUID:", false, true, 0},
      {"X-Korvid-AUID: see the docs", false, true, 0},
      {"X-Korvid-AUID:123456789 b64=0 lf", false, true, 0},
      {"X-Korvid-AUID:123456789 b64=072 lf", false, true, 0},
      {"X-Korvid-AUID:123456789 b64=72", false, true, 0},
      {"X-Korvid-AUID:123456789 raw lf", false, true, 0},
      {"X-Korvid-AUID:123456789 b64=72  crlf", false, true, 0},
      {"X-Korvid-AUID:123456789 b64=72 crlf\r\nmore text", false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = ExtractAUIDFromPlaceholder(c.body);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "INVALID_AUID_IN_ATTACHMENT_PLACEHOLDER");
      // For a refused text there is no result to look at, so the is_placeholder and auid columns
      // of those rows are not checked.
      continue;
    }
    EXPECT_EQ(r->IsPlaceholder, c.is_placeholder);
    EXPECT_EQ(r->AUID.value(), c.auid);
    // The recipe is optional and is compared in its written form, which also checks that reading
    // and writing it are inverse.
    EXPECT_EQ(r->Recipe ? r->Recipe->String() : "", c.recipe);
  }
}

TEST(FTSDocTest, BuildsTheDocument) {
  std::string raw = Multipart({B64Part("application/vnd.ms-excel; name=\"t.xls\"",
                                       "attachment; filename=\"t.xls\"", "eGxz")},
                              "In-Reply-To: <p1@x>\n <p2@x>\nReferences: <p0@x>\n"
                              "Date: Tue, 3 Feb 2026 14:05:09 +0100\nX-Spam-Score: 1.5\n");
  auto meta = ParseFullMsg(raw);
  ASSERT_TRUE(meta.has_value());
  // Size and IsInbound are set by the caller after the parse, and the document takes them over
  // into Metadata.
  meta->Size = static_cast<std::int64_t>(raw.size());
  meta->IsInbound = true;
  Doc doc = meta->FullMsgToFTSDoc(std::chrono::sys_seconds(std::chrono::seconds(1800000000)));
  EXPECT_EQ(doc["ID"], meta->HUID.String());
  EXPECT_EQ(doc["Body"], "outer text");
  EXPECT_EQ(doc["Headers"]["From"], "a@x.com");  // address headers are one text
  // The fold in In-Reply-To becomes one space, and the value is a list with one text per header
  // line, unlike the single text for From.
  EXPECT_EQ(doc["Headers"]["In-Reply-To"], Doc({"<p1@x> <p2@x>"}));
  // Keys use a uniform spelling of the header name: the message says Message-ID, the document
  // Message-Id.
  EXPECT_EQ(doc["Headers"]["Message-Id"], Doc({"<parts@x>"}));
  const Doc& m = doc["Metadata"];
  // Pins the number of metadata keys for a message that has attachments and threading, so adding
  // or dropping a key must be matched here.
  EXPECT_EQ(m.size(), 17u);
  EXPECT_EQ(m["CreatedAt"], 1800000000);
  // 14:05:09 at +0100 is 13:05:09 UTC, given in seconds since 1970.
  EXPECT_EQ(m["DateEpoch"], 1770123909);
  EXPECT_EQ(m["HUID"], meta->HUID.String());
  EXPECT_EQ(m["Recipients"], Doc({"b@y.com"}));
  EXPECT_EQ(m["RecipientDomains"], Doc({"y.com"}));
  EXPECT_EQ(m["HasAttachment"], true);
  EXPECT_EQ(m["HasThread"], true);
  EXPECT_EQ(m["IsInbound"], true);
  EXPECT_EQ(m["Size"], raw.size());
  EXPECT_EQ(m["MessageIDHash"], std::to_string(XXHashString("<parts@x>")));
  // In-Reply-To is hashed as one text holding both identifiers, whereas References below yields a
  // hash for each identifier. The hashes are stored as decimal text.
  EXPECT_EQ(m["InReplyToMessageIDHash"], std::to_string(XXHashString("<p1@x> <p2@x>")));
  EXPECT_EQ(m["ReferenceMessageIDHashes"], Doc({std::to_string(XXHashString("<p0@x>"))}));
  EXPECT_EQ(m["AttachmentNames"], Doc({"t.xls"}));
  ASSERT_EQ(doc["Attachments"].size(), 1u);
  EXPECT_EQ(doc["Attachments"][0], (Doc{{"AUID", std::to_string(XXHashString("xls"))},
                                        {"Name", "t.xls"},
                                        {"MainContentType", "application"},
                                        {"SubContentType", "vnd.ms-excel"},
                                        {"Size", 3}}));

  // Without Date, attachments or threading.
  ParseOptions arrived;
  // With no Date in the message the arrival time becomes DateEpoch.
  arrived.ArrivalTime = std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000));
  auto bare =
      ParseFullMsg(Msg({"Message-ID: <bare@x>", "From: a@x.com"}, "<b>not html</b>\n"), arrived);
  ASSERT_TRUE(bare.has_value());
  Doc b = bare->FullMsgToFTSDoc();
  EXPECT_EQ(b["Metadata"]["DateEpoch"], 1'700'000'000);
  // Without a Content-Type the body is plain text, so the tags are kept as they stand. The final
  // line break stays as well, since no boundary follows it.
  EXPECT_EQ(b["Body"], "<b>not html</b>\n");
  // Keys without a value are left out rather than written as empty, so readers of the document
  // have to test for their presence.
  EXPECT_FALSE(b.contains("Attachments"));
  EXPECT_FALSE(b["Metadata"].contains("AttachmentNames"));
  EXPECT_FALSE(b["Metadata"].contains("InReplyToMessageIDHash"));
  EXPECT_FALSE(b["Metadata"].contains("ReferenceMessageIDHashes"));
}

// Threads join through any ancestor named in References, so every identifier of a line
// gets its own hash (once), whatever the folding.
TEST(FTSDocTest, EveryReferencedIdentifierIsHashedOnItsOwn) {
  // Covers three separations at once: a fold with a tab, two identifiers with nothing between
  // them, and a second header line. <b@x> occurs in both lines but is hashed once, and the word
  // without angle brackets beside it is ignored.
  auto msg = ParseFullMsg(Msg({"Message-ID: <c@x>", "From: a@x.com",
                               "References: <a@x>\n\t<b@x><c0@x>", "References: <b@x> junk"}));
  ASSERT_TRUE(msg.has_value());
  Doc m = msg->FullMsgToFTSDoc()["Metadata"];
  auto h = [](const char* id) { return std::to_string(XXHashString(id)); };
  EXPECT_EQ(m["ReferenceMessageIDHashes"], Doc({h("<a@x>"), h("<b@x>"), h("<c0@x>")}));
  // The identity of the message still sees the first line as it stands.
  EXPECT_EQ(msg->ReferenceMessageIDs.size(), 2u);

  // When a line has no identifier in angle brackets, its whole text is hashed instead, so such a
  // reference is not lost.
  auto bare = ParseFullMsg(Msg({"Message-ID: <d@x>", "References: plain-id"}));
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->FullMsgToFTSDoc()["Metadata"]["ReferenceMessageIDHashes"], Doc({h("plain-id")}));
}

// Of the two alternatives the HTML one becomes the Body, reduced to its visible text: title, style
// and script are gone. FC and DF are "ü" and "ß" in ISO 8859-1 and arrive as UTF-8. The To address
// gives way to the envelope recipient in Recipients and RecipientDomains.
TEST(FTSDocTest, HTMLBodyWinsAndEnvelopeRecipientsAreTheRecipients) {
  std::string raw =
      "From: a@x.com\nTo: b@y.com\nX-Envelope-To: e@z.com\nMessage-ID: <h@x>\n"
      "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=\"ALT\"\n\n"
      "--ALT\nContent-Type: text/plain\n\nplain version\n--ALT\n"
      "Content-Type: text/html; charset=iso-8859-1\nContent-Transfer-Encoding: "
      "quoted-printable\n\n<html><head><title>T</title><style>p{}</style></head>"
      "<body><p>Gr=FC=DFe</p><script>x()</script></body></html>\n--ALT--\n";
  auto meta = ParseFullMsg(raw);
  ASSERT_TRUE(meta.has_value());
  Doc doc = meta->FullMsgToFTSDoc();
  EXPECT_EQ(doc["Body"], "Grüße");
  EXPECT_EQ(doc["Metadata"]["Recipients"], Doc({"e@z.com"}));
  EXPECT_EQ(doc["Metadata"]["RecipientDomains"], Doc({"z.com"}));
  EXPECT_EQ(meta->NumAttachments, 0);
}

// Binary mode keeps line ends as they are in the file, which the byte-for-byte comparison depends
// on. A file that cannot be opened gives an empty string, not an error. The directory comes from a
// macro set by the build.
std::string ReadFixture(const std::string& name) {
  std::ifstream in(std::string(KORVID_PARSER_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whatever has a readable header block is archived, its findings recorded: one case for every
// kind of finding the MIME reader and the later steps report, and for the faults real senders
// make. Only a message without a header block is refused.
TEST(MalformedTest, EveryFixtureHasADefinedResult) {
  struct Case {
    std::string file;
    std::string error;    // expected error prefix; empty when it is archived
    std::string finding = {};  // a finding expected among the envelope's errors; empty for none
    std::string from = {};     // the sender's address as read
    std::string word = {};     // a word of the body that the document holds
  };
  // Rows may stop early, since the later fields default to empty and an empty field means that
  // nothing is checked. The finding only has to be among those reported; others may be there too.
  const Case cases[] = {
      {"no_headers.eml", "failed in reading full message: message has no header block"},
      {"empty.eml", "failed in reading full message: empty message"},
      {"truncated_multipart.eml", "", "truncated message"},
      {"missing_boundary.eml", "", "multipart without boundary"},
      {"broken_encoded_words.eml", ""},
      {"eight_bit_headers.eml", "", "unencoded 8-bit header"},
      {"corrupt_base64.eml", "", "malformed base64 content"},
      {"deeply_nested.eml", "", "nesting too deep"},
      {"from_unclosed_angle.eml", ""},
      {"from_name_only.eml", ""},
      {"invalid_header_line.eml", "", "invalid header name"},
      {"fuzz_8bit_header_name.eml", "", "unencoded 8-bit header"},  // a fuzzer finding
      {"header_name_space.eml", "", "invalid header name", "alice@example.com", "quokka"},
      {"header_no_colon.eml", "", "invalid header name", "alice@example.com", "wombat"},
      {"conflicting_charset.eml", "", "conflicting parameter", "alice@example.com", "numbat"},
      {"two_boundaries.eml", "", "conflicting parameter", "alice@example.com", "bilby"},
      {"empty_part.eml", "", "part without headers or content", "alice@example.com", "potoroo"},
      {"embedded_no_headers.eml", "", "embedded message not readable", "alice@example.com",
       "bandicoot"},
      {"embedded_from_line.eml", "", "invalid header name", "alice@example.com", "dunnart"},
      {"nul_header_name.eml", "", "", "alice@example.com", "echidna"},
      {"blank_first_line.eml", "", "", "alice@example.com", "platypus"},
      {"from_no_brackets.eml", "", "", "alice@example.com", "quoll"},
      {"carrier_local_parts.eml", "", "", "foo..bar@example.com", "cuscus"},
      {"journal_unclosed_from.eml", "", "", "bob@example.com", "pademelon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string raw = ReadFixture(c.file);
    auto meta = ParseFullMsg(raw);
    // Both entry points read each fixture, so that they accept and refuse the same messages.
    auto headers = ParseJustHeaders(raw);
    if (!c.error.empty()) {
      ASSERT_FALSE(meta.has_value());
      // Only the beginning is compared, which leaves room for details after it, while the two
      // parses must give equal errors.
      EXPECT_TRUE(meta.error().message().starts_with(c.error)) << meta.error().message();
      ASSERT_FALSE(headers.has_value());
      EXPECT_EQ(headers.error(), meta.error());
      continue;
    }
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    ASSERT_TRUE(headers.has_value()) << headers.error().message();
    // A journal report is archived as the message it carries (intake sees the report).
    const bool journal = c.file == "journal_unclosed_from.eml";
    if (!journal) {
      // The journal fixture is left out because the header-only parse identifies the report and
      // the full parse the message inside it.
      EXPECT_EQ(headers->HUID, meta->HUID);
    }
    EXPECT_TRUE(meta->HUID.IsValid());
    std::vector<std::string> findings;
    for (const auto& e : meta->Envelope.errors()) findings.push_back(e.Name);
    if (!c.finding.empty()) {
      EXPECT_NE(std::find(findings.begin(), findings.end(), c.finding), findings.end())
          << c.finding << " among " << testing::PrintToString(findings);
    }
    if (!c.from.empty()) {
      EXPECT_EQ(meta->FromEmail, c.from);
    }
    // The document must be buildable for every archived fixture. The strict dump at the end throws
    // on a string that is not valid UTF-8, so 8-bit input has to be converted before it gets here.
    Doc doc = meta->FullMsgToFTSDoc();
    if (!c.word.empty()) {
      EXPECT_NE(doc["Body"].get<std::string>().find(c.word), std::string::npos);
    }
    // The warnings key is there exactly when the envelope reports a finding, so a clean message's
    // document does not contain it.
    EXPECT_EQ(doc.contains("parse_warnings"), !findings.empty());
    auto written = meta->WriteMessage();
    ASSERT_TRUE(written.has_value());
    // Messages with attachments and the unwrapped journal report are not held to equality with the
    // input.
    if (meta->Attachments.empty() && !journal) {
      EXPECT_EQ(*written, raw);  // kept byte for byte
    }
    (void)doc.dump(-1, ' ', false, Doc::error_handler_t::strict);
  }
}

TEST(MalformedTest, DecodedValuesOfBrokenMessages) {
  // Header bytes outside ASCII without an encoding are still turned into readable text, and the
  // sender's address is found among them.
  auto eight = ParseFullMsg(ReadFixture("eight_bit_headers.eml"));
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ(eight->Subject, "Grüße aus Köln");
  EXPECT_EQ(eight->FromEmail, "juergen@example.de");
  EXPECT_EQ(eight->Envelope.text(), "Schöne Grüße\n");

  auto corrupt = ParseFullMsg(ReadFixture("corrupt_base64.eml"));
  ASSERT_TRUE(corrupt.has_value());
  ASSERT_EQ(corrupt->Attachments.size(), 1u);
  // Damaged base64 does not cost the attachment: what decodes at the beginning is kept, so only
  // the start of the content is checked.
  EXPECT_TRUE(corrupt->Attachments[0].RawBytes.starts_with("hello world"));

  // The part that was cut off is still listed as an attachment, with the content that did arrive.
  auto truncated = ParseFullMsg(ReadFixture("truncated_multipart.eml"));
  ASSERT_TRUE(truncated.has_value());
  ASSERT_EQ(truncated->Attachments.size(), 1u);
  EXPECT_TRUE(truncated->Attachments[0].RawBytes.starts_with("%PDF-1.4"));

  auto unbounded = ParseFullMsg(ReadFixture("missing_boundary.eml"));
  ASSERT_TRUE(unbounded.has_value());
  EXPECT_EQ(unbounded->Subject, "no boundary");
}

// Intake reads the header block alone, in one pass, so neither the body's structure nor many
// distinct header names cost more than their bytes; a limit on header fields refuses clearly.
TEST(LimitsTest, HeaderFieldsAndTheBodyAtIntake) {
  std::string fields;
  // Together with the three fields of head and the Content-Type this makes 10,004 header fields,
  // each with its own name.
  for (int i = 0; i < 10'000; ++i) fields += fmt::format("X-Field-{:05}: value {}\r\n", i, i);
  std::string parts;
  // 200,000 empty parts make a body that would be costly to take apart but that the header-only
  // parse does not need.
  for (int i = 0; i < 200'000; ++i) parts += "--x\r\n\r\n";
  const std::string head = "From: a@x.com\r\nTo: b@y.com\r\nMessage-ID: <many@x>\r\n";
  const std::string raw = head + fields +
                          "Content-Type: multipart/mixed; boundary=x\r\n\r\n" + parts + "--x--\r\n";
  ParseOptions options;
  // The limit is inclusive: 10,004 fields pass with a limit of 10,004 and are refused with 10,003.
  options.MaxHeaderFields = 10'004;
  auto h = ParseJustHeaders(raw, options);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->MessageID, "<many@x>");

  options.MaxHeaderFields = 10'003;
  auto refused = ParseJustHeaders(raw, options);
  ASSERT_FALSE(refused.has_value());
  // Compared by kind of error and not by text, so that a caller can tell this refusal from others.
  EXPECT_TRUE(refused.error().Is(kTooManyHeaderFields));

  // The full parse, kept whole past the part limit, gives the same identity and every field.
  ParseOptions full;
  // Well below the 200,000 parts, so the body is kept whole, but the header fields must all be
  // read nevertheless.
  full.MaxMimeParts = 10'000;
  auto meta = ParseFullMsg(raw, full);
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->HUID, h->HUID);
  EXPECT_EQ(meta->Headers.size(), 10'000u + 3);  // the Content-* fields belong to the body
  EXPECT_EQ(meta->Headers.at("X-Field-09999"), std::vector<std::string>{"value 9999"});
}

// Past the part or nesting limit a message is kept whole: no attachment is taken out, the body
// is written back exactly as read (also when the owner rule changes a header), and a finding
// says why.
TEST(LimitsTest, MessagePastAStructureLimitIsKeptWhole) {
  // Each part says it is a placeholder: were the message read as a split one, a rebuild would
  // put someone else's attachment there.
  std::vector<std::string> many(30, B64Part("application/pdf", "attachment; filename=a.pdf",
                                            "WC1Lb3J2aWQtQVVJRDo0Mg=="));
  // The 30 parts and the text body make 31, above the limit of 20 set below. Both X-Korvid fields
  // are in the received message and must not be taken for the parser's own.
  const std::string raw =
      Multipart(many, "X-Korvid-Owner: forged@x.com\nX-Korvid-Kept-Whole: forged\n");
  std::string nested = "From: a@x.com\nMessage-ID: <deep@x>\nContent-Type: multipart/mixed; "
                       "boundary=b0\n\n";
  // Opens b0 to b7 inside one another, eight multiparts in all, with the attachment in the
  // innermost. The limit of 5 is passed on the way there.
  for (int i = 1; i < 8; ++i) {
    nested += fmt::format("--b{}\nContent-Type: multipart/mixed; boundary=b{}\n\n", i - 1, i);
  }
  nested += "--b7\n" + B64Part("application/pdf", "attachment", "JVBERi0xLjQK");

  struct Case {
    std::string name;
    std::string raw;
    ParseOptions options;
    std::string finding;
  };
  // One case deletes the owner field and the other sets it, so both ways of changing the header
  // are tried with a body that must stay untouched.
  ParseOptions parts_limit = DeleteOwner();
  parts_limit.MaxMimeParts = 20;
  ParseOptions depth_limit;
  depth_limit.Owner = "owner@x.com";
  depth_limit.SetOwnerHeader = true;
  depth_limit.MaxMimeDepth = 5;
  const Case cases[] = {
      {"parts", raw, parts_limit, "too many MIME parts, kept whole: more than 20"},
      {"depth", nested, depth_limit, "MIME parts nested too deeply, kept whole: more than 5 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto meta = ParseFullMsg(c.raw, c.options);
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    EXPECT_TRUE(meta->Attachments.empty());
    ASSERT_FALSE(meta->Envelope.errors().empty());
    // The structure finding must come first among the errors, with the limit in its text; the same
    // text is expected in the header field further down.
    EXPECT_EQ(meta->Envelope.errors().front().String(), c.finding);
    auto written = meta->WriteMessage();
    ASSERT_TRUE(written.has_value());
    // The body starts after the first empty line of the LF-only input, hence the search for two
    // line breaks and the step of 2.
    const std::size_t body = c.raw.find("\n\n") + 2;
    EXPECT_TRUE(written->ends_with(c.raw.substr(body)));
    auto back = ParseJustHeaders(*written);
    ASSERT_TRUE(back.has_value());
    auto again = ReadEnvelope(*written);
    ASSERT_TRUE(again.has_value());
    // With SetOwnerHeader the written message has exactly the given owner, and with deletion no
    // owner field at all.
    EXPECT_EQ(again->HeaderValues(kOwnerHeader),
              c.options.SetOwnerHeader ? std::vector<std::string>{"owner@x.com"}
                                       : std::vector<std::string>{});
    // Finding the same position from the front and from the back shows that Content-Type stands in
    // the header block once: without it the multipart could not be read, and a second one would
    // conflict.
    const std::string head = written->substr(0, *HeaderBlockLength(*written));
    EXPECT_NE(head.find("Content-Type: multipart/mixed"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Type:"), head.rfind("Content-Type:")) << head;
    // The field holds only the parser's own finding, so the value "forged" that came with the
    // first message has been replaced.
    EXPECT_EQ(again->HeaderValues(kKeptWholeHeader), std::vector<std::string>{c.finding});
    EXPECT_TRUE(IsKeptWhole(*written));
    // The placeholder-like parts are not reported, because a message marked as kept whole has no
    // attachments stored apart.
    auto found = ArchivedPlaceholders(*again);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->empty());
    // The callback fails if it is ever asked, so a successful result shows that it was not. The
    // rebuild then gives back the written text unchanged.
    auto rebuilt = FillArchivedPlaceholders(*written, [](AUID) -> Result<std::string_view> {
      return Fail("no attachment may be asked for");
    });
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
    EXPECT_EQ(*rebuilt, *written);
    // Within the limits the same message is read part by part, and the forged field is gone.
    auto within = ParseFullMsg(c.raw, DeleteOwner());
    ASSERT_TRUE(within.has_value());
    // The default limits let both messages through, the 31 parts as well as the eight nested
    // multiparts, so here the attachments are taken out as usual.
    EXPECT_FALSE(within->Attachments.empty());
    auto plain = within->WriteMessage();
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(IsKeptWhole(*plain));
  }
}

// The delete rule is switched on but finds nothing to remove, so the message must come out
// unaltered, CRLF line ends included.
TEST(WriteTest, UnchangedMessageIsKeptByteForByte) {
  std::string raw = "From: a@x.com\r\nSubject: crlf\r\nMessage-ID: <c@x>\r\n\r\nline\r\n";
  auto meta = ParseFullMsg(raw, DeleteOwner());
  ASSERT_TRUE(meta.has_value());
  auto written = meta->WriteMessage();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, raw);
}

}  // namespace
}  // namespace korvid::parser
