// Archiving keeps the received bytes and splices placeholders into them; rebuild splices the
// attachments back, so that the rebuilt message is the message received.
#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "internal/parser/parser.h"

namespace korvid::parser {
namespace {

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run and a
// failure can be repeated. Each byte may take any value, NUL, CR and LF included.
std::string Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// `data` in base64, in lines of `width` characters ending with `eol`.
std::string Base64(std::string_view data, std::size_t width, std::string_view eol) {
  // GLib returns one unbroken, NUL-terminated string that the caller has to release with g_free;
  // the copy into `all` is made first.
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
  std::string all(b64), out;
  g_free(b64);
  // The last line may be shorter and gets `eol` too, so data that is not empty ends with a line
  // break. 200 bytes give 268 characters: at width 76, three full lines and one of 40.
  for (std::size_t i = 0; i < all.size(); i += width) {
    out += all.substr(i, width);
    out += eol;
  }
  return out;
}

// A multipart message, lines ending with `eol` ("\n" written in the pieces becomes `eol`).
std::string Message(std::string_view eol, const std::vector<std::string>& parts,
                    std::string_view extra_headers = "") {
  std::string out = std::string(extra_headers) +
                    "From: alice@example.com\nTo: bob@example.org\nSubject: splice\n"
                    "Message-ID: <splice@example.com>\nMIME-Version: 1.0\n"
                    "Content-Type: multipart/mixed; boundary=\"S\"\n\n"
                    "--S\nContent-Type: text/plain\n\nsee the files\n";
  // Each part has to end with "\n" itself, or the next delimiter would not start on a line of its
  // own.
  for (const auto& p : parts) out += "--S\n" + p;
  out += "--S--\n";
  std::string lines;
  // Only "\n" is translated; a CR already in a piece stays. That is how an LF message can be given
  // base64 lines that end with CR LF.
  for (char c : out) {
    if (c == '\n') {
      lines += eol;
    } else {
      lines += c;
    }
  }
  return lines;
}

// The "\n" added after `body` belongs to the delimiter that follows, by the MIME rules. A body
// with its own final line break therefore keeps it as content, and the message shows an empty line
// before "--S".
std::string Attachment(std::string_view name, std::string_view encoding, std::string_view body) {
  return "Content-Type: application/octet-stream; name=\"" + std::string(name) +
         "\"\nContent-Disposition: attachment; filename=\"" + std::string(name) +
         "\"\nContent-Transfer-Encoding: " + std::string(encoding) + "\n\n" + std::string(body) +
         "\n";
}

struct Archived {
  std::string stored;                        // the message as archiving keeps it
  std::map<AUID, std::string> attachments;   // what it stored
  std::vector<bool> replaced;                // per attachment: its part holds the placeholder
};

// Parses `raw`, collects the bytes of its attachments by AUID as a store would, then has the
// message written with its placeholders. The two results together are all that Rebuild gets to
// work with.
Archived Archive(std::string_view raw, const ParseOptions& options = {}) {
  Archived out;
  auto meta = ParseFullMsg(raw, options);
  EXPECT_TRUE(meta.has_value()) << meta.error().message();
  // EXPECT_TRUE records the failure but goes on, and `meta` must not be dereferenced without a
  // value. The empty result then fails the checks of the calling test.
  if (!meta) return out;
  auto walked = meta->WalkAttachment(
      "d", 0, [&](HUID, std::string_view, std::int64_t, EmailAttachment& a) {
        // The map holds its own copy of the bytes, so they outlive `meta`, which ends with this
        // function.
        out.attachments.emplace(a.AUID, a.RawBytes);
        return Result<AttachmentStep>(AttachmentStep{});
      });
  EXPECT_TRUE(walked.has_value());
  for (const auto& a : meta->Attachments) out.replaced.push_back(a.Placeholder);
  out.stored = meta->WriteMessage().value();
  return out;
}

// The lookup hands out views into `archived.attachments`, which stays alive and unchanged during
// the call. An AUID that Archive did not collect is answered with an error, so a wrong number in a
// placeholder fails the rebuild instead of passing unnoticed.
Result<std::string> Rebuild(const Archived& archived) {
  return FillArchivedPlaceholders(archived.stored, [&](AUID auid) -> Result<std::string_view> {
    auto it = archived.attachments.find(auid);
    if (it == archived.attachments.end()) return Fail("not stored");
    return std::string_view(it->second);
  });
}

TEST(SpliceTest, RebuiltMessageIsTheMessageReceived) {
  // The three sizes cover the three base64 endings: 3000 bytes need no padding, 1000 leave one
  // byte over and end with "==", 500 leave two and end with "=". At the widths used below, each
  // also ends in a short line.
  const std::string a = Random(3000, 1), b = Random(1000, 2), c = Random(500, 3);
  const std::string eight_bit = "price;\xe2\x82\xac 100\nline two\n";
  // The attachment sits two levels down, in a multipart with its own boundary "I" inside the
  // message/rfc822 part, so placeholders have to be found and filled inside embedded messages too.
  const std::string embedded =
      "Content-Type: message/rfc822\n\nFrom: carol@example.net\nSubject: inner\n"
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"I\"\n\n"
      "--I\nContent-Type: text/plain\n\ninner text\n--I\n" +
      Attachment("inner.bin", "base64", Base64(b, 76, "\n")) + "--I--\n";
  struct Case {
    const char* name;
    std::string raw;
    std::size_t placeholders;
  };
  std::vector<Case> cases;
  for (std::string_view eol : {"\r\n", "\n"}) {
    const std::string e(eol == "\n" ? "LF" : "CRLF");
    cases.push_back({"base64 at 72, 76 and 64",
                     Message(eol, {Attachment("a72.bin", "base64", Base64(a, 72, "\n")),
                                   Attachment("a76.bin", "base64", Base64(b, 76, "\n")),
                                   Attachment("a64.bin", "base64", Base64(c, 64, "\n"))}),
                     3});
    cases.push_back({"8bit attachment", Message(eol, {Attachment("t.csv", "8bit", eight_bit)}),
                     1});
    cases.push_back({"attachment inside an embedded message", Message(eol, {embedded}), 1});
  }
  // The sender's program wrote CR LF inside the base64 of an LF message.
  cases.push_back({"base64 line endings other than the message's",
                   Message("\n", {Attachment("x.bin", "base64", Base64(a, 76, "\r\n"))}), 1});
  // Blank lines before the first header, and the attachment as the whole body.
  cases.push_back({"single part after blank lines",
                   "\r\n\r\nFrom: alice@example.com\r\nSubject: one\r\n"
                   "Content-Type: application/pdf\r\nContent-Disposition: attachment\r\n"
                   "Content-Transfer-Encoding: base64\r\n\r\n" +
                       Base64(a, 60, "\r\n"),
                   1});
  // 150 bytes make 200 base64 characters, in lines of 76, 76 and 48. With three line breaks that
  // is 203 characters, so keeping 202 cuts just the last "\n" and the message ends in the middle
  // of a line.
  cases.push_back({"single part without a final line break",
                   "From: alice@example.com\nContent-Type: application/pdf\n"
                   "Content-Disposition: attachment\nContent-Transfer-Encoding: base64\n\n" +
                       Base64(c.substr(0, 150), 76, "\n").substr(0, 202),
                   1});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Archived archived = Archive(tc.raw);
    auto kept = ReadEnvelope(archived.stored);
    ASSERT_TRUE(kept.has_value());
    auto found = ArchivedPlaceholders(*kept);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    // The count matters because a message kept without any replacement would also rebuild to
    // itself. Without it, the comparison at the end could pass with no splice done.
    EXPECT_EQ(found->size(), tc.placeholders) << archived.stored;
    for (const auto& p : *found) EXPECT_TRUE(p.Recipe.has_value());
    auto rebuilt = Rebuild(archived);
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
    EXPECT_EQ(*rebuilt, tc.raw);
  }
}

// Pins the exact text of a placeholder as stored: the AUID, then the recipe, here lines of 72
// characters ended by CR LF. The part still says base64 although its body is now plain text,
// because the headers are not touched.
TEST(SpliceTest, PlaceholderLineKeepsThePartsLineEndingAndItsHeaders) {
  const std::string raw = Message("\r\n", {Attachment("a.bin", "base64",
                                                      Base64(Random(300, 4), 72, "\n"))});
  const Archived archived = Archive(raw);
  const AUID auid = archived.attachments.begin()->first;
  const std::string expected_part =
      "Content-Transfer-Encoding: base64\r\n\r\nX-Korvid-AUID:" + auid.String() +
      " b64=72 crlf\r\n\r\n--S--\r\n";
  EXPECT_TRUE(archived.stored.ends_with(expected_part)) << testing::PrintToString(archived.stored);
  // Everything before the body is the input's, byte for byte.
  const std::size_t body = raw.find("base64\r\n\r\n") + 10;
  EXPECT_EQ(archived.stored.substr(0, body), raw.substr(0, body));
}

TEST(SpliceTest, BodiesNoRecipeReproducesStayAsReceived) {
  const std::string a = Random(600, 5), b = Random(600, 6);
  std::string uneven = Base64(a, 76, "\n");
  // The first line of 76 becomes one of 40 and one of 36, so no single width describes the body
  // any more.
  uneven.insert(40, "\n");  // one short line in the middle
  // The other two fail for different reasons: a space before each line break, and
  // quoted-printable, where the sender chose which characters to encode and where to break lines.
  const std::string raw = Message(
      "\r\n", {Attachment("uneven.bin", "base64", uneven),
               Attachment("spaces.bin", "base64", Base64(b, 76, " \n")),
               Attachment("note.txt", "quoted-printable", "caf=C3=A9 =\nau lait=20")});
  const Archived archived = Archive(raw);
  // Stored all the same, and found by their AUIDs; the message keeps its own copies.
  EXPECT_EQ(archived.attachments.size(), 3u);
  EXPECT_EQ(archived.replaced, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(archived.stored, raw);
  auto rebuilt = Rebuild(archived);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_EQ(*rebuilt, raw);
}

// A body left as received must never be read as a placeholder: a sender could otherwise have
// another message's attachment put into theirs.
TEST(SpliceTest, BodyThatReadsAsAPlaceholderIsReplacedEvenWithoutARecipe) {
  const std::string victim = "X-Korvid-AUID:1234567";
  // The 21 characters encode to 28, in lines of 8, 8, 8 and 4. The space put into the first line
  // makes sure that no recipe fits, while the body still decodes to the text of a placeholder.
  std::string odd = Base64(victim, 8, "\n");
  odd.insert(3, " ");
  // The second part is only labelled base64: its body is the placeholder line in clear, recipe
  // included. Both ways of writing one have to be caught, encoded and plain.
  const std::string raw =
      Message("\n", {Attachment("forged.bin", "base64", odd),
                     Attachment("raw.bin", "base64", "X-Korvid-AUID:1234567 b64=76 lf")});
  const Archived archived = Archive(raw);
  EXPECT_EQ(archived.replaced, (std::vector<bool>{true, true}));
  auto kept = ReadEnvelope(archived.stored);
  ASSERT_TRUE(kept.has_value());
  auto found = ArchivedPlaceholders(*kept);
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 2u);
  // Each placeholder now found must carry an AUID given by this archiving, not the number the
  // sender wrote, and must lead to a stored attachment.
  for (const auto& p : *found) {
    EXPECT_NE(p.AUID.value(), 1234567u);
    EXPECT_TRUE(archived.attachments.contains(p.AUID));
  }
  // Rebuilt, each part gives back what the sender's part held, in the usual form of base64.
  auto rebuilt = Rebuild(archived);
  ASSERT_TRUE(rebuilt.has_value());
  // The rebuilt bytes may differ from `raw`, since the odd spacing is not recorded. The content is
  // compared after parsing again instead.
  auto back = ParseFullMsg(*rebuilt);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->Attachments.size(), 2u);
  EXPECT_EQ(back->Attachments[0].RawBytes, victim);
}

