// A word-frequency dictionary for cutting Chinese text into words.
//
// The file format is one entry per line: the word, white space, its frequency, and optionally
// a part-of-speech tag that is ignored ("清华大学 2053 nt"). A line without a frequency counts
// the word once. Every prefix of a word is recorded too, so that a search for the longest
// words starting at a character can stop as soon as no word continues.
//
// Immutable once built; lookups are safe from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"

namespace korvid::fts::analysis::wordseg {

class Dictionary {
 public:
  // Loads the dictionary file at `path`. Fails when the file cannot be read, when a line
  // carries a malformed frequency (the error names the line), or when it holds no word.
  static Result<Dictionary> Load(const std::string& path);

  // As Load, from the file's contents; `origin` names the source in errors.
  static Result<Dictionary> Parse(std::string_view contents, std::string_view origin);

  // Sentinel of Lookup for a text that is neither a word nor the prefix of one.
  static constexpr std::int64_t kAbsent = -1;

  // The frequency of `word` when it is a word (> 0), 0 when it is only the beginning of
  // longer words, kAbsent otherwise.
  std::int64_t Lookup(std::string_view word) const;

  // The natural logarithm of the sum of all frequencies.
  double log_total() const { return log_total_; }

  // Number of distinct words.
  std::size_t size() const { return words_; }

 private:
  struct Slot {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;  // 0: empty slot
    std::uint32_t freq = 0;
  };

  Dictionary() = default;
  Slot* FindSlot(std::string_view key);
  const Slot* FindSlot(std::string_view key) const;
  void Grow();
  // Records `key` (a prefix of the arena bytes at `offset`) with `freq`; a word's frequency
  // replaces the 0 of a prefix, and a later entry for the same word replaces an earlier one.
  void Put(std::uint32_t offset, std::uint32_t length, std::uint32_t freq, bool is_word);

  std::string arena_;  // every word's bytes, back to back
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::size_t words_ = 0;
  double log_total_ = 0;
};

}  // namespace korvid::fts::analysis::wordseg
