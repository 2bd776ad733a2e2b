// Child processes for tests that drive outside programs (Dovecot, doveadm, openssl, a Python
// peer). Programs are executed directly, without a shell, so arguments need no quoting.
//
// Thread-safety: the functions may be called from any thread; a Child belongs to the thread
// that started it (its death signal is tied to that thread).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "corekit/error.h"

namespace korvid::testing {

struct RunResult {
  int exit_code = -1;  // -1 when the program was killed by a signal or ran out of time
  std::string output;  // standard output and standard error together
};

// Runs `argv` (argv[0] is looked up in PATH) to its end, killing it after `timeout`. Fails only
// when it cannot be started.
Result<RunResult> Run(const std::vector<std::string>& argv,
                      std::chrono::seconds timeout = std::chrono::seconds(60));

// A program running in the background. It receives SIGTERM when the Child is destroyed or
// stopped, and also when the test process dies, so no peer outlives its test.
class Child {
 public:
  // Standard output and standard error go to `output_path` (appended).
  static Result<Child> Start(const std::vector<std::string>& argv, const std::string& output_path);

  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // True while the process has not exited.
  bool Running();
  // SIGTERM, then SIGKILL after `grace`; waits for the exit. Safe to call twice.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
Result<std::uint16_t> FreePort();

}  // namespace korvid::testing
