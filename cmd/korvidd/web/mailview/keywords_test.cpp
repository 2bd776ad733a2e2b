/*
 * Checks where keywords are marked in running text and how a search query is cut into such
 * keywords. Marked() runs one KeywordMatcher::Mark over a whole text from a fresh word state,
 * while the piecewise test calls Mark itself and hands the in_word flag from one call to the next.
 * KeywordTerms is checked on its own, with no matcher involved.
 */
#include "cmd/korvidd/web/mailview/keywords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/korvidd/web/mailview/mailview.h"

namespace korvid::web::mailview {
namespace {

std::string Marked(const std::vector<std::string>& keywords, std::string_view text,
                   bool escape = false) {
  KeywordMatcher matcher(keywords);
  std::string out;
  // False means no word is open before the text, so a keyword may match at its first character.
  bool in_word = false;
  matcher.Mark(text, escape, &in_word, &out);
  return out;
}

TEST(MailviewKeywordMatcherTest, MarksWordsThatStartWithAKeyword) {
  struct Case {
    std::vector<std::string> keywords;
    std::string text, want;
  };
  // A keyword has to start a word, but the mark then runs to the word's end: "report" marks
  // "Reports" whole and leaves "unreported" alone. Folding keeps accents, so "οδος" does not match
  // "οδός".
  const Case cases[] = {
      {{"report"},
       "Reports, reporting; deport",
       "<mark>Reports</mark>, <mark>reporting</mark>; deport"},
      {{"report"}, "unreported (report)", "unreported (<mark>report</mark>)"},
      // Full case folding: the sharp s is "ss", final sigma is sigma.
      {{"straße"}, "STRASSE und Strasse", "<mark>STRASSE</mark> und <mark>Strasse</mark>"},
      {{"strasse"}, "Hauptstraße, Straßenbahn", "Hauptstraße, <mark>Straßenbahn</mark>"},
      {{"οδος"}, "ΟΔΟΣ οδός", "<mark>ΟΔΟΣ</mark> οδός"},
      {{"москва"}, "Москва МОСКВЕ", "<mark>Москва</mark> МОСКВЕ"},
      {{"москв"}, "МОСКВЕ", "<mark>МОСКВЕ</mark>"},
      // Scripts without spaces between words match anywhere, and only the match is marked.
      {{"报告"}, "年度报告已完成", "年度<mark>报告</mark>已完成"},
      {{"レポート"}, "月次レポートです", "月次<mark>レポート</mark>です"},
      {{"report"}, "年度report", "年度<mark>report</mark>"},
      // The longest keyword wins where several start.
      {{"a", "alpha"}, "alphabet", "<mark>alphabet</mark>"},
      {{"报", "报告"}, "报告", "<mark>报告</mark>"},
      {{}, "report", "report"},
      {{""}, "report", "report"},
      {{"x"}, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Marked(c.keywords, c.text), c.want) << c.text;
  }
}

TEST(MailviewKeywordMatcherTest, EscapesPlainTextAroundMarks) {
  EXPECT_EQ(Marked({"report"}, "<b>report</b> & \"x\"", true),
            "&lt;b&gt;<mark>report</mark>&lt;/b&gt; &amp; &quot;x&quot;");
}

TEST(MailviewKeywordMatcherTest, WordStateRunsAcrossPieces) {
  KeywordMatcher matcher({"port"});
  std::string out;
  bool in_word = false;
  matcher.Mark("re", false, &in_word, &out);
  // The piece ends inside a word, so the "port" that follows continues it and is not a word start.
  EXPECT_TRUE(in_word);
  matcher.Mark("port", false, &in_word, &out);
  EXPECT_EQ(out, "report");
  in_word = false;
  // Mark appends to its output, so the earlier "report" has to go before the next comparison.
  out.clear();
  matcher.Mark("port", false, &in_word, &out);
  EXPECT_EQ(out, "<mark>port</mark>");
}

TEST(MailviewKeywordTermsTest, Table) {
  struct Case {
    std::string keyword;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"Report", {"report"}},
      {"  annual   REPORT\t2024 ", {"annual", "report", "2024"}},
      {"\"quarterly report\" report", {"quarterly", "report"}},
      {"report* -draft +final", {"report", "draft", "final"}},
      {"cats AND dogs OR NOT birds", {"cats", "dogs", "birds"}},
      {"and or", {"and", "or"}},  // only upper-case words are operators
      {"(a OR b) c", {"a", "b", "c"}},
      {"STRASSE Ärger ΟΔΟΣ", {"strasse", "ärger", "οδος"}},
      {"报告 “引用”", {"报告", "引用"}},
      {"- * \" ()", {}},
      {"e-mail o'brien", {"e-mail", "o'brien"}},
  };
  for (const Case& c : cases) {
    // Order counts in this comparison: terms stay where they first appeared, and a repeat such as
    // the second "report" is dropped.
    EXPECT_EQ(KeywordTerms(c.keyword), c.want) << c.keyword;
  }
}

}  // namespace
}  // namespace korvid::web::mailview
