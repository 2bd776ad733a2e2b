/*
 * Reads secrets at start-up and blanks them in the argument list. ResolveSecret picks one source,
 * trims its value and rejects one with a break inside; ReadSecretFile serves it for files.
 * HideArgumentValues works on argv alone and has to run after the arguments have been parsed.
 */
#include "cmd/import/secrets.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "corekit/strings.h"

namespace korvid::importer {

Result<std::string> ReadSecretFile(const std::string& path, std::string* warning) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("failed in reading file {}: {}", path, std::strerror(errno));
  std::string line;
  std::getline(in, line);
  // An empty file sets only the fail and end bits, so it gives an empty secret and no error.
  if (in.bad()) return Fail("failed in reading file {}", path);
  struct stat st {};
  // 077 selects the group and other bits: mode 0640 leaves 040 and warns, 0600 leaves 0.
  if (warning != nullptr && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    *warning =
        fmt::format("{} may be read by others than its owner (mode {:o})", path, st.st_mode & 0777);
  }
  return line;
}

Result<std::string> ResolveSecret(const SecretSource& source, std::string* warning) {
  std::string value;
  // A named file settles the matter: if it is empty, neither the flag nor the environment is
  // tried.
  if (!source.file.empty()) {
    auto v = ReadSecretFile(source.file, warning);
    if (!v) return std::unexpected(v.error());
    value = std::move(*v);
  } else if (!source.flag_value.empty()) {
    value = source.flag_value;
    if (warning != nullptr) {
      *warning = fmt::format(
          "the {} was given on the command line, where other users of this machine can read it; "
          "give it in a file or in the environment",
          source.what);
    }
  } else if (!source.env.empty()) {
    if (const char* e = std::getenv(source.env.c_str())) value = e;
  }
  value = std::string(strings::Trim(value));
  // Checked after trimming, so the CR left from a CR LF line does not count. The explicit length 3
  // keeps the NUL in the set.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail("the {} holds a line break", source.what);
  }
  return value;
}

void HideArgumentValues(int argc, char** argv, const std::vector<std::string_view>& flags) {
  // Keeps the length, so nothing past the argument is written.
  auto blank = [](char* s) { std::memset(s, 'x', std::strlen(s)); };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    std::string_view name = arg;
    if (name.starts_with("--")) {
      name.remove_prefix(2);
    } else if (name.starts_with("-")) {
      name.remove_prefix(1);
    } else {
      continue;
    }
    const auto eq = name.find('=');
    const std::string_view bare = name.substr(0, eq);
    bool hit = false;
    for (auto f : flags) {
      while (f.starts_with('-')) f.remove_prefix(1);
      // Whole names are compared, so "--api-token" does not match "--api-token-file" and the path
      // stays readable.
      if (bare == f) hit = true;
    }
    if (!hit) continue;
    if (eq != std::string_view::npos) {
      // For "--api-token=abc" this is 15 - 13 + 9 + 1 = 12, the index of the "a".
      blank(argv[i] + (arg.size() - name.size()) + eq + 1);
    } else if (i + 1 < argc) {
      // Also steps over the value, so it is not examined as a flag itself.
      blank(argv[++i]);
    }
  }
}

}  // namespace korvid::importer
