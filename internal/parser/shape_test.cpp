/*
 * Checks ScanMimeShape against fixed figures and against the tree that ReadEnvelope yields for the
 * same bytes, then checks how it stops at limits. CountTree turns the library's tree into the same
 * two numbers the scan reports, while Nested and ManyParts generate messages that are deep or
 * wide. The fixture test has no figures of its own and relies wholly on the two counts being
 * equal.
 */
#include "internal/parser/shape.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/parser/mime.h"

namespace korvid::parser {
namespace {

// Objects and nesting of the tree the MIME library builds, counted as the scan counts them.
void CountTree(GMimeObject* obj, std::size_t level, std::size_t* parts, std::size_t* depth) {
  if (obj == nullptr) return;
  ++*parts;
  if (GMIME_IS_MULTIPART(obj)) {
    *depth = std::max(*depth, level + 1);
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    for (int i = 0; i < g_mime_multipart_get_count(mp); ++i) {
      CountTree(g_mime_multipart_get_part(mp, i), level + 1, parts, depth);
    }
  } else if (GMIME_IS_MESSAGE_PART(obj)) {
    *depth = std::max(*depth, level + 1);
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
    // The wrapping part was counted above and the inner body is counted by this call, so an
    // embedded message adds at least two entities when it has a body, just as the scan calls
    // StartEntity twice.
    if (inner != nullptr) CountTree(g_mime_message_get_mime_part(inner), level + 1, parts, depth);
  }
}

// Builds multiparts b0 to b(levels-1), each inside the one before, with a single leaf at the
// bottom: levels + 1 entities. No boundary is closed, so all frames stay open to the end. Expects
// levels to be at least 1.
std::string Nested(int levels) {
  std::string m = "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=b0\r\n\r\n";
  for (int i = 1; i < levels; ++i) {
    m += "--b" + std::to_string(i - 1) + "\r\nContent-Type: multipart/mixed; boundary=b" +
         std::to_string(i) + "\r\n\r\n";
  }
  m += "--b" + std::to_string(levels - 1) + "\r\n\r\ninnermost\r\n";
  return m;
}

// Each part is a boundary line and the blank line that ends its empty header block, so the total
// is n leaves plus the multipart: n + 1.
std::string ManyParts(int n) {
  std::string m = "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=x\r\n\r\n";
  for (int i = 0; i < n; ++i) m += "--x\r\n\r\n";
  return m + "--x--\r\n";
}

const std::string kHead = "From: a@example.com\r\nContent-Type: multipart/mixed; boundary=";

// Each case: the scan's figures, and the same figures from the library's tree.
TEST(ScanMimeShape, AgreesWithTheTreeOfTheMimeLibrary) {
  struct Case {
    std::string name;
    std::string raw;
    std::size_t parts, depth;
  };
  // The root entity is included in parts. In the embedded message case these are the outer
  // multipart, the message part, the inner multipart, "in", "in2" and "out", which makes 6; the
  // depth of 3 comes from b, the message and c.
  const Case cases[] = {
      {"single part", "From: a@example.com\r\nSubject: x\r\n\r\nbody\r\n--x\r\n", 1, 0},
      {"boundary must match exactly, trailing blanks allowed",
       kHead + "b\r\n\r\n--b\r\n\r\none\r\n--bX\r\n\r\ntwo\r\n--b \r\n\r\nthree\r\n--b--\r\n", 3,
       1},
      {"an outer boundary ends the inner multipart",
       kHead + "b\r\n\r\n--b\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n\r\nin\r\n"
               "--b\r\n\r\nout\r\n--b--\r\n",
       4, 2},
      {"embedded message",
       kHead + "b\r\n\r\n--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: x\r\n"
               "Content-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\n\r\nin\r\n--c\r\n\r\nin2\r\n"
               "--b\r\n\r\nout\r\n--b--\r\n",
       6, 3},
      {"RFC 2231 boundary",
       "From: a@example.com\r\nContent-Type: multipart/mixed; boundary*0=b; boundary*1=c\r\n\r\n"
       "--bc\r\n\r\none\r\n--bc\r\n\r\ntwo\r\n--bc--\r\n",
       3, 1},
      {"folded, quoted boundary with a blank",
       "From: a@example.com\r\nContent-Type: multipart/mixed;\r\n boundary=\"b b\"\r\n\r\n"
       "--b b\r\n\r\none\r\n--b b\r\n\r\ntwo\r\n",
       3, 1},
      {"nothing after the closing boundary", kHead + "b\r\n\r\n--b\r\n\r\none\r\n--b--\r\n--b\r\n",
       2, 1},
      {"bare LF line ends", "From: a@example.com\nContent-Type: multipart/mixed; boundary=b\n\n"
                            "--b\n\none\n--b\n\ntwo\n--b--\n",
       3, 1},
      {"30 levels", Nested(30), 31, 30},
      {"500 parts", ManyParts(500), 501, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MimeShape shape = ScanMimeShape(c.raw, {});
    EXPECT_TRUE(shape.WithinLimits());
    EXPECT_EQ(shape.parts, c.parts);
    EXPECT_EQ(shape.depth, c.depth);
    auto env = ReadEnvelope(c.raw);
    // ASSERT leaves the whole test, so the cases after a failed parse don't run.
    ASSERT_TRUE(env.has_value()) << env.error().message();
    std::size_t parts = 0, depth = 0;
    CountTree(env->root(), 0, &parts, &depth);
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(depth, c.depth);
  }
}

TEST(ScanMimeShape, AgreesOnEveryFixture) {
  for (const auto& entry : std::filesystem::directory_iterator(KORVID_PARSER_TESTDATA)) {
    SCOPED_TRACE(entry.path().filename().string());
    // Binary mode keeps the line ends as stored, so both readers see the file's exact bytes.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string raw = ss.str();
    auto env = ReadEnvelope(raw);
    // Fixtures that fail to parse or report a severe error are skipped, so agreement is required
    // only for the rest.
    if (!env || env->FirstSevereError() != nullptr) continue;
    std::size_t parts = 0, depth = 0;
    CountTree(env->root(), 0, &parts, &depth);
    MimeShape shape = ScanMimeShape(raw, {});
    EXPECT_EQ(shape.parts, parts);
    EXPECT_EQ(shape.depth, depth);
  }
}

TEST(ScanMimeShape, StopsAtTheFirstLimitPassed) {
  MimeShape many = ScanMimeShape(ManyParts(1'000'000), {.max_parts = 10'000, .max_depth = 100});
  EXPECT_TRUE(many.too_many_parts);
  EXPECT_FALSE(many.too_deep);
  // The multipart and 9,999 of its parts are counted; the next part sets the flag without being
  // added.
  EXPECT_EQ(many.parts, 10'000u);

  MimeShape deep = ScanMimeShape(Nested(5'000), {.max_parts = 10'000, .max_depth = 100});
  EXPECT_TRUE(deep.too_deep);
  // The 101st multipart passes the limit, when only 101 entities have been counted, so max_parts
  // plays no role here.
  EXPECT_EQ(deep.depth, 101u);

  // 100 levels make exactly 101 entities and a depth of 100: reaching a limit is allowed, and only
  // going past it sets a flag.
  MimeShape edge = ScanMimeShape(Nested(100), {.max_parts = 101, .max_depth = 100});
  EXPECT_TRUE(edge.WithinLimits());
}

}  // namespace
}  // namespace korvid::parser
