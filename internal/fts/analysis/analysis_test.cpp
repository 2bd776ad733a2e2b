/*
 * Exercises the analyzers through the registry and, below them, the word cursor, the word
 * normalizer and the language table. Terms are checked together with byte offsets and word
 * positions, since phrase distances depend on the positions. Where a fast path stands in for ICU,
 * both paths run on the same input and must agree. The remaining tests feed ill-formed bytes to
 * every analyzer and use shared instances from several threads at once.
 */
#include "internal/fts/analysis/analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <random>
#include <ranges>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/fts/analysis/languages.h"
#include "internal/fts/analysis/text.h"

namespace korvid::fts::analysis {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

}  // namespace

// Sits in Token's own namespace rather than the unnamed one, because GoogleTest finds it by
// argument-dependent lookup, which does not look into the unnamed namespace.
inline void PrintTo(const Token& t, std::ostream* os) {
  *os << "{\"" << t.term << "\", " << t.start << ", " << t.end << ", " << t.position << "}";
}

namespace {

// The name must be one that builds: a failed expectation is only recorded, and the result is
// dereferenced either way. The reference may be kept, as the registry never destroys an analyzer.
const Analyzer& Get(std::string_view name) {
  auto a = GetAnalyzer(name);
  EXPECT_TRUE(a.has_value()) << name << ": " << (a ? "" : a.error().message());
  return **a;
}

// Drops offsets and positions, for tests that only care which terms come out.
std::vector<std::string> Terms(std::string_view analyzer, std::string_view text) {
  std::vector<std::string> out;
  for (const Token& t : Get(analyzer).Analyze(text)) out.push_back(t.term);
  return out;
}

// U8_NEXT moves i past one character and sets c negative for an ill-formed sequence. ICU counts in
// 32-bit integers, so the string must be shorter than 2 GiB.
bool IsValidUtf8(std::string_view s) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

TEST(AnalyzerRegistry, EveryNameResolvesToOneSharedInstance) {
  // "keyword", "standard", "wordseg" and 20 languages make 23.
  ASSERT_EQ(AnalyzerNames().size(), 23u);
  for (std::string_view name : AnalyzerNames()) {
    auto first = GetAnalyzer(name);
    ASSERT_TRUE(first.has_value()) << name << ": " << first.error().message();
    EXPECT_EQ((*first)->Name(), name);
    // Compares pointers: a second lookup has to return the very same object, not an equal one.
    EXPECT_EQ(*GetAnalyzer(name), *first) << name;
  }
  auto unknown = GetAnalyzer("klingon");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "unknown analyzer: klingon");
}

TEST(KeywordAnalyzer, KeepsTheWholeValueWithItsCase) {
  EXPECT_THAT(Get("keyword").Analyze("Re: Quarterly REPORT"),
              ElementsAre(Token{"Re: Quarterly REPORT", 0, 20, 1}));
  // An empty value gives no token at all, rather than one empty term.
  EXPECT_THAT(Get("keyword").Analyze(""), IsEmpty());
  // Ill-formed bytes become U+FFFD; the token still covers the whole input.
  EXPECT_THAT(Get("keyword").Analyze("a\xFF"
                                     "b"),
              ElementsAre(Token{"a\uFFFDb", 0, 3, 1}));
}

TEST(StandardAnalyzer, CutsWordsLowerCasesAndKeepsByteOffsets) {
  // "Grüße" is 7 bytes; full-width letters fold to ASCII; the apostrophe stays inside.
  const std::string text = "Grüße, WORLD! don’t ＡＢＣ 42";
  // Offsets count bytes of the input, not of the term. "Grüße," and a space fill bytes 0 to 8, so
  // "world" starts at 9. The curly apostrophe takes 3 bytes, so "don’t" spans 16 to 23 although
  // its term has only 5 bytes, and the three full-width letters take 9 bytes, 24 to 33.
  EXPECT_THAT(
      Get("standard").Analyze(text),
      ElementsAre(Token{"grüße", 0, 7, 1}, Token{"world", 9, 14, 2}, Token{"don't", 16, 23, 3},
                  Token{"abc", 24, 33, 4}, Token{"42", 34, 36, 5}));
  // "standard" has neither stop words nor a stemmer, so "the" stays and "running" is not reduced
  // to "run".
  EXPECT_THAT(Terms("standard", "running the Häuser"), ElementsAre("running", "the", "häuser"));
  EXPECT_THAT(Terms("standard", "  ,;. !! "), IsEmpty());
}

