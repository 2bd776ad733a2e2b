/*
 * Cuts mixed text in one left-to-right scan and turns the pieces into index terms. Cut gathers
 * neighbouring CJK characters into a run, hands the text before it to ForEachWord, and sends the
 * run to MeCab if it holds kana or, stretch by stretch, to the dictionary cutter if not. The
 * cutters add the base of their piece to their offsets, so segments come out as byte ranges of the
 * whole text, in order.
 */
#include "internal/fts/analysis/wordseg/wordseg.h"

#include <mecab.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <utility>

#include "internal/fts/analysis/text.h"

#ifndef KORVID_JIEBA_DICT
#define KORVID_JIEBA_DICT "/usr/lib/python3/dist-packages/jieba/dict.txt"
#endif

namespace korvid::fts::analysis::wordseg {
namespace {

// Where Debian's mecab-ipadic-utf8 installs the IPA dictionary in UTF-8.
constexpr const char* kIpadicUtf8Dir = "/var/lib/mecab/dic/ipadic-utf8";

// Every class but kOther extends a CJK run; a single kKana makes the run Japanese, and in other
// runs kCjkPunct only separates the kHan stretches.
enum class CharClass { kOther, kHan, kKana, kCjkPunct };

CharClass Classify(UChar32 c) {
  if (c < 0x2E80) return CharClass::kOther;  // below the CJK blocks: Latin, Cyrillic, ...
  UErrorCode st = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &st);
  // Tested before the punctuation ranges because 々 (U+3005) and 〇 (U+3007) lie inside U+3000 to
  // U+303F yet have the Han script, and must stay part of words.
  if (script == USCRIPT_HAN) return CharClass::kHan;
  if (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA) return CharClass::kKana;
  // Prolonged sound marks and sound marks are script-neutral but only ever Japanese.
  if (c == 0x30FC || c == 0xFF70 || c == 0x309B || c == 0x309C) return CharClass::kKana;
  // Full-width letters and digits are left to kOther, so Ａ is cut at Unicode word boundaries while
  // ！ stays in the run. The middle dot U+30FB alone does not make a run Japanese.
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFE30 && c <= 0xFE4F) || c == 0x30FB ||
      (c >= 0xFF01 && c <= 0xFF65 && !u_isalnum(c))) {
    return CharClass::kCjkPunct;
  }
  return CharClass::kOther;
}

bool IsWordless(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0) continue;
    if (u_ispunct(c) || u_isUWhiteSpace(c)) continue;
    const auto type = static_cast<UCharCategory>(u_charType(c));
    if (type == U_MATH_SYMBOL || type == U_CURRENCY_SYMBOL || type == U_MODIFIER_SYMBOL ||
        type == U_OTHER_SYMBOL || type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) {
      continue;
    }
    return false;
  }
  return true;
}

// Decodes the character at byte `i` of valid UTF-8 `text`; sets *next past it.
UChar32 CharAt(std::string_view text, std::size_t i, std::size_t* next) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  if (p[i] < 0x80) {
    *next = i + 1;
    return p[i];
  }
  std::int32_t j = 0;
  UChar32 c = 0;
  // Four bytes hold the longest UTF-8 character; taking the smaller of that and the rest keeps the
  // read inside `text`.
  const auto len = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - i, 4));
  U8_NEXT(p + i, j, len, c);
  *next = i + static_cast<std::size_t>(j);
  return c;
}

}  // namespace

std::string DefaultDictionaryPath() { return KORVID_JIEBA_DICT; }

// Defined here so that the header needs no MeCab types. The tagger was made from the model and so
// is deleted first; either pointer may still be null when Create gives up halfway.
struct Segmenter::MeCabModel {
  MeCab::Model* model = nullptr;
  MeCab::Tagger* tagger = nullptr;

  ~MeCabModel() {
    delete tagger;
    delete model;
  }
};

Segmenter::Segmenter(Dictionary dict, std::unique_ptr<MeCabModel> mecab)
    : dict_(std::move(dict)), mecab_(std::move(mecab)) {}

// Must stand after MeCabModel is complete, since destroying the unique_ptr deletes one.
Segmenter::~Segmenter() = default;