TEST(SpliceTest, OwnerFieldIsSplicedIntoTheHeaderBlock) {
  const std::string body = Attachment("a.bin", "base64", Base64(Random(200, 7), 76, "\n"));
  for (std::string_view eol : {"\r\n", "\n"}) {
    // The size, 2 or 1, names the round in a failure message, where the line ending itself would
    // be hard to see.
    SCOPED_TRACE(eol.size());
    const std::string e(eol);
    // Set: one field at the start of the block, with the block's line ending.
    const std::string raw = e + Message(eol, {body});
    const Archived owned =
        Archive(raw, {.Owner = "owner@example.com", .SetOwnerHeader = true});
    auto rebuilt = Rebuild(owned);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(*rebuilt, e + "X-Korvid-Owner: owner@example.com" + e + raw.substr(e.size()));
    // Removed: forged fields, folded or not, go with their bytes; so does a forged kept-whole
    // marker. The rest stays as received.
    const std::string forged = "X-Korvid-Owner: mallory@evil.example" + e +
                               "x-korvid-owner: folded" + e + "\tmore@evil.example" + e +
                               "X-Korvid-Kept-Whole: no" + e;
    const std::string with_forged = Message(eol, {body}, forged);
    const Archived cleaned = Archive(with_forged, {.DeleteOwnerHeader = true});
    // The word stands in both forged values and in the continuation line, so a leftover of any of
    // them is found.
    EXPECT_EQ(cleaned.stored.find("evil"), std::string::npos);
    EXPECT_EQ(cleaned.stored.find("Kept-Whole"), std::string::npos);
    auto back = Rebuild(cleaned);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, Message(eol, {body}));
  }
}