// Words that must reach the same single term in their language (stemming, elision, folding).
struct Meeting {
  std::string_view analyzer;
  std::string_view a;
  std::string_view b;
};

TEST(LanguageAnalyzers, InflectedFormsMeet) {
  const Meeting cases[] = {
      {"de", "Häuser", "Haus"},
      {"en", "running", "run"},
      {"en", "Connections", "connected"},
      {"fr", "maisons", "Maison"},
      {"fr", "l'homme", "hommes"},
      {"fr", "l’avion", "avion"},
      {"it", "gatti", "gatto"},
      {"it", "dell'albero", "alberi"},
      {"es", "canciones", "canción"},
      {"pt", "livros", "livro"},
      {"nl", "boeken", "boek"},
      {"da", "husene", "hus"},
      {"sv", "bilarna", "bil"},
      {"no", "bilene", "bil"},
      {"fi", "talossa", "talo"},
      {"hu", "házak", "ház"},
      {"ro", "cântecele", "cântec"},
      {"ro", "ţară", "țară"},  // cedilla and comma-below spellings
      {"ru", "письма", "письмо"},
      {"tr", "kitaplar", "kitap"},
      {"tr", "İstanbul'da", "istanbul"},
      {"ar", "الكتاب", "كتاب"},
      {"ar", "كِتَاب", "كتاب"},
      {"hi", "लड़के", "लड़का"},
      // No stemmer: only the normal form joins words.
      {"fa", "كتاب", "کتاب"},
      {"fa", "می‌روم", "میروم"},
      {"pl", "KOTA", "kota"},
      {"hr", "KUĆA", "kuća"},
  };
  // The size is asserted first, since two empty results would compare equal and let a dropped word
  // pass as a match.
  for (const Meeting& c : cases) {
    const auto a = Terms(c.analyzer, c.a);
    ASSERT_EQ(a.size(), 1u) << c.analyzer << " " << c.a;
    EXPECT_EQ(a, Terms(c.analyzer, c.b)) << c.analyzer << ": " << c.a << " / " << c.b;
  }
}

TEST(LanguageAnalyzers, LanguagesWithoutStemmerKeepInflections) {
  // These pairs would meet if the language had a stemmer; here they differ because words are only
  // normalized.
  EXPECT_NE(Terms("pl", "kota"), Terms("pl", "kot"));
  EXPECT_NE(Terms("hr", "kuće"), Terms("hr", "kuća"));
  EXPECT_NE(Terms("fa", "کتاب‌ها"), Terms("fa", "کتاب"));
}

TEST(LanguageAnalyzers, DropStopWordsAndKeepPositions) {
  // Some entries are capitalized or, like "ŞI", use the cedilla spelling: a stop word must be
  // recognized after folding, not by its raw bytes.
  const std::pair<std::string_view, std::string_view> stops[] = {
      {"en", "The"}, {"de", "und"}, {"fr", "Le"},  {"it", "il"}, {"es", "el"}, {"pt", "não"},
      {"nl", "de"},  {"da", "og"},  {"sv", "och"}, {"no", "og"}, {"fi", "ja"}, {"hu", "és"},
      {"ro", "și"},  {"ro", "ŞI"},  {"ru", "и"},   {"tr", "ve"}, {"ar", "في"}, {"hi", "और"},
      {"fa", "از"},  {"pl", "i"},   {"hr", "i"},
  };
  for (const auto& [analyzer, word] : stops) {
    EXPECT_THAT(Terms(analyzer, word), IsEmpty()) << analyzer << " " << word;
    // The same word gives one term under "standard", so its absence above comes from the stop list
    // and not from word cutting.
    EXPECT_THAT(Terms("standard", word), ElementsAre(testing::_)) << word;
  }
  // Content words that the raw lists call stop words stay searchable.
  const std::pair<std::string_view, std::string_view> kept[] = {
      {"en", "test"}, {"en", "order"}, {"en", "system"}, {"en", "bill"},
      {"de", "Jahr"}, {"de", "Gott"},  {"de", "Zeit"},
  };
  for (const auto& [analyzer, word] : kept) {
    EXPECT_THAT(Terms(analyzer, word), ElementsAre(testing::_)) << analyzer << " " << word;
  }
  // A dropped stop word leaves its position empty, so phrases keep their distances.
  EXPECT_THAT(Get("en").Analyze("the quick fox"),
              ElementsAre(Token{"quick", 4, 9, 2}, Token{"fox", 10, 13, 3}));
  // "Häuser" takes 7 bytes and "und" sits at 8 to 11, so "Gärten" runs from 12 to 19. It keeps
  // position 3 although only two terms are left.
  EXPECT_THAT(Get("de").Analyze("Häuser und Gärten"),
              ElementsAre(Token{"haus", 0, 7, 1}, Token{"gart", 12, 19, 3}));
}

