// Analyzers: turn a field value into the terms the full-text index stores and queries use.
//
// An analyzer is looked up by its persistent name (the name a full-text mapping records):
// "keyword" keeps the whole value as one term; "standard" cuts words by the Unicode word
// boundaries and lower-cases them; the language analyzers ("de", "en", ...) also drop that
// language's stop words and reduce words to their stem; "wordseg" cuts Chinese by dictionary
// and Japanese by morphological analysis. The same analyzer must serve a field at indexing
// and at query time, so that both produce the same terms.
//
// Analyzers are immutable after construction and safe to use from any number of threads.
// Input that is not valid UTF-8 never fails: ill-formed bytes separate words (text
// analyzers) or become U+FFFD ("keyword").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"

namespace korvid::fts::analysis {

// One term of an analysed value.
struct Token {
  std::string term;
  std::size_t start = 0;       // byte offset of the word in the analysed value
  std::size_t end = 0;         // byte offset one past the word
  std::uint32_t position = 0;  // word number, from 1; dropped stop words leave gaps

  friend bool operator==(const Token&, const Token&) = default;
};

// Receives the terms of an analysed value one at a time (see Analyzer::AnalyzeInto).
class TokenSink {
 public:
  virtual ~TokenSink() = default;
  // One term; `term` is only valid during the call.
  virtual void Add(std::string_view term, std::size_t start, std::size_t end,
                   std::uint32_t position) = 0;
};

class Analyzer {
 public:
  virtual ~Analyzer() = default;

  // The persistent name the analyzer is looked up by.
  virtual std::string_view Name() const = 0;

  // Returns the terms of `utf8` in text order.
  virtual std::vector<Token> Analyze(std::string_view utf8) const = 0;

  // Hands the terms of `utf8` to `sink` in text order: the same terms as Analyze, without
  // keeping them, for callers that use each term once (indexing).
  virtual void AnalyzeInto(std::string_view utf8, TokenSink& sink) const;
};

// The names GetAnalyzer accepts: "keyword", "standard", the 20 language names, "wordseg".
std::span<const std::string_view> AnalyzerNames();

// Returns the process-wide analyzer called `name`, building it on first use (the "wordseg"
// dictionaries take a moment to load). The pointer stays valid until the process exits.
// Fails with "unknown analyzer: <name>" for a name outside AnalyzerNames(), or with the
// reason its resources could not be loaded; a failed build is tried again on the next call.
Result<const Analyzer*> GetAnalyzer(std::string_view name);

}  // namespace korvid::fts::analysis
