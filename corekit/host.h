// The host's name and addresses. Stateless; any thread may call them.
#pragma once

#include <string>
#include <vector>

#include "corekit/error.h"

namespace korvid {

// Addresses of every interface that is up and not loopback, as text, sorted ascending.
Result<std::vector<std::string>> GetHostIPs();
// The kernel's host name, or "localhost".
std::string GetHostName();
// Output of "/bin/hostname -f", trimmed; "" on failure.
std::string GetHostFQDN();

}  // namespace korvid
