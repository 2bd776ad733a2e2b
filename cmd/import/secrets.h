// Where korvid-import takes its secrets from (the API token, the Dovecot master password), so
// that they need not stand on the command line, where every user of the machine reads them
// with ps.
//
// A secret comes from the first of: the file named by its file flag (its first line; the file
// should be readable by its owner alone), the flag itself, the environment variable. The flag
// is accepted for scripts that have nothing else; HideArgumentValues then blanks its value in
// the process's own argument list, which is what /proc/<pid>/cmdline shows from then on (the
// value was visible until that moment, so the file or the environment is still the safe way).
//
// Not thread-safe: used once, at start-up, before any thread is started.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"

namespace korvid::importer {

struct SecretSource {
  std::string what{};        // "API token", for errors
  std::string file{};        // path from the file flag; empty: none
  std::string flag_value{};  // value of the flag itself; empty: none
  std::string env{};         // name of the environment variable
};

// The secret, trimmed of surrounding white space; empty when no source gives one. Errors: the
// file cannot be read, or the secret holds a line break or NUL (it could be sent as a second
// header or protocol line). `warning`, when given, receives a sentence for the user when the
// secret came from a place others can read (the command line, a file open to the group or to
// everyone); it never holds the secret.
Result<std::string> ResolveSecret(const SecretSource& source, std::string* warning = nullptr);

// The first line of `path`, without its line ending; a warning text in `warning` when the file
// may be read by others than its owner.
Result<std::string> ReadSecretFile(const std::string& path, std::string* warning);

// Overwrites, in place, the values of the flags named in `flags` ("--api-token") among the
// arguments: both "--flag value" and "--flag=value", also with a single dash.
void HideArgumentValues(int argc, char** argv, const std::vector<std::string_view>& flags);

}  // namespace korvid::importer