TEST(SpliceTest, JournalReportKeepsTheBytesOfTheMessageItCarries) {
  const std::string inner =
      Message("\r\n", {Attachment("a.bin", "base64", Base64(Random(900, 8), 72, "\n"))});
  // With nothing between, the line break that ends the inner message is also the one in front of
  // "--J--", which MIME counts as part of the delimiter. The rebuilt message must keep it in both
  // rounds.
  for (std::string_view between : {"", "\r\n"}) {
    SCOPED_TRACE(between.size());
    const std::string report =
        "From: journal@example.com\r\nSubject: journal report\r\nX-MS-Journal-Report:\r\n"
        "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"J\"\r\n\r\n"
        "--J\r\nContent-Type: text/plain\r\n\r\nSender: alice@example.com\r\n"
        "--J\r\nContent-Type: message/rfc822\r\n\r\n" +
        inner + std::string(between) + "--J--\r\n";
    const Archived archived = Archive(report, {.Owner = "o@example.com", .SetOwnerHeader = true});
    EXPECT_EQ(archived.replaced, std::vector<bool>{true});
    auto rebuilt = Rebuild(archived);
    ASSERT_TRUE(rebuilt.has_value());
    // The report around the message is gone: what was archived is the inner message alone, with
    // the owner field at its start.
    EXPECT_EQ(*rebuilt, "X-Korvid-Owner: o@example.com\r\n" + inner);
  }
}

