// Word segmentation for Chinese and Japanese text, and the "wordseg" analyzer built on it.
//
// Text is split into CJK runs (Han ideographs, kana and CJK punctuation) and the rest.
// A run that holds kana is Japanese and is cut by MeCab with the IPA dictionary; any other
// run is Chinese and is cut by a word-frequency dictionary: of all the ways to cover the run
// with dictionary words (a character on its own always counts), the one with the highest
// product of word probabilities wins. Characters missing from the dictionary stay single;
// no statistical model guesses unknown words. Text outside CJK runs (Latin, digits, other
// scripts) is cut at Unicode word boundaries.
//
// A Segmenter is immutable after Create and safe to use from any number of threads: the
// dictionary is read-only and each MeCab parse works on its own lattice.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/fts/analysis/analysis.h"
#include "internal/fts/analysis/wordseg/dictionary.h"

namespace korvid::fts::analysis::wordseg {

// The Chinese dictionary used when no other is named (Debian's python3-jieba package).
std::string DefaultDictionaryPath();

// A word found in the text: its byte range.
struct Segment {
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const Segment&, const Segment&) = default;
};

class Segmenter {
 public:
  struct Options {
    // Chinese dictionary file; empty for DefaultDictionaryPath().
    std::string dictionary_path{};
    // MeCab dictionary directory; empty for the system's UTF-8 IPA dictionary.
    std::string mecab_dictionary_dir{};
  };

  // Loads both dictionaries. Fails with the reason when either cannot be loaded.
  static Result<std::unique_ptr<Segmenter>> Create(const Options& options);

  ~Segmenter();
  Segmenter(const Segmenter&) = delete;
  Segmenter& operator=(const Segmenter&) = delete;

  // Cuts `text` (valid UTF-8) into words, in text order. Segments made only of punctuation,
  // symbols or white space are left out.
  std::vector<Segment> Cut(std::string_view text) const;

  // Cuts a run of Han characters by the dictionary alone; offsets are relative to `run`.
  std::vector<Segment> CutChinese(std::string_view run) const;

 private:
  struct MeCabModel;
  Segmenter(Dictionary dict, std::unique_ptr<MeCabModel> mecab);
  void CutJapanese(std::string_view run, std::size_t base, std::vector<Segment>* out) const;
  void CutChineseInto(std::string_view run, std::size_t base, std::vector<Segment>* out) const;

  Dictionary dict_;
  std::unique_ptr<MeCabModel> mecab_;
};

// Builds a "wordseg" analyzer over its own segmenter (for a mapping that names another
// dictionary). Terms are the segments in NFKC normal form and lower case, positions count
// the segments from 1. Thread-safe like every Analyzer.
Result<std::unique_ptr<Analyzer>> NewAnalyzer(const Segmenter::Options& options);

}  // namespace korvid::fts::analysis::wordseg
