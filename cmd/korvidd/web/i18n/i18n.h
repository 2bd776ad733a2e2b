// Translation of interface texts.
//
// Texts are looked up by their English source text ("Login required.") in a catalogue compiled
// into the daemon (web/locales/messages.json: a flat JSON object from source text to
// translation), then formatted printf-style with the caller's values:
//
//   TranslateF("en_US", "Deleted %d messages of %s.", std::vector<std::string>{"3", "ann"});
//
// Formatting knows %s, %d and %v, each of which prints the next value as it is, and %% for a
// percent sign. A verb with no value left stays in the text as written, values past the last
// verb are dropped, and any other '%' sequence is copied unchanged: a translation with a typo
// still shows, never fails.
//
// Thread-safety: the daemon calls InitI18n once at start-up, before the web server takes
// requests; it publishes a catalogue that is never changed or freed afterwards, so TranslateF
// reads it from any number of threads without a lock. Before InitI18n (or after a failed one)
// TranslateF returns the text exactly as given, neither translated nor formatted.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/korvidd/web/engine/loader.h"
#include "corekit/error.h"

namespace korvid::web::i18n {

// The language every unknown or empty language code falls back to.
inline constexpr std::string_view kDefaultLanguage = "en_US";

// Loads the compiled-in catalogue of every supported language and publishes it. Failure:
// "failed in initializing locales: <cause>", and the catalogue in force stays as it was.
Status InitI18n();
// The same from the given files (a language's file by its name, "messages.json" for English):
// lets tests load catalogues whose translations differ from their source texts. Each success
// replaces the catalogue in force; the replaced one stays allocated for readers still using it.
Status InitI18n(std::span<const engine::EmbeddedFile> files);

// The text translated into `language` ("en_US" and "en-US" alike; an unknown language reads as
// English; a text the catalogue lacks is its own translation) and formatted with `values`; the
// text unchanged while no catalogue is loaded.
std::string TranslateF(std::string_view language, std::string_view text,
                       std::span<const std::string> values = {});

// The printf-style substitution of TranslateF alone, without a catalogue.
std::string FormatF(std::string_view format, std::span<const std::string> values);

// The interface languages offered to users: (code, name) pairs, in the order to show them.
std::vector<std::pair<std::string, std::string>> SupportedLanguages();

// Forgets the loaded catalogue so that the behaviour without one can be tested in the same
// process. Never called by the daemon: the catalogue itself stays allocated, so a concurrent
// TranslateF cannot read freed memory.
void UnloadI18nForTesting();

}  // namespace korvid::web::i18n
