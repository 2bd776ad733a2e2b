// Stop-word lists per language, compiled in from the stopwords-iso package at build time.
#pragma once

#include <span>
#include <string_view>

namespace korvid::fts::analysis {

// The words of `lang` (a stopwords-iso code such as "de") as the package spells them, or an
// empty list for a language the build did not include. The lists live for the whole process.
std::span<const std::string_view> StopWordList(std::string_view lang);

}  // namespace korvid::fts::analysis
