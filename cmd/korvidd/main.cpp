/*
 * Runs the daemon with the arguments after argv[0], returning its result.
 */
#include <string>
#include <vector>

#include "cmd/korvidd/daemon.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return korvid::daemon::Run(args);
}
