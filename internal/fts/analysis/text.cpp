#include "internal/fts/analysis/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/ubrk.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

namespace korvid::fts::analysis {
namespace {

bool IsWellFormedWithoutNul(std::string_view text) {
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
      if (s[i] == 0) return false;
      ++i;
    }
  }
  return true;
}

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
  if (IsWellFormedWithoutNul(text)) return std::string(text);
  std::string out;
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

void NormalizeWord(std::string_view word, Fold fold, std::string* out) {
  out->clear();
  bool ascii = true;
  for (char ch : word) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || (fold == Fold::kTurkish && b == 'I')) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    out->resize(word.size());
    std::transform(word.begin(), word.end(), out->begin(), [](char ch) {
      return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    });
    return;
  }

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

struct WordBreakCursor::State {
  std::string_view text;
  std::size_t window_bytes = 0;
  std::size_t window_begin = 0;
  std::size_t window_end = 0;
  bool window_open = false;
  std::int32_t prev = 0;
  UText* utext = nullptr;
  icu::BreakIterator* iterator = nullptr;
  std::unique_ptr<icu::BreakIterator> private_iterator;
  bool borrowed = false;
};

WordBreakCursor::WordBreakCursor(std::string_view text, std::size_t window_bytes)
    : state_(new State) {
  state_->text = text;
  state_->window_bytes = std::clamp<std::size_t>(window_bytes, 8, kDefaultWindowBytes);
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
    if (!s.window_open) {
      if (s.window_begin >= s.text.size()) return false;
      std::size_t stop = std::min(s.text.size(), s.window_begin + s.window_bytes);
      if (stop < s.text.size()) {
        // End the window after white space, or at least on a character boundary.
        std::size_t cut = stop;
        while (cut > s.window_begin + s.window_bytes / 2 && s.text[cut - 1] != ' ' &&
               s.text[cut - 1] != '\n')
          --cut;
        if (cut <= s.window_begin + s.window_bytes / 2) {
          cut = stop;
          while (cut > s.window_begin && (static_cast<unsigned char>(s.text[cut]) & 0xC0) == 0x80)
            --cut;
        }
        stop = cut;
      }
      s.window_end = stop;
      UErrorCode st = U_ZERO_ERROR;
      s.utext = utext_openUTF8(s.utext, s.text.data() + s.window_begin,
                               static_cast<int64_t>(s.window_end - s.window_begin), &st);
      if (U_FAILURE(st)) return false;
      s.iterator->setText(s.utext, st);
      if (U_FAILURE(st)) return false;
      s.prev = s.iterator->first();
      s.window_open = true;
    }
    const std::int32_t e = s.iterator->next();
    if (e == icu::BreakIterator::DONE) {
      s.window_open = false;
      s.window_begin = s.window_end;
      continue;
    }
    const std::int32_t b = s.prev;
    s.prev = e;
    if (s.iterator->getRuleStatus() >= UBRK_WORD_NONE_LIMIT) {
      *start = s.window_begin + static_cast<std::size_t>(b);
      *end = s.window_begin + static_cast<std::size_t>(e);
      return true;
    }
  }
}

}  // namespace korvid::fts::analysis