// Per language: everyday words the raw lists of the stop-word package call stop words
// (greetings, thanks, nouns, verbs of meaning, adjectives, numbers), and function words.
struct StopWordCase {
  std::string_view analyzer;
  std::string_view content;  // words separated by single spaces
  // Each of these must vanish when analysed alone.
  std::vector<std::string_view> function_words;
};

TEST(LanguageAnalyzers, EverydayWordsStayFindableAndFunctionWordsGo) {
  const StopWordCase cases[] = {
      {"ar", "نعم شكرا قال زيارة صباح مساء سنة يوم واحد", {"في", "هذا", "الذي"}},
      {"hr", "hvala posao kuća odmah jedna", {"i", "je", "koji"}},
      {"da", "hej tak god mand stor ny have fem", {"og", "det", "ikke"}},
      {"nl", "bedankt klaar gewoon precies samen twee vroeg", {"de", "het", "niet"}},
      {"en", "thanks order system bill test new work", {"the", "and", "which"}},
      {"fi", "kiitos hyvä uusi aika asia apu huomenna kaksi", {"ja", "että", "olla"}},
      {"fr", "merci bonjour nouveau travail été personne dix", {"le", "et", "dans"}},
      {"de", "danke Jahr Gott Zeit neue Uhr zwei machen möglich zurück", {"und", "die", "nicht"}},
      {"hi", "धन्यवाद घर काम एक दो", {"और", "का", "है"}},
      {"hu", "köszönöm szia új év nagy jó holnap három", {"és", "az", "hogy"}},
      {"it", "grazie nuovo anno giorno città casa bene tre", {"il", "della", "che"}},
      {"no", "takk arbeid folk navn tid ny god si", {"og", "ikke", "som"}},
      {"fa", "مرسی خوب کتاب امروز فردا جدید", {"از", "که", "است"}},
      {"pl", "dziękuję dobrze dzisiaj pan pani dwa nowe", {"i", "jest", "się"}},
      {"pt", "obrigado trabalho novo tempo logo hoje dois", {"não", "de", "que"}},
      {"ro", "mulțumesc bună zi mâine nou doi frumos", {"și", "este", "care"}},
      {"ru", "спасибо новый работа дом город деньги один", {"и", "не", "что"}},
      {"sv", "tack bra dag stor viktig kommer fyra", {"och", "att", "inte"}},
      {"es", "gracias trabajo nuevo tiempo día bueno dos", {"el", "de", "que"}},
      {"tr", "teşekkürler iyi tamam lütfen yeni iki yüz", {"ve", "bu", "için"}},
  };
  // Collects the languages the table has exercised, so that the loop at the end can catch an
  // analyzer without a row.
  std::set<std::string_view> covered;
  for (const StopWordCase& c : cases) {
    covered.insert(c.analyzer);
    for (std::string_view word : c.function_words) {
      EXPECT_THAT(Terms(c.analyzer, word), IsEmpty()) << c.analyzer << " " << word;
    }
    // The views point into c.content, which must outlive them.
    std::vector<std::string_view> words;
    for (auto w : std::views::split(c.content, ' ')) words.emplace_back(w.begin(), w.end());
    // Indexed: every word gives a term at its own position, none is dropped.
    const auto tokens = Get(c.analyzer).Analyze(c.content);
    EXPECT_EQ(tokens.size(), words.size()) << c.analyzer << ": " << c.content;
    // The loop below indexes tokens by word number, so it may only run when the counts match.
    if (tokens.size() != words.size()) continue;
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(tokens[i].position, i + 1) << c.analyzer << " " << words[i];
      // Searched: the word alone gives the term the text was indexed under.
      EXPECT_THAT(Terms(c.analyzer, words[i]), ElementsAre(tokens[i].term))
          << c.analyzer << " " << words[i];
    }
  }
  // Every language analyzer is in the table.
  for (std::string_view name : AnalyzerNames()) {
    // These three are not language analyzers and drop no stop words of a language.
    if (name == "keyword" || name == "standard" || name == "wordseg") continue;
    EXPECT_TRUE(covered.contains(name)) << name;
  }
}

