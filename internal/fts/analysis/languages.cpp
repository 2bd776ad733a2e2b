/*
 * Maps a language code to its label and analyzer name through one constant table, scanned row by
 * row. The lookups by code go through Find, which gives the first row for an unknown code, so only
 * turning the analyzer name into an Analyzer can return an error. The list for display is a
 * separate, sorted copy with its own strings.
 */
#include "internal/fts/analysis/languages.h"

#include <algorithm>

namespace korvid::fts::analysis {

// Find falls back on row 0, so "standard" has to stay first. Codes may share an analyzer, as both
// English rows do with "en".
const std::array<FTSLanguage, 25> ftsLanguages = {{
    {"standard", "Standard", "standard"},
    {"ar", "Arabic", "ar"},
    {"zh-Hans", "简体中文", "wordseg"},
    {"zh-Hant", "繁体中文", "wordseg"},
    {"hr", "Croatian / Hrvatski jezik", "hr"},
    {"da", "Danish / Dansk", "da"},
    {"nl", "Dutch / Nederlands", "nl"},
    {"en-US", "English (American)", "en"},
    {"en-GB", "English (British)", "en"},
    {"fi", "Finnish / Suomi kieli", "fi"},
    {"fr", "French / Français", "fr"},
    {"de", "German / Deutsch", "de"},
    // The label names the language in its own script, like the other rows.
    {"hi", "Hindi / हिन्दी", "hi"},
    {"hu", "Hungarian / magyar", "hu"},
    {"it", "Italian / Italiano", "it"},
    {"ja", "Japanese / 日本语", "wordseg"},
    {"no", "Norwegian / norsk", "no"},
    {"fa", "Persian / Fārsī", "fa"},
    {"pl", "Polish / Polski", "pl"},
    {"pt", "Portuguese / Português", "pt"},
    {"ro", "Romanian / limba română", "ro"},
    {"ru", "Russian / Русский язык", "ru"},
    {"sv", "Swedish / svenska", "sv"},
    {"es", "Spanish / Español", "es"},
    {"tr", "Turkish / Türkçe", "tr"},
}};

namespace {

// Compares codes exactly, case included: "en-us" misses "en-US" and gets the first row.
const FTSLanguage& Find(std::string_view code) {
  for (const FTSLanguage& lang : ftsLanguages) {
    if (lang.Code == code) return lang;
  }
  return ftsLanguages[0];
}

}  // namespace

std::vector<displayLanguage> GenDisplayLanguages() {
  std::vector<displayLanguage> out;
  out.reserve(ftsLanguages.size());
  for (const FTSLanguage& lang : ftsLanguages) {
    out.push_back({std::string(lang.Code), std::string(lang.Full)});
  }
  // std::string compares as unsigned bytes (char_traits<char>::lt), which is the order wanted.
  std::stable_sort(out.begin(), out.end(), [](const displayLanguage& a, const displayLanguage& b) {
    // The label alone decides, so "Standard" loses its first place and lands between "Spanish /
    // Español" and "Swedish / svenska".
    return a.Full < b.Full;
  });
  return out;
}

std::string_view GetLanguageByLang(std::string_view code) { return Find(code).Full; }

std::string_view AnalyzerNameForLanguage(std::string_view code) { return Find(code).Analyzer; }

Result<const Analyzer*> AnalyzerForLanguage(std::string_view code) {
  return GetAnalyzer(AnalyzerNameForLanguage(code));
}

}  // namespace korvid::fts::analysis