Result<std::unique_ptr<Segmenter>> Segmenter::Create(const Options& options) {
  if (auto st = InitWordBreak(); !st) return Fail(st.error());
  const std::string dict_path =
      options.dictionary_path.empty() ? DefaultDictionaryPath() : options.dictionary_path;
  auto dict = Dictionary::Load(dict_path);
  if (!dict) return Fail(dict.error());

  std::string dic_dir = options.mecab_dictionary_dir;
  std::error_code ec;
  // With no directory configured and none found here, dic_dir stays empty and MeCab falls back on
  // its own configuration. The error_code overload keeps a failed probe from throwing.
  if (dic_dir.empty() && std::filesystem::is_directory(kIpadicUtf8Dir, ec))
    dic_dir = kIpadicUtf8Dir;
  std::vector<std::string> args = {"mecab"};
  if (!dic_dir.empty()) {
    args.push_back("-d");
    args.push_back(dic_dir);
  }
  // The pointers refer to the strings in `args`, which must not be added to or moved from here on.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  auto mecab = std::make_unique<MeCabModel>();
  mecab->model = MeCab::createModel(static_cast<int>(argv.size()), argv.data());
  if (mecab->model == nullptr) {
    return Fail("failed in loading the MeCab dictionary. error={}", MeCab::getLastError());
  }
  mecab->tagger = mecab->model->createTagger();
  if (mecab->tagger == nullptr) {
    return Fail("failed in creating the MeCab tagger. error={}", MeCab::getLastError());
  }
  return std::unique_ptr<Segmenter>(new Segmenter(std::move(*dict), std::move(mecab)));
}

std::vector<Segment> Segmenter::Cut(std::string_view text) const {
  std::vector<Segment> out;
  out.reserve(text.size() / 4);
  auto cut_other = [&](std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    ForEachWord(text.substr(begin, end - begin), [&](std::size_t s, std::size_t e) {
      out.push_back({begin + s, begin + e});
    });
  };

  std::size_t other_begin = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = 0;
    const CharClass cls = Classify(CharAt(text, i, &next));
    if (cls == CharClass::kOther) {
      i = next;
      continue;
    }
    cut_other(other_begin, i);

    // The CJK run: ideographs, kana and CJK punctuation.
    const std::size_t run_begin = i;
    // The whole run is scanned before a cutter is chosen: in 東京に行きます the kana come after 東京, which
    // must still go to MeCab.
    bool has_kana = false;
    while (i < text.size()) {
      const CharClass c = Classify(CharAt(text, i, &next));
      if (c == CharClass::kOther) break;
      has_kana = has_kana || c == CharClass::kKana;
      i = next;
    }
    const std::string_view run = text.substr(run_begin, i - run_begin);
    if (has_kana) {
      CutJapanese(run, run_begin, &out);
    } else {
      // Chinese: the ideograph stretches between the punctuation marks.
      std::size_t j = 0;
      // Each pass takes one Han stretch and then the marks after it: 北京，清华 gives bytes 0 to 6,
      // skips the comma, then gives 9 to 15. A run that opens with a mark has an empty first
      // stretch.
      while (j < run.size()) {
        const std::size_t han_begin = j;
        while (j < run.size() && Classify(CharAt(run, j, &next)) == CharClass::kHan) j = next;
        if (j > han_begin)
          CutChineseInto(run.substr(han_begin, j - han_begin), run_begin + han_begin, &out);
        while (j < run.size() && Classify(CharAt(run, j, &next)) != CharClass::kHan) j = next;
      }
    }
    other_begin = i;
  }
  cut_other(other_begin, text.size());
  return out;
}

std::vector<Segment> Segmenter::CutChinese(std::string_view run) const {
  std::vector<Segment> out;
  CutChineseInto(run, 0, &out);
  return out;
}

