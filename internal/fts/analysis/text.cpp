#include "internal/fts/analysis/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace korvid::fts::analysis {
namespace {

// True when `text` is well-formed UTF-8, and holds no NUL byte when `reject_nul` is set.
bool ScanUtf8(std::string_view text, bool reject_nul) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] >= 0x80) {
      UChar32 c = 0;
      std::int32_t j = 0;
      const std::int32_t len = static_cast<std::int32_t>(std::min<std::size_t>(n - i, 4));
      U8_NEXT(s + i, j, len, c);
      if (c < 0) return false;
      i += static_cast<std::size_t>(j);
    } else {
      if (s[i] == 0 && reject_nul) return false;
      ++i;
    }
  }
  return true;
}

bool IsWellFormedWithoutNul(std::string_view text) { return ScanUtf8(text, true); }

struct BreakRules {
  std::unique_ptr<icu::BreakIterator> prototype;
  Status status;
};

BreakRules& Rules() {
  static BreakRules* rules = [] {
    auto* r = new BreakRules();
    UErrorCode st = U_ZERO_ERROR;
    r->prototype.reset(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), st));
    if (U_FAILURE(st) || r->prototype == nullptr) {
      r->prototype.reset();
      r->status = Fail("failed in loading the ICU word-break rules. error={}", u_errorName(st));
    }
    return r;
  }();
  return *rules;
}

// Each thread keeps one clone of the prototype; a cursor opened while the thread's clone is
// busy (a cursor inside a cursor) gets a private clone.
struct ThreadBreaker {
  std::unique_ptr<icu::BreakIterator> iterator;
  bool busy = false;
};
thread_local ThreadBreaker t_breaker;

void AppendUtf8(UChar32 c, std::string* out) {
  char buf[U8_MAX_LENGTH];
  std::int32_t len = 0;
  U8_APPEND_UNSAFE(buf, len, c);
  out->append(buf, static_cast<std::size_t>(len));
}

}  // namespace

std::string_view SpaceOutInvalidUtf8(std::string_view text, std::string* storage) {
  if (IsWellFormedWithoutNul(text)) return text;
  storage->assign(text);
  auto* s = reinterpret_cast<std::uint8_t*>(storage->data());
  const std::size_t n = storage->size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      if (s[i] == 0) s[i] = ' ';
      ++i;
      continue;
    }
    UChar32 c = 0;
    std::int32_t j = 0;
    const std::int32_t len = static_cast<std::int32_t>(std::min<std::size_t>(n - i, 4));
    U8_NEXT(s + i, j, len, c);
    if (c < 0) std::fill(s + i, s + i + j, static_cast<std::uint8_t>(' '));
    i += static_cast<std::size_t>(j);
  }
  return *storage;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string storage;
  return std::string(ReplaceInvalidUtf8(text, &storage));
}

std::string_view ReplaceInvalidUtf8(std::string_view text, std::string* storage) {
  if (IsWellFormedWithoutNul(text)) return text;
  std::string& out = *storage;
  out.clear();
  out.reserve(text.size() + 8);
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      out.push_back(static_cast<char>(s[i]));
      ++i;
      continue;
    }
    UChar32 c = 0;
    std::int32_t j = 0;
    const std::int32_t len = static_cast<std::int32_t>(std::min<std::size_t>(n - i, 4));
    U8_NEXT(s + i, j, len, c);
    if (c < 0) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.data() + i, static_cast<std::size_t>(j));
    }
    i += static_cast<std::size_t>(j);
  }
  return out;
}

bool IsWellFormedUtf8(std::string_view text) { return ScanUtf8(text, false); }

