// The indexing languages: each language code an administrator can choose for the full-text
// index, its display label, and the analyzer that indexes free text in that language.
//
// Codes and analyzer names are stored with every full-text mapping and must never change.
// A code missing from the table (such as "en", the code of the very first index) behaves as
// "standard". Everything here is constant data: safe from any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/fts/analysis/analysis.h"

namespace korvid::fts::analysis {

struct FTSLanguage {
  std::string_view Code;      // BCP 47 tag, or "standard"
  std::string_view Full;      // display label
  std::string_view Analyzer;  // analyzer name for GetAnalyzer
};

// The table of indexing languages, "standard" first.
extern const std::array<FTSLanguage, 25> ftsLanguages;

// A language as the settings page lists it.
struct displayLanguage {
  std::string Code;
  std::string Full;

  friend bool operator==(const displayLanguage&, const displayLanguage&) = default;
};

// Every row of the table, sorted by label in ascending byte order (so the Chinese and
// Japanese labels come after the Latin ones).
std::vector<displayLanguage> GenDisplayLanguages();

// The label of `code`; "Standard" for a code that is not in the table.
std::string_view GetLanguageByLang(std::string_view code);

// The analyzer name of `code`; "standard" for a code that is not in the table.
std::string_view AnalyzerNameForLanguage(std::string_view code);

// GetAnalyzer(AnalyzerNameForLanguage(code)).
Result<const Analyzer*> AnalyzerForLanguage(std::string_view code);

}  // namespace korvid::fts::analysis