TEST(Analyzers, IllFormedUtf8NeverBreaksAnalysis) {
  // The first literal is split after \xFF because a hex escape takes every hex digit that follows,
  // and "cd" would be read as part of it. Its length of 11 is given since the embedded NUL would
  // otherwise end the string early.
  const std::string inputs[] = {
      std::string("ab\xFF"
                  "cd \xC3 e\0f",
                  11),          // stray bytes, truncated sequence, NUL
      "\xED\xA0\x80surrogate",  // encoded surrogate
      "\xC0\xAFoverlong \xF4\x90\x80\x80 toobig",
      "\x80\x80\x80",
      "北京\xE5\x8C清华大学",  // truncated ideograph between words
      "東京\xFFに住んでいます",
      std::string(1, '\xE5'),
  };
  for (std::string_view name : AnalyzerNames()) {
    for (const std::string& in : inputs) {
      // Whatever the bytes, each term must be well-formed UTF-8 and its span must be non-empty and
      // lie within the original input.
      for (const Token& t : Get(name).Analyze(in)) {
        EXPECT_TRUE(IsValidUtf8(t.term)) << name;
        EXPECT_LT(t.start, t.end) << name;
        EXPECT_LE(t.end, in.size()) << name;
      }
    }
  }
  // The stray byte is at 2, the cut-off sequence at 6 and the NUL at 9, so the words start at 0,
  // 3, 8 and 10. Positions run on without gaps, because bytes that only separate words are not
  // counted.
  EXPECT_THAT(Get("standard")
                  .Analyze(std::string("ab\xFF"
                                       "cd \xC3 e\0f",
                                       11)),
              ElementsAre(Token{"ab", 0, 2, 1}, Token{"cd", 3, 5, 2}, Token{"e", 8, 9, 3},
                          Token{"f", 10, 11, 4}));
}

TEST(WordBreak, LongTextIsCutInWindowsWithoutLosingWords) {
  // The cursor is used directly here, so the set-up that creating a text analyzer would do has to
  // be done by hand.
  ASSERT_TRUE(InitWordBreak().has_value());
  std::string text;
  // Each line holds four words, with 北京 counting as one, and is 25 to 27 bytes long. A window of
  // 64 bytes therefore ends inside a line again and again.
  for (int i = 0; i < 200; ++i) text += "Grüße wörter 北京 " + std::to_string(i) + "\n";
  auto words = [&](std::size_t window) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    WordBreakCursor cursor(text, window);
    std::size_t s = 0;
    std::size_t e = 0;
    while (cursor.Next(&s, &e)) out.emplace_back(s, e);
    return out;
  };
  const auto whole = words(WordBreakCursor::kDefaultWindowBytes);
  // 200 lines of four words.
  ASSERT_EQ(whole.size(), 800u);
  // Compares start and end of every word, so a word cut in two or shifted by a window's offset
  // shows up, not only a wrong count.
  EXPECT_EQ(words(64), whole);
  // Without white space to end a window on, a window still ends between characters.
  const std::string solid = std::string(300, 'x') + "ü" + std::string(300, 'x');
  // The text is one long word many times the window, so it has to be cut somewhere inside.
  WordBreakCursor cursor(solid, 64);
  std::size_t s = 0;
  std::size_t e = 0;
  std::size_t covered = 0;
  while (cursor.Next(&s, &e)) covered += e - s;
  // 300 letters, 2 bytes for "ü" and 300 letters: the pieces add up to the full length, however
  // many there are.
  EXPECT_EQ(covered, 602u);
}

