// Password hashing for accounts: Argon2id in its PHC string form,
//   $argon2id$v=19$m=65536,t=1,p=4$<salt>$<hash>
// with a 16-byte random salt and a 32-byte hash, both in standard Base64 without padding.
//
// Stateless and thread-safe. Each hash or check costs 64 MiB of memory and a few tens of
// milliseconds of CPU on purpose.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corekit/error.h"

namespace korvid::pw {

inline constexpr std::uint32_t kMemoryKiB = 65536;
inline constexpr std::uint32_t kIterations = 1;
inline constexpr std::uint32_t kParallelism = 4;
inline constexpr std::size_t kSaltLen = 16;
inline constexpr std::size_t kKeyLen = 32;

// A new hash of `password` with a fresh salt from the secure random source.
Result<std::string> New(std::string_view password);

// Checks `password` against a stored hash, with the cost parameters written in the hash. A hash
// with fewer than six "$"-separated parts is no match and no error; unreadable parameters,
// salt or hash are errors. The comparison takes constant time.
Result<bool> Verify(std::string_view password, std::string_view hash);

// Spends the same work as Verify() against a hash of an unknown password and returns false,
// so that a login for a name that does not exist takes as long as one that does.
bool VerifyDummy(std::string_view password);

// Number of Argon2id derivations this process has run, whatever their outcome. Lets callers
// check that a code path really spent the password work (the login of an unknown name must).
std::uint64_t Derivations();

// Standard Base64 without padding, as used in the PHC string. Decoding also accepts padding.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace korvid::pw