namespace {

// Words of ASCII and the Latin-1 letters U+00C0..U+00FF (two bytes, the first 0xC3) are
// already in NFKC, lower-case by a fixed offset, and untouched by every folding but the
// Turkish one of 'I'. Returns false, with *out unspecified, for any other word.
bool NormalizeLatin1Word(std::string_view word, Fold fold, std::string* out) {
  out->assign(word);
  char* p = out->data();
  const std::size_t n = out->size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x80) {
      if (b >= 'A' && b <= 'Z') {
        if (b == 'I' && fold == Fold::kTurkish) return false;
        p[i] = static_cast<char>(b - 'A' + 'a');
      }
      continue;
    }
    if (b != 0xC3 || i + 1 >= n) return false;
    const auto c = static_cast<unsigned char>(p[i + 1]);
    if (c < 0x80 || c > 0xBF) return false;
    // U+00C0..U+00DE but U+00D7 (the multiplication sign) have their lower case 0x20 above.
    if (c <= 0x9E && c != 0x97) p[i + 1] = static_cast<char>(c + 0x20);
    ++i;
  }
  return true;
}

}  // namespace

void NormalizeWord(std::string_view word, Fold fold, std::string* out) {
  if (NormalizeLatin1Word(word, fold, out)) return;
  NormalizeWordWithIcu(word, fold, out);
}

void NormalizeWordWithIcu(std::string_view word, Fold fold, std::string* out) {
  out->clear();
  static const icu::Locale kRoot = icu::Locale::getRoot();
  static const icu::Locale kTurkish("tr");
  UErrorCode st = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(st);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  if (nfkc != nullptr && U_SUCCESS(st) && nfkc->quickCheck(u, st) != UNORM_YES && U_SUCCESS(st)) {
    icu::UnicodeString normalized = nfkc->normalize(u, st);
    if (U_SUCCESS(st)) u = std::move(normalized);
  }
  u.toLower(fold == Fold::kTurkish ? kTurkish : kRoot);

  out->reserve(static_cast<std::size_t>(u.length()) * 2);
  const bool arabic = fold == Fold::kArabic || fold == Fold::kPersian;
  const bool persian = fold == Fold::kPersian;
  for (std::int32_t i = 0; i < u.length();) {
    UChar32 c = u.char32At(i);
    i = u.moveIndex32(i, 1);
    if (c == 0x2019 || c == 0x02BC) c = '\'';
    if (arabic) {
      if (c == 0x0640 || (c >= 0x064B && c <= 0x065F) || c == 0x0670) continue;
      if (c == 0x0622 || c == 0x0623 || c == 0x0625 || c == 0x0671) c = 0x0627;
    }
    if (fold == Fold::kRomanian) {
      if (c == 0x015F) c = 0x0219;
      if (c == 0x0163) c = 0x021B;
    }
    if (persian) {
      if (c == 0x200C) continue;
      if (c == 0x064A || c == 0x0649) c = 0x06CC;
      if (c == 0x0643) c = 0x06A9;
      if (c == 0x0629 || c == 0x06C0 || c == 0x06C1) c = 0x0647;
    }
    AppendUtf8(c, out);
  }
}

Status InitWordBreak() { return Rules().status; }

