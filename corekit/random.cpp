/*
 * Draws bytes from OpenSSL's generator and shapes them into strings and UUIDs. GenRandomBytes is
 * the one place that calls RAND_bytes. The other functions build on it, directly or through
 * GenRandomString, and pass its error up instead of returning a partial value.
 */
#include "corekit/random.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "corekit/strings.h"

namespace korvid {

namespace {
constexpr std::string_view kAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
}  // namespace

Result<std::string> GenRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("secure random source failed");
  }
  return out;
}

Result<std::string> GenRandomString(std::size_t n) {
  std::string out;
  out.reserve(n);
  // Rejection sampling keeps the draw uniform: 248 is the largest multiple of 62 below 256.
  while (out.size() < n) {
    // Eight of the 256 byte values are refused, about 3%, so for short strings the 8 spare bytes
    // mostly save a second round.
    auto bytes = GenRandomBytes(n - out.size() + 8);
    if (!bytes) return Fail(bytes.error());
    for (unsigned char b : *bytes) {
      if (b >= 248) continue;
      out.push_back(kAlphabet[b % kAlphabet.size()]);
      if (out.size() == n) break;
    }
  }
  return out;
}

Result<std::string> GenRandomLowerString(std::size_t n) {
  auto s = GenRandomString(n);
  if (!s) return s;
  return strings::Lower(*s);
}

Result<std::string> NewUUID() {
  auto b = GenRandomBytes(16);
  if (!b) return Fail(b.error());
  auto& u = *b;
  // Byte 6 gets version 4 in its high half, byte 8 the variant bits 10 on top: 0xab becomes 0x4b,
  // 0xff becomes 0xbf.
  u[6] = static_cast<char>((u[6] & 0x0f) | 0x40);
  u[8] = static_cast<char>((u[8] & 0x3f) | 0x80);
  std::string hex;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex.push_back('-');
    hex += fmt::format("{:02x}", static_cast<unsigned char>(u[i]));
  }
  return hex;
}

}  // namespace korvid
