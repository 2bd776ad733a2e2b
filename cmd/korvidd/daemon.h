// The daemon's lifecycle: start-up in a fixed order, the wait for a termination signal, and
// shutdown in a fixed order.
//
// Run() is called once, from main(), on the main thread. Every start-up failure ends the
// process with status 255 after one message; shutdown never stops early, it logs each failure
// and goes on.
#pragma once

#include <string>
#include <vector>

namespace korvid::daemon {

// Runs the daemon and returns the process exit status.
int Run(const std::vector<std::string>& args);

}  // namespace korvid::daemon
