/*
 * Checks the ASCII text helpers against literal inputs, with the weight on the edges: bytes beside
 * the letter ranges, bytes from 0x80 up, empty strings and separators at either end. The tests
 * share no state. Where a table is used, each row runs through all the related functions, and a
 * failure prints the input so that the row can be found.
 */
#include "corekit/strings.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::strings {
namespace {

// Bytes from 0x80 up are parts of UTF-8 sequences: a locale-aware mapping (Latin-1 tables)
// would change some of them, which would break the text.
TEST(Strings, CaseMappingTouchesOnlyAsciiLetters) {
  const std::string utf8 = "\xC3\x84\xC3\xA4 \xC9\x90";  // "Ää ɐ"
  // The characters @ [ ` { sit directly before A, after Z, before a and after z in ASCII, so a
  // range check that is off by one would change one of them.
  EXPECT_EQ(Lower("MiXeD-09_@[`{" + utf8), "mixed-09_@[`{" + utf8);
  EXPECT_EQ(Upper("MiXeD-09_@[`{" + utf8), "MIXED-09_@[`{" + utf8);
  // The counter is an int because a char could not reach 256 and the loop would never end.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter) {
      EXPECT_EQ(LowerChar(ch), ch) << c;
      EXPECT_EQ(UpperChar(ch), ch) << c;
    }
  }
  EXPECT_EQ(Lower(""), "");
}

TEST(Strings, FoldedComparison) {
  struct Case {
    std::string_view a, b;
    // `prefix` tells whether b begins a, not the reverse, so it is checked in one direction and
    // equality in both.
    bool equal, prefix;
  };
  constexpr std::array<Case, 7> kCases{{
      {"MAIL FROM:", "mail from:", true, true},
      {"PLAIN", "plain", true, true},
      {"HTTPS://host", "https://", false, true},
      {"http", "https://", false, false},
      {"", "", true, true},
      {"abc", "", false, true},
      {"\xC3\x84", "\xC3\xA4", false, false},  // not ASCII: no folding
  }};
  for (const Case& c : kCases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
    EXPECT_EQ(StartsWithFold(c.a, c.b), c.prefix) << c.a << " / " << c.b;
  }
}

TEST(Strings, TrimDefaultsToCSpaceAndTakesACharacterSet) {
  struct Case {
    std::string_view in, set, left, right, both;
  };
  const std::array<Case, 6> kCases{{
      {" \t\v\f\r\nx y\r\n\t ", kWhiteSpace, "x y\r\n\t ", " \t\v\f\r\nx y", "x y"},
      {"\v a \f", " \t\r\n", "\v a \f", "\v a \f", "\v a \f"},
      {" \t\r\n", kWhiteSpace, "", "", ""},
      {"", kWhiteSpace, "", "", ""},
      {"//a/b//", "/", "a/b//", "//a/b", "a/b"},
      {"\xC2\xA0x", kWhiteSpace, "\xC2\xA0x", "\xC2\xA0x", "\xC2\xA0x"},  // U+00A0 is kept
  }};
  for (const Case& c : kCases) {
    EXPECT_EQ(TrimLeft(c.in, c.set), c.left) << c.in;
    EXPECT_EQ(TrimRight(c.in, c.set), c.right) << c.in;
    EXPECT_EQ(Trim(c.in, c.set), c.both) << c.in;
  }
  // The result is a view into the argument.
  const std::string owner = "  kept  ";
  // Comparing pointers shows that nothing was copied: the result starts two bytes into `owner`,
  // past the leading spaces.
  EXPECT_EQ(Trim(owner).data(), owner.data() + 2);
  static_assert(Trim("\t x \n") == "x");
}

TEST(Strings, JoinAndSplit) {
  EXPECT_EQ(Join(std::vector<std::string>{"a", "", "b"}, ","), "a,,b");
  EXPECT_EQ(Join(std::vector<std::string_view>{"x"}, ", "), "x");
  EXPECT_EQ(Join(std::vector<std::string>{}, ","), "");
  EXPECT_EQ(Join(std::array<const char*, 2>{"in", "reply"}, " "), "in reply");

  EXPECT_EQ(Split("tcp:host:514", ':'), (std::vector<std::string_view>{"tcp", "host", "514"}));
  // Three separators make four pieces; the leading one and the last two account for the three
  // empty ones.
  EXPECT_EQ(Split(":a::", ':'), (std::vector<std::string_view>{"", "a", "", ""}));
  EXPECT_EQ(Split("", ':'), (std::vector<std::string_view>{""}));
  // Joining the pieces gives the text back.
  for (std::string_view s : {"a:b", "::", "", "no separator"})
    EXPECT_EQ(Join(Split(s, ':'), ":"), s);
}

}  // namespace
}  // namespace korvid::strings
