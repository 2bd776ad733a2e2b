/*
 * Checks the MIME layer on small literal messages: each test reads one with ReadEnvelope, or
 * base64 text with IsCorruptBase64, and compares what comes back. Edits are checked twice, through
 * the header accessors and in the bytes from Write(), since the two come from different places.
 * ASSERT guards every result before it is dereferenced.
 */
#include "internal/parser/mime.h"

#include <gtest/gtest.h>

namespace korvid::parser {
namespace {

TEST(MimeTest, CorruptBase64) {
  struct Case {
    std::string text;
    bool corrupt;
  };
  // White space does not count towards the length: the second text has 16 characters without its
  // line breaks. The last has 14 data characters and 3 of padding, 17 in all, so it fails.
  const Case cases[] = {
      {"aGVsbG8gd29ybGQ=", false},
      {"aGVs\r\nbG8g\r\nd29y\r\nbGQ=\r\n", false},
      {"", false},
      {"aGVsbG8!", true},              // foreign character
      {"aGVsbG8gd29ybGQ=aGVs", true},  // data after padding
      {"aGVsbG8gd29ybGQ", true},       // length no multiple of four
      {"aGVsbG8gd29ybG===", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCorruptBase64(c.text), c.corrupt) << c.text;
  }
}

TEST(MimeTest, ReadingRefusesInputWithoutHeaders) {
  // A colon alone makes no header: the last input has a space inside what would be the name.
  for (std::string raw :
       {"", "\r\n\r\n", "plain words\n", "Hello world: not a header\n"}) {
    auto env = ReadEnvelope(raw);
    EXPECT_FALSE(env.has_value()) << raw;
  }
  // Blank lines before the first header are skipped, and kept in the message as written.
  auto late = ReadEnvelope("\r\n\nSubject: late\n\nx\n");
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->HeaderValues("subject"), (std::vector<std::string>{"late"}));
  EXPECT_EQ(late->Write().value(), "\r\n\nSubject: late\n\nx\n");
  auto mbox = ReadEnvelope("From sender@x.com Tue Feb  3 14:05:09 2026\nSubject: s\n\nbody\n");
  ASSERT_TRUE(mbox.has_value());
  EXPECT_EQ(mbox->HeaderValues("subject"), (std::vector<std::string>{"s"}));
}

TEST(MimeTest, HeaderAccessAndEditing) {
  auto env = ReadEnvelope(
      "Subject: =?utf-8?q?caf=C3=A9?=\n  folded\nX-A: 1\nx-a: 2\nTo: \"B\" <b@y.com>\n\nbody\n");
  ASSERT_TRUE(env.has_value());
  // Unfolding drops only the line break, so both spaces of the folded line stay.
  EXPECT_EQ(env->HeaderValues("Subject"), (std::vector<std::string>{"café  folded"}));
  EXPECT_EQ(env->RawHeaderValues("subject"),
            (std::vector<std::string>{"=?utf-8?q?caf=C3=A9?=  folded"}));
  EXPECT_EQ(env->HeaderValues("X-A"), (std::vector<std::string>{"1", "2"}));
  // CR and LF each become a space, and the two existing fields collapse into one.
  env->SetHeader("X-A", "new\r\nInjected: yes");
  EXPECT_EQ(env->HeaderValues("x-a"), (std::vector<std::string>{"new  Injected: yes"}));
  env->DeleteHeader("to");
  EXPECT_TRUE(env->HeaderValues("To").empty());
  auto out = env->Write();
  ASSERT_TRUE(out.has_value());
  // The text itself survives inside the value, so only its appearance at a line start would be
  // wrong.
  EXPECT_EQ(out->find("\nInjected"), std::string::npos);
  EXPECT_EQ(out->find("b@y.com"), std::string::npos);
}

TEST(MimeTest, SevereFindings) {
  auto env = ReadEnvelope(
      "From: x@y.com\nContent-Type: multipart/mixed\n\n--x\n\nbody\n--x--\n");
  ASSERT_TRUE(env.has_value());
  ASSERT_NE(env->FirstSevereError(), nullptr);
  // rfind with position 0 matches only at the start, leaving the detail after the name open.
  EXPECT_EQ(env->FirstSevereError()->String().rfind("multipart without boundary", 0), 0u)
      << env->FirstSevereError()->String();
  // A repeated single-use header is recorded, not fatal: such mail must still be archived.
  auto repeated = ReadEnvelope("Subject: a\nSubject: b\nFrom: x@y.com\n\nbody\n");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->FirstSevereError(), nullptr);
  EXPECT_FALSE(repeated->errors().empty());
  auto fine = ReadEnvelope("Subject: a\nFrom: x@y.com\n\nbody\n");
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(fine->FirstSevereError(), nullptr);
}

}  // namespace
}  // namespace korvid::parser
