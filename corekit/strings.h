// Small text functions that every program needs: ASCII case mapping and comparison, trimming,
// joining and splitting.
//
// Everything here works on bytes and is independent of the C locale: only 'A'-'Z' and 'a'-'z'
// change case, and every byte from 0x80 up is left as it is, so UTF-8 text passes through
// unchanged. That is what protocol keywords, header names, domains and configuration values
// need; language-aware case folding belongs to the search analyzers.
//
// Functions that return std::string_view return a view into their argument: the caller keeps
// the argument alive while it uses the result.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvid::strings {

// The characters std::isspace accepts in the "C" locale.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// Space and tab, the white space inside a protocol line.
inline constexpr std::string_view kBlanks = " \t";
// Blanks and the CR and LF that end a line: what surrounds a value read from a line-based
// protocol or file, where a vertical tab or form feed is data.
inline constexpr std::string_view kBlanksAndLineBreaks = " \t\r\n";

constexpr char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char UpperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

inline std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperChar(c);
  return out;
}

// Equal but for ASCII case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

// `s` begins with `prefix`, but for ASCII case.
constexpr bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// `s` without the characters of `chars` at its start, its end, or both.
constexpr std::string_view TrimLeft(std::string_view s, std::string_view chars = kWhiteSpace) {
  const std::size_t b = s.find_first_not_of(chars);
  return b == std::string_view::npos ? s.substr(s.size()) : s.substr(b);
}
constexpr std::string_view TrimRight(std::string_view s, std::string_view chars = kWhiteSpace) {
  const std::size_t e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? s.substr(0, 0) : s.substr(0, e + 1);
}
constexpr std::string_view Trim(std::string_view s, std::string_view chars = kWhiteSpace) {
  return TrimRight(TrimLeft(s, chars), chars);
}

// The items with `sep` between them. `Range` is any range whose items convert to
// std::string_view.
template <typename Range>
std::string Join(const Range& items, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += sep;
    first = false;
    out += std::string_view(item);
  }
  return out;
}

// The pieces of `s` between the separators, empty pieces included: "a::b" gives "a", "", "b"
// and "" gives one empty piece.
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t pos = s.find(sep);
    parts.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    s.remove_prefix(pos + 1);
  }
}

// A size in IEC units (B, KiB, ... EiB; base 1024): one decimal below 10, none above ("9 B",
// "1.5 KiB", "320 GiB").
inline std::string FormatIEC(std::uint64_t n) {
  if (n < 10) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  int e = 0;
  long double scale = 1;
  while (e < 6 && static_cast<long double>(n) >= scale * 1024) {
    scale *= 1024;
    ++e;
  }
  const long double value = std::floor(static_cast<long double>(n) / scale * 10 + 0.5L) / 10;
  if (value < 10) return fmt::format("{:.1f} {}", static_cast<double>(value), kUnits[e]);
  return fmt::format("{:.0f} {}", static_cast<double>(value), kUnits[e]);
}

// The same for a difference of sizes, which keeps its sign ("-1.5 KiB").
inline std::string FormatSignedIEC(std::int64_t bytes) {
  if (bytes < 0) return "-" + FormatIEC(0 - static_cast<std::uint64_t>(bytes));
  return FormatIEC(static_cast<std::uint64_t>(bytes));
}

}  // namespace korvid::strings
