#include "cmd/korvidd/web/mailview/keywords.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace korvid::web::mailview {
namespace {

// Appends the full case folding of `c` as UTF-8.
void AppendFolded(UChar32 c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar folded[8];
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = u_strFoldCase(folded, 8, src, src_len, U_FOLD_CASE_DEFAULT, &err);
  if (U_FAILURE(err)) {
    std::copy_n(src, src_len, folded);
    n = src_len;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 f;
    U16_NEXT_UNSAFE(folded, i, f);
    char buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, f);
    out->append(buf, static_cast<size_t>(len));
  }
}

// Scripts whose words are not separated by spaces: a keyword in them may start anywhere.
bool NoSpaceScript(UChar32 c) {
  if (c < 0x0E00) return false;
  UErrorCode err = U_ZERO_ERROR;
  UScriptCode s = uscript_getScript(c, &err);
  if (U_FAILURE(err)) return false;
  switch (s) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
      return true;
    default:
      return false;
  }
}

// A character that continues a word of a script written with spaces.
bool WordChar(UChar32 c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if ((U_GET_GC_MASK(c) & U_GC_M_MASK) != 0) return true;  // combining marks
  return u_isalnum(c) && !NoSpaceScript(c);
}

std::string Fold(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    AppendFolded(c < 0 ? 0xFFFD : c, &out);
  }
  return out;
}

}  // namespace

void AppendEscaped(std::string_view text, std::string* out) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view ref;
    switch (text[i]) {
      case '&':
        ref = "&amp;";
        break;
      case '<':
        ref = "&lt;";
        break;
      case '>':
        ref = "&gt;";
        break;
      case '"':
        ref = "&quot;";
        break;
      case '\'':
        ref = "&#39;";
        break;
      default:
        continue;
    }
    out->append(text.substr(from, i - from));
    out->append(ref);
    from = i + 1;
  }
  out->append(text.substr(from));
}

KeywordMatcher::KeywordMatcher(const std::vector<std::string>& keywords) {
  for (const std::string& k : keywords) {
    if (keywords_.size() == kMaxKeywords) break;
    if (k.empty() || k.size() > kMaxKeywordBytes) continue;
    Keyword kw{Fold(k), false};
    if (kw.folded.empty()) continue;
    if (std::any_of(keywords_.begin(), keywords_.end(),
                    [&](const Keyword& o) { return o.folded == kw.folded; })) {
      continue;
    }
    int32_t i = 0;
    UChar32 first;
    U8_NEXT(kw.folded.data(), i, static_cast<int32_t>(kw.folded.size()), first);
    kw.anywhere = first >= 0 && NoSpaceScript(first);
    keywords_.push_back(std::move(kw));
  }
  std::stable_sort(keywords_.begin(), keywords_.end(), [](const Keyword& a, const Keyword& b) {
    return a.folded.size() > b.folded.size();
  });
}

void KeywordMatcher::Mark(std::string_view text, bool escape, bool* in_word,
                          std::string* out) const {
  auto emit = [&](std::string_view s) {
    if (escape) {
      AppendEscaped(s, out);
    } else {
      out->append(s);
    }
  };

  if (text.empty()) return;
  // Most text holds no keyword at all: it is folded once to find out, and copied.
  std::string folded = Fold(text);
  if (std::none_of(keywords_.begin(), keywords_.end(), [&](const Keyword& kw) {
        return folded.find(kw.folded) != std::string::npos;
      })) {
    emit(text);
    auto n = static_cast<int32_t>(text.size());
    UChar32 last;
    U8_PREV(text.data(), 0, n, last);
    *in_word = last >= 0 && WordChar(last);
    return;
  }

  // The folded text, and for each character of `text` where it starts in `text` and in the
  // folded text (a character may fold to several), whether it continues a word; one entry more
  // marks the end.
  struct Char {
    std::uint32_t at, folded_at;
    bool word;
  };
  folded.clear();
  std::vector<Char> chars;
  chars.reserve(text.size() + 1);
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    auto at = static_cast<std::uint32_t>(i);
    UChar32 c;
    U8_NEXT(text.data(), i, n, c);
    if (c < 0) c = 0xFFFD;
    chars.push_back({at, static_cast<std::uint32_t>(folded.size()), WordChar(c)});
    AppendFolded(c, &folded);
  }
  const size_t count = chars.size();
  chars.push_back(
      {static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(folded.size()), false});

  bool prev_word = *in_word;
  size_t emitted = 0;
  for (size_t k = 0; k < count;) {
    size_t end = 0;
    std::string_view rest = std::string_view(folded).substr(chars[k].folded_at);
    for (const Keyword& kw : keywords_) {
      if (prev_word && !kw.anywhere) continue;
      if (!rest.starts_with(kw.folded)) continue;
      // The match ends with the character whose folding holds its last byte; a word match
      // takes the rest of its word.
      size_t folded_end = chars[k].folded_at + kw.folded.size();
      end = k + 1;
      while (chars[end].folded_at < folded_end) ++end;
      if (!kw.anywhere) {
        while (end < count && chars[end].word) ++end;
      }
      break;
    }
    if (end == 0) {
      prev_word = chars[k].word;
      ++k;
      continue;
    }
    emit(text.substr(emitted, chars[k].at - emitted));
    out->append("<mark>");
    emit(text.substr(chars[k].at, chars[end].at - chars[k].at));
    out->append("</mark>");
    emitted = chars[end].at;
    prev_word = chars[end - 1].word;
    k = end;
  }
  emit(text.substr(emitted));
  *in_word = prev_word;
}

}  // namespace korvid::web::mailview
