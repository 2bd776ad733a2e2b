// Test helper: checks a PHC string with the `argon2` command-line tool, an implementation
// independent of this package's encoding and parameter handling.
#pragma once

#include <argon2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/pw/pw.h"

namespace korvid::pw::testing {

// Runs `argon2 <salt> -id -t T -k M -p P -l L -e` with the password on standard input and
// returns what it prints (trailing newline removed), or "" when it cannot run.
inline std::string RunArgon2Cli(std::string_view password, const std::string& salt, std::uint32_t m,
                                std::uint32_t t, std::uint32_t p, std::size_t len) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    std::vector<std::string> args = {"argon2",
                                     salt,
                                     "-id",
                                     "-t",
                                     std::to_string(t),
                                     "-k",
                                     std::to_string(m),
                                     "-p",
                                     std::to_string(p),
                                     "-l",
                                     std::to_string(len),
                                     "-e"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("argon2", argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  (void)!write(in[1], password.data(), password.size());
  close(in[1]);
  std::string result;
  char buf[512];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

// True when an independent implementation accepts `phc` for `password`: the argon2 tool,
// which recomputes the whole string from the salt (a salt with a NUL byte cannot travel in a
// command line; then the reference library's own PHC parser checks it).
inline bool IndependentlyVerified(std::string_view password, const std::string& phc) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t pos; (pos = phc.find('$', start)) != std::string::npos; start = pos + 1) {
    parts.push_back(phc.substr(start, pos - start));
  }
  parts.push_back(phc.substr(start));
  if (parts.size() != 6) return false;
  auto salt = Base64Decode(parts[4]);
  auto hash = Base64Decode(parts[5]);
  if (!salt || !hash) return false;
  unsigned m = 0, t = 0, p = 0;
  if (std::sscanf(parts[3].c_str(), "m=%u,t=%u,p=%u", &m, &t, &p) != 3) return false;
  if (salt->find('\0') == std::string::npos) {
    return RunArgon2Cli(password, *salt, m, t, p, hash->size()) == phc;
  }
  return argon2id_verify(phc.c_str(), password.data(), password.size()) == ARGON2_OK;
}

}  // namespace korvid::pw::testing