// ASCII stretches are cut by a table instead of ICU; the words must be the ones ICU finds,
// in pure ASCII and where ASCII meets other scripts, combining marks, emoji and spaces.
TEST(WordBreak, AsciiTableCutsAsIcuDoes) {
  ASSERT_TRUE(InitWordBreak().has_value());
  // With fast set the cursor may use the ASCII table; without it ICU cuts everything and serves as
  // the reference.
  auto words = [](std::string_view text, bool fast) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    WordBreakCursor cursor(text, WordBreakCursor::kDefaultWindowBytes, fast);
    std::size_t s = 0;
    std::size_t e = 0;
    while (cursor.Next(&s, &e)) out.emplace_back(s, e);
    return out;
  };
  // Makes about 6.5 KB in which ASCII and non-ASCII words alternate 300 times, so the cursor
  // changes over between its two ways of cutting repeatedly.
  std::string long_mixed;
  for (int i = 0; i < 300; ++i) long_mixed += "Straße " + std::to_string(i) + " ist lang. ";
  const std::vector<std::string> table = {
      "",
      "   \r\n\t",
      "Hello, world! Don't stop: it's 3.14, 1,000 or 1;2 but a;b a:b a..b a.b.c 1.2.3.a",
      "x@y.com <mailto:a.b@c.de> http://a.b/c?d=e&f_g=1",
      "_ __ ___ a_ _a 1_ _1 a_.b 1._2 a1.b 1a.b a.1 1.a 'quoted' 1'2 a' 'a",
      "line\r\nnext\vvt\fff\x01\x7f end",
      "Grüße aus Köln, café naïve résumé",
      "e\u0301 a \u0301b a\u200db a\u00adb",
      "北京 is big; 私は東京に住んでいます。 and English",
      "mixed北京text ｶﾀｶﾅ カタカナ123",
      "ภาษาไทย ok ไทย",
      "\U0001F1E9\U0001F1EA flag \U0001F469\u200d\U0001F4BB dev",
      "\u05e9\u05dc\u05d5\u05dd \"a\" \u05d0\"\u05d1",
      "full\uff1awidth nbsp\u00a0x zwsp\u200bx ideo\u3000space",
      std::string(5000, 'a') + "\u00e9 " + std::string(100, 'b'),
      long_mixed,
  };
  for (const std::string& text : table) EXPECT_EQ(words(text, true), words(text, false)) << text;

  // Punctuation that joins or splits words depending on its neighbours, such as "a.a" against
  // "a.7", is mixed with marks, joiners and other scripts; random chains reach combinations the
  // table above does not list.
  const std::vector<std::string_view> pieces = {
      "a",          "Z",      "7",      ".",      "'",    ",",    ";",    ":",
      "_",          "@",      "\"",     "-",      " ",    "  ",   "\n",   "\r\n",
      "\t",         "\u00e9", "\u0301", "\u2019", "北京", "カタ", "ภาษา", "\u05e9",
      "\U0001F1E9", "\u200d", "\u00a0", "\uff1a", "word"};
  // The fixed seed makes each run use the same texts. The C++ standard fixes the output of
  // mt19937, and taking the remainder instead of using a distribution keeps the choice equal
  // across standard libraries.
  std::mt19937 rng(20240);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Between 1 and 24 pieces.
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    // An assertion rather than an expectation: the first mismatch prints its text and ends the
    // test instead of being followed by thousands more.
    ASSERT_EQ(words(text, true), words(text, false)) << text;
  }
}

// Words of ASCII and Latin-1 letters skip ICU; each such character, alone and inside a word,
// must come out as ICU makes it under every folding, and other words must still reach ICU.
TEST(NormalizeWord, Latin1ShortcutMatchesIcu) {
  std::vector<std::string> words;
  // Runs past the end of Latin-1 at 0xFF, so characters just outside the shortcut are compared as
  // well.
  for (UChar32 c = 0x21; c <= 0x24F; ++c) {
    // Leaves out DEL and the control characters 0x80 to 0x9F.
    if (c == 0x7F || (c >= 0x80 && c < 0xA0)) continue;
    char buf[4];
    std::int32_t len = 0;
    // The macro does not check bounds, but four bytes hold any UTF-8 character and this range
    // needs at most two. It also advances len, which must start at zero.
    U8_APPEND_UNSAFE(buf, len, c);
    const std::string ch(buf, static_cast<std::size_t>(len));
    words.push_back(ch);
    // Puts letters to be lower-cased on both sides, so that a shortcut which stops at the
    // character or skips the rest is noticed.
    words.push_back("Ab" + ch + "Z9");
  }
  for (const char* w : {"", "StraßE", "ÄÖÜäöüß", "CAFÉ", "İstanbul", "Iİı", "ﬁnance", "Œuvre",
                        "ŞţȘ", "don\u2019t", "e\u0301", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}) {
    words.push_back(w);
  }
  // Every word runs under every folding, as the same letter may come out differently in each.
  for (Fold fold :
       {Fold::kGeneric, Fold::kTurkish, Fold::kArabic, Fold::kPersian, Fold::kRomanian}) {
    for (const std::string& w : words) {
      std::string fast;
      std::string icu;
      NormalizeWord(w, fold, &fast);
      NormalizeWordWithIcu(w, fold, &icu);
      EXPECT_EQ(fast, icu) << w << " fold " << static_cast<int>(fold);
    }
  }
}

