// Start-up preparation of the file layout and the process-wide values derived from it.
//
// InitCFG runs once on the main thread before any service starts; afterwards the accessors
// below return read-only values that any thread may use.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "corekit/error.h"
#include "internal/cfg/flags.h"
#include "internal/cfg/paths.h"

namespace korvid::cfg {

// Creates db, log, export and brand under the base directory (mode 0700, parents included),
// reads the secret key, generates the highlight marks and looks up the host's addresses.
Status InitCFG();

// The secret key that encrypts stored mail, trimmed of white space.
const std::string& SecretKey();

// Addresses of the host's interfaces that are up and not loopback, sorted; empty if the
// lookup failed.
const std::vector<std::string>& HostIPs();

// The marks the search wraps around matched terms: "korvid-search-highlight-<10 random>-mark"
// and "korvid-search-highlight-<10 random>-endmark", new in every process.
const std::string& HighlightStartMark();
const std::string& HighlightEndMark();

// Pragmas of the web session database, in the order they are applied.
inline const std::vector<std::pair<std::string, std::string>>& WebDBPragmas() {
  static const std::vector<std::pair<std::string, std::string>> pragmas = {
      {"busy_timeout", "10000"}, {"auto_vacuum", "full"}, {"journal_mode", "WAL"}};
  return pragmas;
}

// Test hook: sets the process-wide values without touching the file system.
void SetForTest(std::string secret_key, std::vector<std::string> host_ips);

}  // namespace korvid::cfg