namespace {

// The word-break classes of ASCII bytes under ICU's root rules: letters and '@' (ICU counts
// '@' as a letter, which keeps e-mail addresses whole), digits, '_' (joins anything), '.' and
// '\'' (join two letters or two digits), ',' and ';' (join two digits). ':' is not a
// mid-letter in ICU's rules, and every other byte is a word of its own or no word at all.
enum class AsciiClass : std::uint8_t { kOther, kLetter, kDigit, kUnderscore, kMidNumLet, kMidNum };

constexpr std::array<AsciiClass, 128> MakeAsciiClasses() {
  std::array<AsciiClass, 128> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = AsciiClass::kLetter;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = AsciiClass::kLetter;
  for (int c = '0'; c <= '9'; ++c) t[c] = AsciiClass::kDigit;
  t['@'] = AsciiClass::kLetter;
  t['_'] = AsciiClass::kUnderscore;
  t['.'] = AsciiClass::kMidNumLet;
  t['\''] = AsciiClass::kMidNumLet;
  t[','] = AsciiClass::kMidNum;
  t[';'] = AsciiClass::kMidNum;
  return t;
}
constexpr std::array<AsciiClass, 128> kAsciiClasses = MakeAsciiClasses();

bool JoinsAlone(AsciiClass c) {
  return c == AsciiClass::kLetter || c == AsciiClass::kDigit || c == AsciiClass::kUnderscore;
}

// Finds the next word in the ASCII text [*pos, end), which starts and ends on a word
// boundary, exactly as ICU's word rules cut it; advances *pos past it.
bool NextAsciiWord(std::string_view text, std::size_t* pos, std::size_t end, std::size_t* start,
                   std::size_t* stop) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = *pos;
  while (i < end) {
    const AsciiClass first = kAsciiClasses[s[i]];
    if (!JoinsAlone(first)) {
      ++i;
      continue;
    }
    const std::size_t b = i++;
    bool alnum = first != AsciiClass::kUnderscore;
    AsciiClass prev = first;
    while (i < end) {
      const AsciiClass cur = kAsciiClasses[s[i]];
      if (JoinsAlone(cur)) {
        alnum = alnum || cur != AsciiClass::kUnderscore;
        prev = cur;
        ++i;
        continue;
      }
      if (i + 1 < end && kAsciiClasses[s[i + 1]] == prev &&
          ((prev == AsciiClass::kLetter && cur == AsciiClass::kMidNumLet) ||
           (prev == AsciiClass::kDigit &&
            (cur == AsciiClass::kMidNumLet || cur == AsciiClass::kMidNum)))) {
        i += 2;
        continue;
      }
      break;
    }
    // A lone '_' is punctuation; "__" and anything holding a letter or digit is a word.
    if (alnum || i - b >= 2) {
      *start = b;
      *stop = i;
      *pos = i;
      return true;
    }
  }
  *pos = end;
  return false;
}

bool IsAsciiSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// True when every word rule breaks at `p` and none looks across it: the byte before is ASCII
// white space and the byte at `p` is ASCII other than white space (so neither a combining
// mark that would cling to the space nor a space that would join it).
bool IsHardBreak(std::string_view text, std::size_t p) {
  const auto before = static_cast<unsigned char>(text[p - 1]);
  const auto at = static_cast<unsigned char>(text[p]);
  return at < 0x80 && !IsAsciiSpace(at) && IsAsciiSpace(before);
}

std::size_t FindNonAscii(std::string_view text, std::size_t from) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = from;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

// Non-ASCII text this close after a stretch handed to ICU joins that stretch, so that text
// with an accented letter every few words is not cut into many tiny ICU runs.
constexpr std::size_t kIcuMergeBytes = 64;

}  // namespace

// The text is cut at hard breaks into stretches of pure ASCII, which NextAsciiWord segments,
// and stretches holding other characters, which ICU segments in windows.
struct WordBreakCursor::State {
  std::string_view text;
  std::size_t window_bytes = 0;
  bool ascii_fast_path = true;
  std::size_t next = 0;       // where the stretch after the current ones starts
  std::size_t ascii_pos = 0;  // ASCII stretch still to segment: [ascii_pos, ascii_end)
  std::size_t ascii_end = 0;
  std::size_t icu_begin = 0;  // ICU stretch that follows it: [icu_begin, icu_end)
  std::size_t icu_end = 0;
  std::size_t window_begin = 0;
  std::size_t window_end = 0;
  bool window_open = false;
  std::int32_t prev = 0;
  UText* utext = nullptr;
  icu::BreakIterator* iterator = nullptr;
  std::unique_ptr<icu::BreakIterator> private_iterator;
  bool borrowed = false;
  bool failed = false;  // ICU refused the text: no more words

  // Plans the stretches from `next` on.
  void Plan();
  bool NextIcu(std::size_t* start, std::size_t* end);
};