TEST(Analyzers, ConcurrentUseGivesTheSameTerms) {
  const std::string text =
      "Die Häuser der Stadt; running connections; लड़के और लड़कियाँ; 我来到北京清华大学; "
      "私は東京に住んでいます。";
  const std::vector<std::string_view> names = {"de", "en", "hi", "tr", "wordseg", "standard"};
  std::vector<std::vector<Token>> expected;
  // Computed before any thread starts, which also builds the analyzers. The threads then share
  // finished instances, though each still makes its own stemmers on first use.
  for (std::string_view n : names) expected.push_back(Get(n).Analyze(text));

  std::vector<std::thread> threads;
  // One counter per thread: each thread writes only its own element, so no lock is needed.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while threads run; what is captured by reference
    // lives until the join.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        for (std::size_t i = 0; i < names.size(); ++i) {
          // Compares whole tokens, so wrong offsets or positions count as well as wrong terms.
          if (Get(names[i]).Analyze(text) != expected[i]) ++mismatches[t];
        }
      }
    });
  }
  // The counters may only be read once all threads have finished.
  for (auto& th : threads) th.join();
  EXPECT_THAT(mismatches, ElementsAre(0, 0, 0, 0));
}

TEST(Languages, TableCodesLabelsAndAnalyzers) {
  EXPECT_EQ(ftsLanguages.size(), 25u);
  // Several table codes can share one analyzer, as both English variants do, so codes and analyzer
  // names are different sets.
  EXPECT_EQ(AnalyzerNameForLanguage("en-US"), "en");
  EXPECT_EQ(AnalyzerNameForLanguage("en-GB"), "en");
  for (std::string_view code : {"zh-Hans", "zh-Hant", "ja"}) {
    EXPECT_EQ(AnalyzerNameForLanguage(code), "wordseg") << code;
  }
  // Codes outside the table, notably "en" of the first index, behave as "standard".
  for (std::string_view code : {"en", "", "xx", "DE"}) {
    // The lookup is case-sensitive: "DE" falls back to the default although "de" is in the table.
    EXPECT_EQ(GetLanguageByLang(code), "Standard") << code;
    EXPECT_EQ(AnalyzerNameForLanguage(code), "standard") << code;
  }
  EXPECT_EQ(GetLanguageByLang("de"), "German / Deutsch");
  for (const FTSLanguage& lang : ftsLanguages) {
    // Ties the table to the registry: every analyzer it names must build and report that same
    // name.
    auto a = AnalyzerForLanguage(lang.Code);
    ASSERT_TRUE(a.has_value()) << lang.Code;
    EXPECT_EQ((*a)->Name(), lang.Analyzer);
  }
}

TEST(Languages, DisplayOrderIsByteOrderOfLabels) {
  const auto langs = GenDisplayLanguages();
  ASSERT_EQ(langs.size(), 25u);
  // The order follows the labels, not the codes.
  EXPECT_EQ(langs.front(), (displayLanguage{"ar", "Arabic"}));
  // Both labels begin with the lead byte 0xE7, above any Latin letter, and 简 (U+7B80) comes before
  // 繁 (U+7E41).
  EXPECT_EQ(langs[langs.size() - 2], (displayLanguage{"zh-Hans", "简体中文"}));
  EXPECT_EQ(langs.back(), (displayLanguage{"zh-Hant", "繁体中文"}));
  for (std::size_t i = 1; i < langs.size(); ++i) {
    // Strictly less, so this also proves that no two labels are equal.
    EXPECT_LT(langs[i - 1].Full, langs[i].Full);
  }
}

}  // namespace
}  // namespace korvid::fts::analysis
