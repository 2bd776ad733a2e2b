/*
 * Loads a word list with frequencies into an open-addressing hash table that also holds the
 * prefixes of the words, so a lookup can tell a string that may still grow into a word from one
 * that cannot. Parse cuts the text into lines, enters words and prefixes through Put, then takes
 * the log of the frequency total. Slots refer to their keys by offset and length in one shared
 * arena; length 0 marks an empty slot.
 */
#include "internal/fts/analysis/wordseg/dictionary.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>

#include "corekit/files.h"

namespace korvid::fts::analysis::wordseg {
namespace {

// Zero is refused along with the negative value U8_NEXT gives for ill-formed bytes, so a NUL fails
// too.
bool IsValidUtf8(std::string_view s) {
  std::int32_t i = 0;
  const auto n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, n, c);
    if (c <= 0) return false;
  }
  return true;
}

std::size_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

Result<Dictionary> Dictionary::Load(const std::string& path) {
  auto contents = ReadFile(path);
  if (!contents) {
    return Fail(contents.error().Wrap(fmt::format("failed in reading dictionary {}", path)));
  }
  return Parse(*contents, path);
}

Result<Dictionary> Dictionary::Parse(std::string_view contents, std::string_view origin) {
  // Slots keep 32-bit offsets, and the arena never holds more bytes than the input.
  if (contents.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return Fail("dictionary {} is too large", origin);
  }
  if (contents.starts_with("\xEF\xBB\xBF")) contents.remove_prefix(3);

  Dictionary dict;
  dict.arena_.reserve(contents.size() / 2);
  // Words and their distinct prefixes together come to about 1.5 entries per line; sizing the
  // table for that up front spares the rehashing of a growing table.
  const std::size_t lines =
      static_cast<std::size_t>(std::count(contents.begin(), contents.end(), '\n')) + 1;
  // Stays a power of two because probing masks the hash with size - 1. For 1000 lines it goes
  // 1024, 2048, 4096.
  std::size_t capacity = 1024;
  while (capacity < lines * 3) capacity *= 2;
  dict.slots_.assign(capacity, Slot{});
  std::size_t line_no = 0;
  while (!contents.empty()) {
    ++line_no;
    const std::size_t eol = contents.find('\n');
    std::string_view line = contents.substr(0, eol);
    contents.remove_prefix(eol == std::string_view::npos ? contents.size() : eol + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
      line.remove_suffix(1);
    }
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) continue;

    const std::size_t word_end = line.find_first_of(" \t");
    const std::string_view word = line.substr(0, word_end);
    std::uint64_t freq = 1;
    if (word_end != std::string_view::npos) {
      std::string_view rest = line.substr(word_end);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      const std::string_view digits = rest.substr(0, rest.find_first_of(" \t"));
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), freq);
      if (ec != std::errc() || ptr != digits.data() + digits.size()) {
        return Fail("invalid frequency in dictionary {} at line {}", origin, line_no);
      }
    }
    if (!IsValidUtf8(word)) {
      return Fail("invalid UTF-8 in dictionary {} at line {}", origin, line_no);
    }
    // 5000000000 is stored as 4294967295, while a number beyond 64 bits has already failed in
    // from_chars.
    if (freq > std::numeric_limits<std::uint32_t>::max()) {
      freq = std::numeric_limits<std::uint32_t>::max();
    }

    const auto offset = static_cast<std::uint32_t>(dict.arena_.size());
    dict.arena_.append(word);
    const auto n = static_cast<std::int32_t>(word.size());
    // Steps by whole characters: a word of three 3-byte characters is entered with lengths 3, 6
    // and 9 at the same offset, and only the last carries the frequency.
    for (std::int32_t i = 0; i < n;) {
      U8_FWD_1(word.data(), i, n);
      const bool whole = i == n;
      dict.Put(offset, static_cast<std::uint32_t>(i), whole ? static_cast<std::uint32_t>(freq) : 0,
               whole);
    }
  }
  if (dict.words_ == 0) return Fail("dictionary {} holds no word", origin);

  double total = 0;
  // Summing slots rather than lines counts a repeated word once, with its last frequency; bare
  // prefixes add 0.
  for (const Slot& slot : dict.slots_) total += slot.freq;
  dict.log_total_ = std::log(total > 0 ? total : 1.0);
  return dict;
}

// Gives kAbsent for an unknown or empty key, and 0 for a mere prefix or a word listed with
// frequency 0.
std::int64_t Dictionary::Lookup(std::string_view word) const {
  const Slot* slot = FindSlot(word);
  if (slot == nullptr || slot->length == 0) return kAbsent;
  return slot->freq;
}

// Probes linearly to the slot holding the key or the empty one where it belongs; null means an
// empty key or table. The loop ends because Put keeps at least half of the slots empty.
const Dictionary::Slot* Dictionary::FindSlot(std::string_view key) const {
  if (slots_.empty() || key.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = Hash(key) & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.length == 0) return &slot;
    if (slot.length == key.size() &&
        std::string_view(arena_.data() + slot.offset, slot.length) == key) {
      return &slot;
    }
  }
}

Dictionary::Slot* Dictionary::FindSlot(std::string_view key) {
  return const_cast<Slot*>(static_cast<const Dictionary*>(this)->FindSlot(key));
}

// Positions depend on the mask, so entries are placed anew; their keys are distinct and need no
// comparing.
void Dictionary::Grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.length == 0) continue;
    std::size_t i = Hash(std::string_view(arena_.data() + slot.offset, slot.length)) & mask;
    while (slots_[i].length != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void Dictionary::Put(std::uint32_t offset, std::uint32_t length, std::uint32_t freq, bool is_word) {
  // Growing comes before FindSlot because it would invalidate the slot pointer. With 1024 slots,
  // the 513th entry triggers it.
  if ((used_ + 1) * 2 > slots_.size()) Grow();
  Slot* slot = FindSlot(std::string_view(arena_.data() + offset, length));
  if (slot->length == 0) {
    *slot = Slot{offset, length, is_word ? freq : 0};
    ++used_;
    if (is_word && freq > 0) ++words_;
    return;
  }
  // After "ab 5", the prefix "ab" of "abc 3" leaves the 5 alone; in the other order the slot goes
  // from 0 to 5 and words_ rises.
  if (is_word) {
    if (slot->freq == 0 && freq > 0) ++words_;
    if (slot->freq > 0 && freq == 0) --words_;
    slot->freq = freq;
  }
}

}  // namespace korvid::fts::analysis::wordseg
