/*
 * Translates mailbox names between UTF-8 and the form IMAP servers use. Encoding reads one code
 * point at a time and gathers those outside printable ASCII as UTF-16 units, which are written as
 * one base64 run when a printable character or the end arrives. Decoding reverses this, checks the
 * leftover bits and surrogates of a run, and then appends it as UTF-8. Either direction stops at
 * the first fault and returns an error instead of a partial name.
 */
#include "internal/imapc/mutf7.h"

#include <cstdint>
#include <vector>

namespace korvid::imapc {
namespace {

// A character's position is its 6-bit value: "A" is 0 and "," is 63. Both directions rely on this
// order.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// True for "&" too, so callers must handle its escape themselves. Tab and DEL are not direct and
// go into a run.
bool Direct(char32_t c) { return c >= 0x20 && c <= 0x7e; }

// The next code point of `s` at `i`, advancing `i`; false on invalid UTF-8.
bool NextCodePoint(std::string_view s, std::size_t& i, char32_t& out) {
  // The caller guarantees that i is inside the text. On failure i stays where it was.
  const auto b0 = static_cast<unsigned char>(s[i]);
  int len = 0;
  char32_t cp = 0;
  if (b0 < 0x80) {
    out = b0;
    ++i;
    return true;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return false;
  }
  // Checked before the continuation bytes are read, so a sequence cut off at the end is not read
  // past.
  if (i + static_cast<std::size_t>(len) > s.size()) return false;
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The smallest code point for each length, indexed by that length. It refuses overlong forms: C0
  // AF would give 2F, below the 80 that two bytes require.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += static_cast<std::size_t>(len);
  out = cp;
  return true;
}

// Expects a code point already checked by the decoder: no surrogate and at most 10FFFF. For
// example, U+00FC becomes C3 BC.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void FlushRun(std::string& out, std::vector<std::uint16_t>& units) {
  // An empty run writes nothing, so the encoder can call this before any printable character.
  if (units.empty()) return;
  out += '&';
  std::uint32_t bits = 0;
  int nbits = 0;
  for (std::uint16_t u : units) {
    for (int shift : {8, 0}) {
      // Bits already written stay above nbits and are masked off or shifted out at the top, so
      // bits needs no clearing.
      bits = (bits << 8) | ((u >> shift) & 0xFF);
      nbits += 8;
      while (nbits >= 6) {
        nbits -= 6;
        out += kAlphabet[(bits >> nbits) & 0x3F];
      }
    }
  }
  // Fills the last character with zero bits on the right. One unit has 16 bits: two full
  // characters, and four bits that need two zeros.
  if (nbits > 0) out += kAlphabet[(bits << (6 - nbits)) & 0x3F];
  out += '-';
  units.clear();
}

}  // namespace

Result<std::string> EncodeMailboxName(std::string_view utf8) {
  std::string out;
  std::vector<std::uint16_t> run;
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = 0;
    if (!NextCodePoint(utf8, i, cp)) return Fail("mailbox name is not valid UTF-8");
    if (Direct(cp)) {
      // The pending run must go out before the printable character, or the two would swap places.
      FlushRun(out, run);
      out += cp == U'&' ? "&-" : std::string(1, static_cast<char>(cp));
    } else if (cp < 0x10000) {
      run.push_back(static_cast<std::uint16_t>(cp));
    } else {
      // Splits a code point above FFFF into a surrogate pair: 1F4E7 leaves F4E7, whose upper part
      // 3D gives D83D and whose lower ten bits, E7, give DCE7.
      const char32_t v = cp - 0x10000;
      run.push_back(static_cast<std::uint16_t>(0xD800 | (v >> 10)));
      run.push_back(static_cast<std::uint16_t>(0xDC00 | (v & 0x3FF)));
    }
  }
  FlushRun(out, run);
  return out;
}

Result<std::string> DecodeMailboxName(std::string_view wire) {
  std::string out;
  std::size_t i = 0;
  while (i < wire.size()) {
    const char c = wire[i];
    if (!Direct(static_cast<unsigned char>(c))) {
      return Fail("mailbox name holds a byte outside printable ASCII");
    }
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    // "-" is not in the alphabet, so the first one found ends the run.
    const std::size_t end = wire.find('-', i + 1);
    if (end == std::string_view::npos) return Fail("mailbox name has an unterminated & run");
    if (end == i + 1) {
      out += '&';
      i = end + 1;
      continue;
    }
    std::uint32_t bits = 0;
    int nbits = 0;
    std::vector<std::uint16_t> units;
    std::uint16_t unit = 0;
    bool half = false;
    for (std::size_t k = i + 1; k < end; ++k) {
      const std::size_t v = kAlphabet.find(wire[k]);
      if (v == std::string_view::npos) return Fail("mailbox name has an invalid & run");
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      nbits += 6;
      if (nbits >= 8) {
        nbits -= 8;
        const auto byte = static_cast<std::uint16_t>((bits >> nbits) & 0xFF);
        // Units are big-endian: the first byte waits in unit as the upper half until the second
        // arrives.
        if (!half) {
          unit = static_cast<std::uint16_t>(byte << 8);
          half = true;
        } else {
          units.push_back(static_cast<std::uint16_t>(unit | byte));
          half = false;
        }
      }
    }
    // Refuses an odd number of bytes ("&AA-"), a surplus character ("&A-") and non-zero filler
    // bits ("&U,B-").
    if (half || nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0) {
      return Fail("mailbox name has an invalid & run");
    }
    for (std::size_t k = 0; k < units.size(); ++k) {
      char32_t cp = units[k];
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) {
          return Fail("mailbox name has an unpaired surrogate");
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[k + 1] - 0xDC00);
        ++k;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return Fail("mailbox name has an unpaired surrogate");
      } else if (Direct(cp)) {
        // Otherwise "a" and "&AGE-" would be two spellings of one name.
        return Fail("mailbox name encodes printable ASCII in an & run");
      }
      AppendUTF8(out, cp);
    }
    i = end + 1;
  }
  return out;
}

}  // namespace korvid::imapc
