/*
 * Builds each analyzer on first request and keeps it for the life of the process, published
 * through an atomic pointer. Text runs through one pipeline: ill-formed bytes are spaced out,
 * words are cut, and each word is normalized, freed of elision, checked against the stop words,
 * stemmed and handed to a sink. Stop lists pass through the same normalizing and elision steps
 * when an analyzer is created, so both sides compare alike. Analyzers do not change afterwards and
 * are shared; stemmers carry state and are kept per thread.
 */
#include <libstemmer.h>
#include <xapian.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal/fts/analysis/analysis.h"
#include "internal/fts/analysis/stopwords.h"
#include "internal/fts/analysis/text.h"
#include "internal/fts/analysis/wordseg/wordseg.h"

namespace korvid::fts::analysis {
namespace {

enum class Elision {
  kNone,
  kFrench,   // "l'avion" -> "avion"
  kItalian,  // "dell'anno" -> "anno"
  kTurkish,  // "İstanbul'da" -> "istanbul": the suffix after the apostrophe goes
};

// How one text analyzer treats words after segmentation.
struct TextSpec {
  std::string_view name;
  std::string_view stop_lang;  // stopwords-iso code; empty for no stop words
  const char* xapian_stemmer;  // Xapian's Snowball algorithm, or nullptr
  const char* libstemmer;      // libstemmer's algorithm when Xapian lacks one, or nullptr
  Fold fold;
  Elision elision;
};

// Analyzers hold references to these rows and the per-thread stemmers are keyed by their
// addresses, so the table must stay in static storage. A row is reachable through GetAnalyzer only
// if its name is also in kAnalyzerNames.
constexpr std::array<TextSpec, 21> kTextSpecs = {{
    {"standard", "", nullptr, nullptr, Fold::kGeneric, Elision::kNone},
    {"ar", "ar", "arabic", nullptr, Fold::kArabic, Elision::kNone},
    {"hr", "hr", nullptr, nullptr, Fold::kGeneric, Elision::kNone},
    {"da", "da", "danish", nullptr, Fold::kGeneric, Elision::kNone},
    {"nl", "nl", "dutch", nullptr, Fold::kGeneric, Elision::kNone},
    {"en", "en", "english", nullptr, Fold::kGeneric, Elision::kNone},
    {"fi", "fi", "finnish", nullptr, Fold::kGeneric, Elision::kNone},
    {"fr", "fr", "french", nullptr, Fold::kGeneric, Elision::kFrench},
    {"de", "de", "german", nullptr, Fold::kGeneric, Elision::kNone},
    {"hi", "hi", nullptr, "hindi", Fold::kGeneric, Elision::kNone},
    {"hu", "hu", "hungarian", nullptr, Fold::kGeneric, Elision::kNone},
    {"it", "it", "italian", nullptr, Fold::kGeneric, Elision::kItalian},
    {"no", "no", "norwegian", nullptr, Fold::kGeneric, Elision::kNone},
    {"fa", "fa", nullptr, nullptr, Fold::kPersian, Elision::kNone},
    {"pl", "pl", nullptr, nullptr, Fold::kGeneric, Elision::kNone},
    {"pt", "pt", "portuguese", nullptr, Fold::kGeneric, Elision::kNone},
    {"ro", "ro", "romanian", nullptr, Fold::kRomanian, Elision::kNone},
    {"ru", "ru", "russian", nullptr, Fold::kGeneric, Elision::kNone},
    {"sv", "sv", "swedish", nullptr, Fold::kGeneric, Elision::kNone},
    {"es", "es", "spanish", nullptr, Fold::kGeneric, Elision::kNone},
    {"tr", "tr", "turkish", nullptr, Fold::kTurkish, Elision::kTurkish},
}};

// Also fixes the number of slots in GetAnalyzer. Each name must be one that Build knows.
constexpr std::array<std::string_view, 23> kAnalyzerNames = {
    "keyword", "standard", "ar", "hr", "da", "nl", "en", "fi", "fr", "de", "hi",      "hu",
    "it",      "no",       "fa", "pl", "pt", "ro", "ru", "sv", "es", "tr", "wordseg",
};

// Expects a normalized term: lower case, with a straight apostrophe. In French, "l'avion" has its
// apostrophe at 1 and loses the first 2 bytes, while "aujourd'hui" stays whole because "aujourd"
// is not in the list. In Turkish all from the apostrophe on goes, so a term can end up empty and
// callers must check for that.
void RemoveElision(Elision elision, std::string* term) {
  if (elision == Elision::kNone) return;
  const std::size_t apos = term->find('\'');
  if (apos == std::string::npos) return;
  if (elision == Elision::kTurkish) {
    term->resize(apos);
    return;
  }
  static const std::unordered_set<std::string_view> kFrench = {
      "l", "m", "t", "qu", "n", "s", "j", "d", "c", "jusqu", "quoiqu", "lorsqu", "puisqu"};
  static const std::unordered_set<std::string_view> kItalian = {
      "c",    "l",    "all",  "dall", "dell", "nell", "sull", "coll", "pell", "gl", "agl",
      "dagl", "degl", "negl", "sugl", "un",   "m",    "t",    "s",    "v",    "d"};
  const auto& articles = elision == Elision::kFrench ? kFrench : kItalian;
  if (articles.contains(std::string_view(*term).substr(0, apos))) term->erase(0, apos + 1);
}

// A stemmer for one thread; Snowball stemmers keep state between calls.
class Stemmer {
 public:
  virtual ~Stemmer() = default;
  // Replaces *term (lower case UTF-8) by its stem; leaves it alone when stemming fails.
  virtual void Stem(std::string* term) = 0;
};

class XapianStemmer final : public Stemmer {
 public:
  // Xapian throws for a language it does not know; NewStemmer turns that into a failed Result.
  explicit XapianStemmer(const char* language) : stem_(language) {}
  void Stem(std::string* term) override {
    try {
      std::string stem = stem_(*term);
      // An empty stem would lose the word, so the unstemmed term is kept instead.
      if (!stem.empty()) *term = std::move(stem);
    } catch (const Xapian::Error&) {
    }
  }

