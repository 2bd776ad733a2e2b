/*
 * Checks byte offsets as well as terms, so that a shift by one skipped character shows. The
 * Wordseg tests go through the analyzer found by name and depend on the dictionaries it was set up
 * with; the Dictionary and Segmenter tests feed small inputs of their own, in memory or through
 * TempFile, to pin down parsing, errors and the choice of a cut.
 */
#include "internal/fts/analysis/wordseg/wordseg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace korvid::fts::analysis {

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Token.
inline void PrintTo(const Token& t, std::ostream* os) {
  *os << "{\"" << t.term << "\", " << t.start << ", " << t.end << ", " << t.position << "}";
}

namespace wordseg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Analyzer& Wordseg() {
  auto a = GetAnalyzer("wordseg");
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().message());
  return **a;
}

std::vector<std::string> Terms(std::string_view text) {
  std::vector<std::string> out;
  for (const Token& t : Wordseg().Analyze(text)) out.push_back(t.term);
  return out;
}

TEST(Wordseg, CutsChineseByDictionaryWithOffsetsAndPositions) {
  EXPECT_THAT(Wordseg().Analyze("我来到北京清华大学"),
              ElementsAre(Token{"我", 0, 3, 1}, Token{"来到", 3, 9, 2}, Token{"北京", 9, 15, 3},
                          Token{"清华大学", 15, 27, 4}));
}

// The comma and the ideographic space take three bytes each, so 清华大学 starts at 15 + 6 = 21, while
// its position follows on directly from 3 to 4.
TEST(Wordseg, DropsPunctuationAndSpace) {
  // "，" and "。" are full-width punctuation, "　" the ideographic space.
  EXPECT_THAT(Wordseg().Analyze("我来到北京，　清华大学。"),
              ElementsAre(Token{"我", 0, 3, 1}, Token{"来到", 3, 9, 2}, Token{"北京", 9, 15, 3},
                          Token{"清华大学", 21, 33, 4}));
  EXPECT_THAT(Terms("「」、。！？ ... ,,, "), ElementsAre());
}

TEST(Wordseg, CutsJapaneseWithMeCab) {
  EXPECT_THAT(Terms("私は東京に住んでいます。"),
              ElementsAre("私", "は", "東京", "に", "住ん", "で", "い", "ます"));
  const auto tokens = Wordseg().Analyze("今日はカタカナ、テストです");
  ASSERT_GE(tokens.size(), 4u);
  EXPECT_EQ(tokens[0], (Token{"今日", 0, 6, 1}));
  EXPECT_EQ(tokens[1], (Token{"は", 6, 9, 2}));
  EXPECT_EQ(tokens[2], (Token{"カタカナ", 9, 21, 3}));
  // The four characters of カタカナ end at 9 + 12 = 21 and the mark 、 fills 21 to 24, so テスト starts at
  // 24.
  EXPECT_EQ(tokens[3], (Token{"テスト", 24, 33, 4}));
}

// Script changes cut words without any space: 2024 ends at 36, where 年 starts a CJK run.
TEST(Wordseg, MixedScriptsKeepOrderAndLowerCaseLatin) {
  EXPECT_THAT(
      Wordseg().Analyze("Hello世界, 我爱Python编程 2024年"),
      ElementsAre(Token{"hello", 0, 5, 1}, Token{"世界", 5, 11, 2}, Token{"我", 13, 16, 3},
                  Token{"爱", 16, 19, 4}, Token{"python", 19, 25, 5}, Token{"编程", 25, 31, 6},
                  Token{"2024", 32, 36, 7}, Token{"年", 36, 39, 8}));
  // A Chinese run next to a Japanese one: each goes to its own segmenter.
  EXPECT_THAT(Terms("北京大学 and 東京に行きます"),
              ElementsAre("北京大学", "and", "東京", "に", "行き", "ます"));
}

