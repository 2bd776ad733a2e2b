// Random values from the system's cryptographically secure source. There is no fallback to a
// weaker generator: when the secure source fails, the caller gets an error. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "corekit/error.h"

namespace korvid {

// n characters drawn uniformly from [0-9a-zA-Z].
Result<std::string> GenRandomString(std::size_t n);
// GenRandomString(n) lower-cased.
Result<std::string> GenRandomLowerString(std::size_t n);
// n random bytes.
Result<std::string> GenRandomBytes(std::size_t n);
// A version 4 UUID in its canonical text form.
Result<std::string> NewUUID();

}  // namespace korvid
