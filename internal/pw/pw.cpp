/*
 * Derives and checks Argon2id password hashes and converts their binary parts to and from Base64
 * text. New() draws a salt, derives a key at the fixed costs and formats costs, salt and key into
 * one string. Verify() splits such a string, checks its costs against the limits, derives again at
 * the stored costs and key length, and compares. These two and VerifyDummy() reach the library
 * through one helper, which also counts the derivation; that counter is the only mutable state
 * shared between calls.
 */
#include "internal/pw/pw.h"

#include <argon2.h>

#include <atomic>
#include <charconv>
#include <vector>

#include "corekit/random.h"
#include "corekit/strings.h"

namespace korvid::pw {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Refuses cost parameters a stored hash could use to exhaust the machine (the column is
// editable by anyone with database access); the values this program writes are far below.
constexpr std::uint32_t kMaxMemoryKiB = 1u << 22;  // 4 GiB
constexpr std::uint32_t kMaxIterations = 64;
constexpr std::uint32_t kMaxParallelism = 64;
constexpr std::size_t kMaxKeyLen = 1024;

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The whole text must be a decimal number: "12x" parses as 12 but fails the end check, and a value
// above 32 bits gives an error code instead of wrapping.
bool ParseU32(std::string_view text, std::uint32_t* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "m=%d,t=%d,p=%d"
bool ParseParams(std::string_view text, std::uint32_t* m, std::uint32_t* t, std::uint32_t* p) {
  std::uint32_t* targets[] = {m, t, p};
  const char names[] = {'m', 't', 'p'};
  for (int i = 0; i < 3; ++i) {
    std::size_t comma = i < 2 ? text.find(',') : text.size();
    if (comma == std::string_view::npos) return false;
    std::string_view part = text.substr(0, comma);
    // Three characters is the shortest valid part, such as "t=1". The names must come in the order
    // m, t, p, so "t=1,m=65536,p=4" fails at its first part.
    if (part.size() < 3 || part[0] != names[i] || part[1] != '=') return false;
    if (!ParseU32(part.substr(2), targets[i])) return false;
    text = i < 2 ? text.substr(comma + 1) : std::string_view();
  }
  return true;
}

std::atomic<std::uint64_t> derivations{0};

Result<std::string> Argon2id(std::string_view password, std::string_view salt, std::uint32_t m,
                             std::uint32_t t, std::uint32_t p, std::size_t key_len) {
  // Counted before the call, so a derivation that fails is counted too. Relaxed order is enough
  // because no other data is published through the counter.
  derivations.fetch_add(1, std::memory_order_relaxed);
  std::string key(key_len, '\0');
  int rc = argon2id_hash_raw(t, m, p, password.data(), password.size(), salt.data(), salt.size(),
                             key.data(), key.size());
  if (rc != ARGON2_OK) return Fail("argon2id: {}", argon2_error_message(rc));
  return key;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Differences are gathered with OR instead of returning at the first one, and volatile keeps the
  // compiler from adding such an early exit.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One left-over byte gives two characters and two give three, so a 16-byte salt becomes 20 + 2 =
  // 22 characters.
  if (rest > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single character after the last full group carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail("illegal base64 data: bad length");
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = DecodeChar(c);
    if (v < 0) return Fail("illegal base64 data: bad character");
    // Bits already written out may fall off the top of acc; at most the low 12 are still needed
    // here.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so every text decodes from exactly one encoding.
  if ((acc & ((1u << bits) - 1)) != 0) return Fail("illegal base64 data: trailing bits");
  return out;
}

Result<std::string> New(std::string_view password) {
  auto salt = GenRandomBytes(kSaltLen);
  if (!salt) return Fail(salt.error());
  auto key = Argon2id(password, *salt, kMemoryKiB, kIterations, kParallelism, kKeyLen);
  if (!key) return Fail(key.error());
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", ARGON2_VERSION_13, kMemoryKiB,
                     kIterations, kParallelism, Base64Encode(*salt), Base64Encode(*key));
}

Result<bool> Verify(std::string_view password, std::string_view hash) {
  auto parts = strings::Split(hash, '$');
  if (parts.size() < 6) return false;
  std::uint32_t m = 0, t = 0, p = 0;
  if (!ParseParams(parts[3], &m, &t, &p)) {
    return Fail("invalid argon2id parameters: {}", parts[3]);
  }
  // Checked before any derivation: m=99999999 is above the limit of 4194304 KiB and fails without
  // that memory being requested.
  if (m > kMaxMemoryKiB || t > kMaxIterations || p > kMaxParallelism) {
    return Fail("argon2id parameters out of range: {}", parts[3]);
  }
  auto salt = Base64Decode(parts[4]);
  if (!salt) return Fail(salt.error().Wrap("invalid argon2id salt"));
  auto stored = Base64Decode(parts[5]);
  if (!stored) return Fail(stored.error().Wrap("invalid argon2id hash"));
  if (stored->empty() || stored->size() > kMaxKeyLen) return Fail("invalid argon2id hash length");
  // Deriving as many bytes as were stored lets hashes with another key length verify, and gives
  // the comparison two strings of equal length.
  auto key = Argon2id(password, *salt, m, t, p, stored->size());
  if (!key) return Fail(key.error());
  return ConstantTimeEqual(*key, *stored);
}

std::uint64_t Derivations() { return derivations.load(std::memory_order_relaxed); }

// Runs the same helper with the costs New() uses; the 17-character salt text is cut to 16 bytes.
bool VerifyDummy(std::string_view password) {
  // A fixed salt is enough: the result is thrown away, only the work matters.
  static const std::string kSalt = "korvid-dummy-salt";
  (void)Argon2id(password, std::string_view(kSalt).substr(0, kSaltLen), kMemoryKiB, kIterations,
                 kParallelism, kKeyLen);
  return false;
}

}  // namespace korvid::pw