// The bad byte separates the words and still counts in the offsets: 北京 ends at 6, 清华大学 starts at
// 7.
TEST(Wordseg, IllFormedBytesSeparateWords) {
  EXPECT_THAT(Wordseg().Analyze("北京\xFF清华大学"),
              ElementsAre(Token{"北京", 0, 6, 1}, Token{"清华大学", 7, 19, 2}));
}

class TempFile {
 public:
  explicit TempFile(std::string_view contents) {
    char tmpl[] = "/tmp/wordseg_test_XXXXXX";
    const int fd = mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
    // The temporary stream is destroyed at the end of this statement, so the contents are written
    // out before the constructor returns.
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Dictionary, RecordsWordsAndTheirPrefixes) {
  // One input covers a byte order mark, a CRLF ending, an empty line, leading spaces, a tab as
  // separator and a last entry without frequency.
  auto dict =
      Dictionary::Parse("\xEF\xBB\xBF清华大学 2053 nt\r\n\n  北京\t34488 ns\n日本\n", "test");
  ASSERT_TRUE(dict.has_value()) << dict.error().message();
  EXPECT_EQ(dict->size(), 3u);
  EXPECT_EQ(dict->Lookup("清华大学"), 2053);
  EXPECT_EQ(dict->Lookup("清华"), 0);  // only the beginning of a word
  EXPECT_EQ(dict->Lookup("北京"), 34488);
  EXPECT_EQ(dict->Lookup("日本"), 1);  // no frequency: counted once
  EXPECT_EQ(dict->Lookup("华大"), Dictionary::kAbsent);
  EXPECT_EQ(dict->Lookup(""), Dictionary::kAbsent);
}

TEST(Dictionary, RejectsMalformedFiles) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"北京 34488\n清华 lots\n", "invalid frequency in dictionary t at line 2"},
      {"北京 -5\n", "invalid frequency in dictionary t at line 1"},
      {"\xFF\xFE 3\n", "invalid UTF-8 in dictionary t at line 1"},
      {"\n\n", "dictionary t holds no word"},
  };
  for (const auto& [contents, error] : cases) {
    auto dict = Dictionary::Parse(contents, "t");
    ASSERT_FALSE(dict.has_value()) << contents;
    EXPECT_EQ(dict.error().message(), error);
  }
  auto missing = Dictionary::Load("/nonexistent/dict.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(), HasSubstr("/nonexistent/dict.txt"));
}

TEST(Segmenter, ChoosesTheMostProbableCut) {
  // 研究生命起源: "graduate student / life" loses to "research / life / origin".
  TempFile file("研究 1000\n研究生 200\n生命 1000\n命 10\n起源 500\n生 50\n");
  // Create loads MeCab as well, so this test needs its dictionary although CutChinese does not use
  // it.
  auto seg = Segmenter::Create({.dictionary_path = file.path()});
  ASSERT_TRUE(seg.has_value()) << seg.error().message();
  const std::string text = "研究生命起源";
  std::vector<std::string> words;
  for (const Segment& s : (*seg)->CutChinese(text))
    words.push_back(text.substr(s.start, s.end - s.start));
  EXPECT_THAT(words, ElementsAre("研究", "生命", "起源"));
  // Characters the dictionary does not know stay single.
  EXPECT_THAT((*seg)->CutChinese("天地"), ElementsAre(Segment{0, 3}, Segment{3, 6}));
}

TEST(Segmenter, MissingDictionaryFailsCreation) {
  auto a = NewAnalyzer({.dictionary_path = "/nonexistent/dict.txt"});
  ASSERT_FALSE(a.has_value());
  EXPECT_THAT(a.error().message(), HasSubstr("failed in creating the word segmenter"));
  // A loadable Chinese dictionary lets Create get as far as MeCab, which it loads second.
  TempFile file("北京 3\n");
  auto b =
      NewAnalyzer({.dictionary_path = file.path(), .mecab_dictionary_dir = "/nonexistent/mecab"});
  ASSERT_FALSE(b.has_value());
  EXPECT_THAT(b.error().message(), HasSubstr("MeCab"));
}

}  // namespace
}  // namespace wordseg
}  // namespace korvid::fts::analysis