 private:
  Xapian::Stem stem_;
};

class SnowballStemmer final : public Stemmer {
 public:
  // Takes ownership of the stemmer, which must not be null.
  explicit SnowballStemmer(sb_stemmer* stemmer) : stemmer_(stemmer) {}
  ~SnowballStemmer() override { sb_stemmer_delete(stemmer_); }
  void Stem(std::string* term) override {
    // The result lies in a buffer of the stemmer that the next call overwrites, so it is copied
    // into *term. A null result means the call failed.
    const sb_symbol* out = sb_stemmer_stem(
        stemmer_, reinterpret_cast<const sb_symbol*>(term->data()), static_cast<int>(term->size()));
    const int len = out == nullptr ? 0 : sb_stemmer_length(stemmer_);
    if (len > 0) term->assign(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  }

 private:
  sb_stemmer* stemmer_;
};

// Has three outcomes: a stemmer, an error, or success with a null pointer for a language without
// one, such as "pl". Xapian's algorithm is preferred when a row names both.
Result<std::unique_ptr<Stemmer>> NewStemmer(const TextSpec& lang) {
  if (lang.xapian_stemmer != nullptr) {
    try {
      return std::unique_ptr<Stemmer>(new XapianStemmer(lang.xapian_stemmer));
    } catch (const Xapian::Error& e) {
      return Fail("failed in creating the {} stemmer. error={}", lang.xapian_stemmer,
                  e.get_description());
    }
  }
  if (lang.libstemmer != nullptr) {
    sb_stemmer* stemmer = sb_stemmer_new(lang.libstemmer, "UTF_8");
    if (stemmer == nullptr) return Fail("failed in creating the {} stemmer", lang.libstemmer);
    return std::unique_ptr<Stemmer>(new SnowballStemmer(stemmer));
  }
  return std::unique_ptr<Stemmer>();
}

// The calling thread's stemmer for `lang`, or nullptr when the language has none. Every lang
// was checked to build its stemmer when its analyzer was created.
Stemmer* ThreadStemmer(const TextSpec& lang) {
  if (lang.xapian_stemmer == nullptr && lang.libstemmer == nullptr) return nullptr;
  // One map per thread, so no stemmer is ever shared and no lock is needed; it is destroyed when
  // the thread ends.
  thread_local std::unordered_map<const TextSpec*, std::unique_ptr<Stemmer>> stemmers;
  auto& slot = stemmers[&lang];
  // Empty on first use and after a failed attempt, which is thus repeated on the next call;
  // meanwhile words go unstemmed.
  if (slot == nullptr) {
    auto made = NewStemmer(lang);
    if (made) slot = std::move(*made);
  }
  return slot.get();
}

// Together with std::equal_to<> this lets the stop-word set be searched by a string_view without
// building a string for each word.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Keeps the tokens handed to it, for Analyze on top of AnalyzeInto.
class TokenCollector final : public TokenSink {
 public:
  explicit TokenCollector(std::size_t expected) { tokens.reserve(expected); }
  void Add(std::string_view term, std::size_t start, std::size_t end,
           std::uint32_t position) override {
    // The term is copied because the view is only good during the call.
    tokens.push_back({std::string(term), start, end, position});
  }
  std::vector<Token> tokens;
};

class KeywordAnalyzer final : public Analyzer {
 public:
  std::string_view Name() const override { return "keyword"; }
  std::vector<Token> Analyze(std::string_view utf8) const override {
    TokenCollector out(1);
    AnalyzeInto(utf8, out);
    // tokens is a member, not a local variable, so without the move the vector would be copied.
    return std::move(out.tokens);
  }
  void AnalyzeInto(std::string_view utf8, TokenSink& sink) const override {
    if (utf8.empty()) return;
    std::string storage;
    // The span covers the original bytes even when the term is longer: "a", 0xFF, "b" is 3 bytes
    // in, but 5 bytes out with U+FFFD.
    sink.Add(ReplaceInvalidUtf8(utf8, &storage), 0, utf8.size(), 1);
  }
};

// Unicode word segmentation, normal form, stop words and stemming, per TextSpec.
class TextAnalyzer final : public Analyzer {
 public:
  static Result<std::unique_ptr<Analyzer>> Create(const TextSpec& lang) {
    if (auto st = InitWordBreak(); !st) return Fail(st.error());
    // Built only to see whether it can be, then dropped. ThreadStemmer has no way to report an
    // error later.
    if (auto stemmer = NewStemmer(lang); !stemmer) return Fail(stemmer.error());
    auto analyzer = std::unique_ptr<TextAnalyzer>(new TextAnalyzer(lang));
    if (!lang.stop_lang.empty()) {
      const auto words = StopWordList(lang.stop_lang);
      // An empty list is an error here, since the analyzer would otherwise silently index every
      // stop word.
      if (words.empty()) return Fail("no stop words for language {}", lang.stop_lang);
      std::string term;
      for (std::string_view word : words) {
        // The lists are spelt like text, so they take the same way to a term.
        NormalizeWord(ReplaceInvalidUtf8(word), lang.fold, &term);
        RemoveElision(lang.elision, &term);
        // Stored unstemmed, as the lookup takes place before stemming. Spellings that normalize
        // alike merge into one entry.
        if (!term.empty()) analyzer->stop_words_.insert(term);
      }
    }
    return std::unique_ptr<Analyzer>(std::move(analyzer));
  }