// Messages stored before placeholders carried recipes were written by the MIME library; they
// rebuild as they did then.
TEST(SpliceTest, PlaceholdersWithoutARecipeRebuildAsBefore) {
  const std::string content = Random(400, 9);
  // In this older form the placeholder is itself base64, like the body it stands for, and ends
  // after the AUID. Its 23 characters encode to 32 and fit on one line.
  const std::string stored = Message(
      "\n", {Attachment("old.bin", "base64", Base64("X-Korvid-AUID:987654321", 76, "\n"))});
  auto rebuilt = FillArchivedPlaceholders(stored, [&](AUID auid) -> Result<std::string_view> {
    EXPECT_EQ(auid.value(), 987654321u);
    return std::string_view(content);
  });
  ASSERT_TRUE(rebuilt.has_value());
  // Without a recipe the original line layout is unknown, so the test compares the decoded content
  // and not the bytes of the message.
  auto back = ParseFullMsg(*rebuilt);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->Attachments.size(), 1u);
  EXPECT_EQ(back->Attachments[0].RawBytes, content);
}

TEST(SpliceTest, RecipesReproduceOnlyTheirOwnForm) {
  const std::string data = Random(200, 10);
  struct Case {
    std::string body;
    std::string encoding;
    std::string recipe;  // empty: none
  };
  // Cutting the last two characters removes the final CR LF and nothing else, which the recipe has
  // to record as "noeol".
  std::string last_broken = Base64(data, 76, "\r\n");
  last_broken.resize(last_broken.size() - 2);
  // A recipe is expected only where it gives back the body exactly. When body and data are the
  // same bytes, as with binary or no encoding named, it is "raw"; the extra blank line fits no
  // form and gets none.
  const Case cases[] = {
      {Base64(data, 76, "\n"), "base64", "b64=76 lf"},
      {Base64(data, 72, "\r\n"), "base64", "b64=72 crlf"},
      {last_broken, "base64", "b64=76 crlf noeol"},
      {Base64(data, 76, "\n") + "\n", "base64", ""},  // a blank line after the data
      {data, "binary", "raw"},
      {data, "", "raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recipe);
    auto r = RecipeFor(c.body, data, c.encoding);
    EXPECT_EQ(r ? r->String() : "", c.recipe);
    if (r) {
      // The placeholder carries the recipe as text, so reading that text back must give an equal
      // recipe, or the rebuild would use another layout than the one found.
      EXPECT_EQ(BodyRecipe::Parse(r->String()), r);
    }
  }
}

}  // namespace
}  // namespace korvid::parser
