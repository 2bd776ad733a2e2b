/*
 * Reads the host's addresses from the kernel's interface list and its names from gethostname and
 * the hostname program. The three functions are independent: only GetHostIPs reports an error,
 * while the name functions fall back to a fixed text.
 */
#include "corekit/host.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "corekit/strings.h"

namespace korvid {

Result<std::vector<std::string>> GetHostIPs() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail("getifaddrs: {}", std::strerror(errno));
  std::vector<std::string> out;
  for (auto* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    // An interface can appear several times in the list, once per address, so the flags are tested
    // on each entry.
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
      ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  std::ranges::sort(out);
  return out;
}

std::string GetHostName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is never offered to gethostname, so the name stays
  // terminated even if it is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

std::string GetHostFQDN() {
  // A fixed program with a fixed argument: nothing from outside reaches the command.
  FILE* p = ::popen("/bin/hostname -f 2>/dev/null", "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int rc = ::pclose(p);
  if (rc != 0) return "";
  return std::string(strings::Trim(out));
}

}  // namespace korvid