  std::string_view Name() const override { return spec_.name; }

  std::vector<Token> Analyze(std::string_view utf8) const override {
    // Only a starting capacity, assuming about six bytes per word; the vector grows if there are
    // more.
    TokenCollector out(utf8.size() / 6);
    AnalyzeInto(utf8, out);
    return std::move(out.tokens);
  }

  void AnalyzeInto(std::string_view utf8, TokenSink& sink) const override {
    std::string storage;
    // Offsets found in this text are reported as offsets into utf8, so the replacement must leave
    // every byte where it was.
    const std::string_view text = SpaceOutInvalidUtf8(utf8, &storage);
    // Fetched once for the whole text; it belongs to this thread and must not be handed to
    // another.
    Stemmer* stemmer = ThreadStemmer(spec_);
    std::uint32_t position = 0;
    std::string term;
    ForEachWord(text, [&](std::size_t start, std::size_t end) {
      // Counts before any word is dropped: in "the quick fox" the words left over get positions 2
      // and 3.
      ++position;
      NormalizeWord(text.substr(start, end - start), spec_.fold, &term);
      RemoveElision(spec_.elision, &term);
      if (term.empty()) return;
      // Must come before stemming, because the set holds whole words and a stem could miss its
      // entry or hit another word's.
      if (!stop_words_.empty() && stop_words_.find(std::string_view(term)) != stop_words_.end()) {
        return;
      }
      if (stemmer != nullptr) stemmer->Stem(&term);
      sink.Add(term, start, end, position);
    });
  }