void WordBreakCursor::State::Plan() {
  const std::size_t from = next;
  window_open = false;
  if (!ascii_fast_path) {
    ascii_pos = ascii_end = from;
    icu_begin = window_begin = from;
    icu_end = next = text.size();
    return;
  }
  const std::size_t n = FindNonAscii(text, from);
  if (n == text.size()) {
    ascii_pos = from;
    ascii_end = icu_begin = window_begin = icu_end = next = text.size();
    return;
  }
  // The ASCII stretch ends at the last hard break before the first other character.
  std::size_t q = n;
  while (q > from && !IsHardBreak(text, q)) --q;
  // The ICU stretch ends at the first hard break after it, extended over other characters
  // that follow closely.
  std::size_t p = n + 1;
  while (true) {
    while (p < text.size() && !IsHardBreak(text, p)) ++p;
    if (p >= text.size()) break;
    const std::size_t more = FindNonAscii(text, p);
    if (more == text.size() || more - p > kIcuMergeBytes) break;
    p = more + 1;
  }
  p = std::min(p, text.size());
  ascii_pos = from;
  ascii_end = q;
  icu_begin = window_begin = q;
  icu_end = next = p;
}

bool WordBreakCursor::State::NextIcu(std::size_t* start, std::size_t* end) {
  while (true) {
    if (!window_open) {
      if (window_begin >= icu_end) return false;
      std::size_t stop = std::min(icu_end, window_begin + window_bytes);
      if (stop < icu_end) {
        // End the window after white space, or at least on a character boundary.
        std::size_t cut = stop;
        while (cut > window_begin + window_bytes / 2 && text[cut - 1] != ' ' &&
               text[cut - 1] != '\n')
          --cut;
        if (cut <= window_begin + window_bytes / 2) {
          cut = stop;
          while (cut > window_begin && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        }
        stop = cut;
      }
      window_end = stop;
      UErrorCode st = U_ZERO_ERROR;
      utext = utext_openUTF8(utext, text.data() + window_begin,
                             static_cast<int64_t>(window_end - window_begin), &st);
      if (U_SUCCESS(st)) iterator->setText(utext, st);
      if (U_FAILURE(st)) {
        failed = true;
        return false;
      }
      prev = iterator->first();
      window_open = true;
    }
    const std::int32_t e = iterator->next();
    if (e == icu::BreakIterator::DONE) {
      window_open = false;
      window_begin = window_end;
      continue;
    }
    const std::int32_t b = prev;
    prev = e;
    if (iterator->getRuleStatus() >= UBRK_WORD_NONE_LIMIT) {
      *start = window_begin + static_cast<std::size_t>(b);
      *end = window_begin + static_cast<std::size_t>(e);
      return true;
    }
  }
}

WordBreakCursor::WordBreakCursor(std::string_view text, std::size_t window_bytes,
                                 bool ascii_fast_path)
    : state_(new State) {
  state_->text = text;
  state_->window_bytes = std::clamp<std::size_t>(window_bytes, 8, kDefaultWindowBytes);
  state_->ascii_fast_path = ascii_fast_path;
  BreakRules& rules = Rules();
  if (rules.prototype == nullptr) return;
  if (!t_breaker.busy) {
    if (t_breaker.iterator == nullptr) t_breaker.iterator.reset(rules.prototype->clone());
    state_->iterator = t_breaker.iterator.get();
    state_->borrowed = state_->iterator != nullptr;
    t_breaker.busy = state_->borrowed;
  } else {
    state_->private_iterator.reset(rules.prototype->clone());
    state_->iterator = state_->private_iterator.get();
  }
}

WordBreakCursor::~WordBreakCursor() {
  if (state_->utext != nullptr) utext_close(state_->utext);
  if (state_->borrowed) t_breaker.busy = false;
  delete state_;
}

bool WordBreakCursor::Next(std::size_t* start, std::size_t* end) {
  State& s = *state_;
  if (s.iterator == nullptr) return false;
  while (true) {
    if (s.ascii_pos < s.ascii_end && NextAsciiWord(s.text, &s.ascii_pos, s.ascii_end, start, end)) {
      return true;
    }
    if (s.window_begin < s.icu_end && s.NextIcu(start, end)) return true;
    if (s.failed || s.next >= s.text.size()) return false;
    s.Plan();
  }
}

}  // namespace korvid::fts::analysis
