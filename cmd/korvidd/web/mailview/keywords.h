// The marking of search keywords in the text of a message being read.
//
// A keyword matches without regard to case (Unicode full case folding, so "straße" and "STRASSE"
// are the same word) where a word starts, and the whole word it starts is marked: "report" marks
// "Reports" and "reporting" but nothing in "deport". Keywords that start with a character of a
// script written without spaces between words (Han, kana, Thai, Lao, Khmer, Myanmar) match
// anywhere and mark only what they match.
//
// A KeywordMatcher is built once per document and is then read-only: Mark may be called from
// several threads at once on one matcher, each with its own `in_word` state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::web::mailview {

class KeywordMatcher {
 public:
  // At most kMaxKeywords keywords of at most kMaxKeywordBytes bytes each are used (those past
  // it are ignored), which bounds the work per character of text. Empty keywords are ignored.
  static constexpr std::size_t kMaxKeywords = 32;
  static constexpr std::size_t kMaxKeywordBytes = 256;

  explicit KeywordMatcher(const std::vector<std::string>& keywords);

  bool empty() const { return keywords_.empty(); }

  // Appends `text` (valid UTF-8) to *out with every match wrapped in <mark> and </mark>. With
  // `escape`, the text is HTML-escaped on the way (plain text); without, it is copied as it is
  // (the text of an HTML document, which holds no markup). `*in_word` tells whether the text
  // before this piece ended inside a word, and is left telling the same of this piece.
  void Mark(std::string_view text, bool escape, bool* in_word, std::string* out) const;

 private:
  struct Keyword {
    std::string folded;
    bool anywhere;  // starts with a character of a script without spaces between words
  };
  std::vector<Keyword> keywords_;  // longest first
};

// Appends `text` to *out with &, <, >, " and ' replaced by character references.
void AppendEscaped(std::string_view text, std::string* out);

}  // namespace korvid::web::mailview