 private:
  explicit TextAnalyzer(const TextSpec& lang) : spec_(lang) {}

  // Refers to a row of kTextSpecs, whose address also identifies the stemmer in ThreadStemmer.
  const TextSpec& spec_;
  // Filled in Create and only read afterwards, which is why threads need no lock.
  std::unordered_set<std::string, StringHash, std::equal_to<>> stop_words_;
};

Result<std::unique_ptr<Analyzer>> Build(std::string_view name) {
  if (name == "keyword") return std::unique_ptr<Analyzer>(new KeywordAnalyzer());
  if (name == "wordseg") return wordseg::NewAnalyzer({});
  for (const TextSpec& lang : kTextSpecs) {
    if (lang.name == name) return TextAnalyzer::Create(lang);
  }
  return Fail("unknown analyzer: {}", name);
}

// One lazily built instance per name. The mutex of a slot guards building it; readers that
// find the instance built never take it.
struct Slot {
  std::mutex mu;
  std::atomic<const Analyzer*> instance{nullptr};
};

}  // namespace

// Serves analyzers that implement only Analyze. One whose Analyze is built on AnalyzeInto, like
// those above, must override this too, or the two would call each other without end.
void Analyzer::AnalyzeInto(std::string_view utf8, TokenSink& sink) const {
  for (const Token& t : Analyze(utf8)) sink.Add(t.term, t.start, t.end, t.position);
}

std::span<const std::string_view> AnalyzerNames() { return kAnalyzerNames; }

Result<const Analyzer*> GetAnalyzer(std::string_view name) {
  static std::array<Slot, kAnalyzerNames.size()> slots;
  // The size of the array stands for "not found".
  std::size_t index = kAnalyzerNames.size();
  for (std::size_t i = 0; i < kAnalyzerNames.size(); ++i) {
    if (kAnalyzerNames[i] == name) index = i;
  }
  if (index == kAnalyzerNames.size()) return Fail("unknown analyzer: {}", name);

  Slot& slot = slots[index];
  // The acquire pairs with the release store below, so a thread that sees the pointer also sees
  // the finished analyzer behind it.
  if (const Analyzer* a = slot.instance.load(std::memory_order_acquire)) return a;
  std::lock_guard lock(slot.mu);
  // Another thread may have built it while this one waited for the lock.
  if (const Analyzer* a = slot.instance.load(std::memory_order_acquire)) return a;
  auto built = Build(name);
  // The slot stays empty on failure, so the next call tries again.
  if (!built) return Fail(built.error().Wrap(fmt::format("failed in creating analyzer {}", name)));
  // Process-wide and never destroyed: threads may still analyse during static destruction.
  const Analyzer* a = built->release();
  slot.instance.store(a, std::memory_order_release);
  return a;
}

}  // namespace korvid::fts::analysis
