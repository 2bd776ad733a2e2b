/*
 * Reads decimal digits into a 64-bit number, writing the result only when the whole text fits.
 */
#include "internal/types/ids.h"

#include <limits>

namespace korvid::detail {

bool ParseU64(std::string_view text, std::uint64_t* out) {
  if (text.empty()) return false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, because unsigned arithmetic would wrap: after
    // 1844674407370955161 a final 5 passes and a final 6 fails.
    if (v > (kMax - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

}  // namespace korvid::detail
