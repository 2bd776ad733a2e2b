// Text primitives shared by the analyzers: making input safe to segment, Unicode word
// boundaries, and the normal form of a word (NFKC, lower case, per-script folding).
//
// Everything here is safe to call from many threads at once: the ICU word-break rules are
// compiled once per process and each thread works on its own clone of the iterator.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "corekit/error.h"

namespace korvid::fts::analysis {

// Returns `text` itself when it is well-formed UTF-8 without NUL bytes. Otherwise fills
// *storage with a copy in which every byte of an ill-formed sequence, and every NUL, is a
// space, and returns that copy: the bytes keep their offsets, so offsets found in the result
// are offsets into the input.
std::string_view SpaceOutInvalidUtf8(std::string_view text, std::string* storage);

// Returns `text` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text);
// The same, without a copy when `text` is well-formed: then returns `text` itself; otherwise
// fills *storage and returns it.
std::string_view ReplaceInvalidUtf8(std::string_view text, std::string* storage);

// How a word is folded after NFKC normalisation and lower-casing.
enum class Fold {
  kGeneric,   // root-locale lower case
  kTurkish,   // Turkish lower case: "I" becomes dotless "ı"
  kArabic,    // drops tatweel and harakat, unifies the alef forms
  kPersian,   // as Arabic, plus the Persian forms of yeh, kaf and heh, and no ZWNJ
  kRomanian,  // "ş" and "ţ" with cedilla (legacy encodings) as "ș" and "ț" with comma
};

// Writes the normal form of `word` (valid UTF-8) to *out: NFKC, lower case, the typographic
// apostrophes U+2019 and U+02BC as "'", then the folding of `fold`. Words of ASCII and
// Latin-1 letters, most words of mail, take a shortcut that gives the same result.
void NormalizeWord(std::string_view word, Fold fold, std::string* out);
// The same through ICU for every word: the reference the shortcut is checked against.
void NormalizeWordWithIcu(std::string_view word, Fold fold, std::string* out);

// True when `text` is well-formed UTF-8 (NUL bytes included).
bool IsWellFormedUtf8(std::string_view text);

// Compiles the process-wide word-break rules (once); fails when ICU's data is unusable.
Status InitWordBreak();

// Calls fn(start, end) with the byte range of every word of `text` (valid UTF-8): runs of
// letters, digits, kana or ideographs by the Unicode word-boundary rules (ICU's root rules).
// Spaces, punctuation and symbols are skipped. InitWordBreak() must have succeeded.
//
// Most mail is ASCII, for which ICU's rules reduce to a small table, while ICU's iterator
// costs far more per character. So stretches of ASCII between places where every rule breaks
// (after white space) are cut by that table, and only the stretches around other characters
// go through ICU; the words are the same either way.
class WordBreakCursor {
 public:
  // ICU addresses text with 32-bit offsets, so longer text is segmented in windows of at
  // most `window_bytes` that end after white space where possible.
  static constexpr std::size_t kDefaultWindowBytes = std::size_t{64} << 20;

  // `ascii_fast_path` false hands all of the text to ICU: the reference the table is
  // checked against.
  explicit WordBreakCursor(std::string_view text, std::size_t window_bytes = kDefaultWindowBytes,
                           bool ascii_fast_path = true);
  ~WordBreakCursor();
  WordBreakCursor(const WordBreakCursor&) = delete;
  WordBreakCursor& operator=(const WordBreakCursor&) = delete;

  // Advances to the next word; false at the end of the text.
  bool Next(std::size_t* start, std::size_t* end);

 private:
  struct State;
  State* state_;
};

template <typename Fn>
void ForEachWord(std::string_view text, Fn&& fn) {
  WordBreakCursor cursor(text);
  std::size_t start = 0;
  std::size_t end = 0;
  while (cursor.Next(&start, &end)) fn(start, end);
}

}  // namespace korvid::fts::analysis