// Works from the right end, so that best[j + 1] is known when a word ending at j is weighed, then
// follows `last` from the left to emit the words. With 研究 1000, 研究生 200, 生命 1000, 命 10 and 起源 500,
// the cut 研究/生命/起源 weighs 1000*1000*500 against 200*10*500 for 研究生/命/起源, both over the same total
// cubed, and wins.
void Segmenter::CutChineseInto(std::string_view run, std::size_t base,
                               std::vector<Segment>* out) const {
  // Character boundaries: bounds[k] is the byte offset of character k.
  std::vector<std::size_t> bounds;
  bounds.reserve(run.size() / 3 + 2);
  for (std::size_t i = 0; i < run.size();) {
    bounds.push_back(i);
    CharAt(run, i, &i);
  }
  const std::size_t n = bounds.size();
  bounds.push_back(run.size());

  // best[k]: highest log probability of cutting characters k..n; last[k]: the last character
  // of the first word of that cut.
  std::vector<double> best(n + 1, 0.0);
  std::vector<std::size_t> last(n, 0);
  const double log_total = dict_.log_total();
  for (std::size_t k = n; k-- > 0;) {
    double top = -std::numeric_limits<double>::infinity();
    std::size_t top_end = k;
    for (std::size_t j = k; j < n; ++j) {
      const std::int64_t freq = dict_.Lookup(run.substr(bounds[k], bounds[j + 1] - bounds[k]));
      // A lone character is always a candidate, with frequency 1 if it is no word, so each k gets
      // a cut and the walk below always advances.
      if (freq > 0 || j == k) {
        const double score =
            std::log(static_cast<double>(freq > 0 ? freq : 1)) - log_total + best[j + 1];
        // On a tie the longer word wins.
        if (score >= top) {
          top = score;
          top_end = j;
        }
      }
      // Comes after the scoring so that an absent single character still gets its score. A 0 must
      // not stop the search: 清华 may be only the start of 清华大学.
      if (freq == Dictionary::kAbsent) break;
    }
    best[k] = top;
    last[k] = top_end;
  }
  for (std::size_t k = 0; k < n;) {
    const std::size_t j = last[k];
    out->push_back({base + bounds[k], base + bounds[j + 1]});
    k = j + 1;
  }
}

void Segmenter::CutJapanese(std::string_view run, std::size_t base,
                            std::vector<Segment>* out) const {
  std::unique_ptr<MeCab::Lattice> lattice(mecab_->model->createLattice());
  bool parsed = false;
  if (lattice != nullptr) {
    lattice->set_sentence(run.data(), run.size());
    parsed = mecab_->tagger->parse(lattice.get());
  }
  if (!parsed) {
    // Without a parse the run still yields its Unicode words rather than nothing.
    ForEachWord(run, [&](std::size_t s, std::size_t e) { out->push_back({base + s, base + e}); });
    return;
  }
  const char* begin = run.data();
  const char* end = run.data() + run.size();
  for (const MeCab::Node* node = lattice->bos_node(); node != nullptr; node = node->next) {
    if (node->stat != MECAB_NOR_NODE && node->stat != MECAB_UNK_NODE) continue;
    const char* s = node->surface;
    if (s == nullptr || s < begin || node->length == 0 || node->length > end - s) continue;
    const std::string_view word(s, node->length);
    // CJK punctuation is part of the run, so marks such as 。 reach MeCab and have to be dropped
    // here.
    if (IsWordless(word)) continue;
    const auto offset = static_cast<std::size_t>(s - begin);
    out->push_back({base + offset, base + offset + node->length});
  }
}

namespace {

class WordsegAnalyzer final : public Analyzer {
 public:
  explicit WordsegAnalyzer(std::unique_ptr<Segmenter> segmenter)
      : segmenter_(std::move(segmenter)) {}

  std::string_view Name() const override { return "wordseg"; }

  std::vector<Token> Analyze(std::string_view utf8) const override {
    std::string storage;
    // `text` may point into `storage`, which therefore has to live until the last term is made.
    const std::string_view text = SpaceOutInvalidUtf8(utf8, &storage);
    const std::vector<Segment> segments = segmenter_->Cut(text);
    std::vector<Token> tokens;
    tokens.reserve(segments.size());
    std::uint32_t position = 0;
    std::string term;
    for (const Segment& seg : segments) {
      NormalizeWord(text.substr(seg.start, seg.end - seg.start), Fold::kGeneric, &term);
      // A segment that normalizes to nothing uses up no position, so the positions stay
      // consecutive from 1.
      if (term.empty()) continue;
      tokens.push_back({std::move(term), seg.start, seg.end, ++position});
      term.clear();
    }
    return tokens;
  }

 private:
  std::unique_ptr<Segmenter> segmenter_;
};

}  // namespace

Result<std::unique_ptr<Analyzer>> NewAnalyzer(const Segmenter::Options& options) {
  auto segmenter = Segmenter::Create(options);
  if (!segmenter) return Fail(segmenter.error().Wrap("failed in creating the word segmenter"));
  return std::unique_ptr<Analyzer>(new WordsegAnalyzer(std::move(*segmenter)));
}

}  // namespace korvid::fts::analysis::wordseg
