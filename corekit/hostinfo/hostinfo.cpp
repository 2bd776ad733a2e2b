/*
 * Gathers facts about a Linux host from system calls, a few text files and the interface list, and
 * turns them into JSON. GetOSInfo fills one record step by step, with ReadOSRelease and the
 * kDistros table supplying the distribution fields and AddInterfaces the addresses; an early
 * return leaves the later fields at their defaults. GetDiskInfo works separately from the mounts
 * file and statvfs. Uptime is not stored but computed from BootTime at each call.
 */
#include "corekit/hostinfo/hostinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "corekit/strings.h"

namespace korvid::hostinfo {
namespace {

// Keeps the order of first appearance. The search is linear, which suits the short lists it is
// used on.
void AddOnce(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// "/etc/os-release" as KEY=VALUE lines: keys lower-cased, one pair of surrounding double quotes
// taken off the values.
std::map<std::string, std::string> ReadOSRelease(std::istream& in) {
  std::map<std::string, std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // Only the first '=' splits the line, so a value may contain more of them; lines without one
    // are skipped. If a key is repeated, the last value wins.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = strings::Lower(strings::Trim(std::string_view(line).substr(0, eq)));
    std::string_view value = strings::Trim(std::string_view(line).substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    out[key] = std::string(value);
  }
  return out;
}

// One known distribution. `id` must equal the ID value of os-release exactly: ReadOSRelease
// lower-cases keys but not values, so "openEuler" matches only in this spelling.
struct Distro {
  const char* id;
  const char* name;
  const char* family;
  const char* pkg_mgr;
  const char* release;  // nullptr: from version_codename in the Debian family, else none
};
constexpr Distro kDistros[] = {
    {"rocky", "Rocky", "RedHat", "dnf", "Rocky"},
    {"redhat", "RedHat", "RedHat", "dnf", nullptr},
    {"centos", "CentOS", "RedHat", "dnf", nullptr},
    {"almalinux", "AlmaLinux", "RedHat", "dnf", "AlmaLinux"},
    {"openEuler", "openEuler", "RedHat", "dnf", nullptr},
    {"ubuntu", "Ubuntu", "Debian", "apt", nullptr},
    {"debian", "Debian", "Debian", "apt", nullptr},
};

// Translates the two common uname machine names to their Debian-style names and passes others
// through unchanged.
std::string Architecture(const std::string& machine) {
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64") return "arm64";
  return machine;
}

// Adds the addresses of all interfaces, loopback and inactive ones included. A failing getifaddrs
// leaves the lists empty and is not reported, so an empty list does not prove that there are no
// addresses.
void AddInterfaces(OSInfo& info) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
      if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
      AddOnce(info.IPAddresses, text);
      AddOnce(info.IPv4Addresses, text);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr);
      if (::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) == nullptr) continue;
      AddOnce(info.IPAddresses, text);
      AddOnce(info.IPv6Addresses, text);
    } else if (ifa->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<sockaddr_ll*>(ifa->ifa_addr);
      // An interface without a hardware address has length 0 and would otherwise add an empty
      // string.
      if (ll->sll_halen == 0) continue;
      std::string mac;
      for (int i = 0; i < ll->sll_halen; ++i) {
        if (i > 0) mac += ':';
        mac += fmt::format("{:02x}", ll->sll_addr[i]);
      }
      AddOnce(info.MacAddresses, std::move(mac));
    }
  }
  ::freeifaddrs(list);
}

}  // namespace

HostUptime OSInfo::Uptime() const {
  // A BootTime of 0 is the default of a record that was never filled.
  if (BootTime <= 0) return {};
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // The wall clock may have been set back since BootTime was computed; the result then stays at
  // zero instead of going negative. For 93784 seconds the fields are 1 day, 2 hours and 3 minutes.
  const std::int64_t up = std::max<std::int64_t>(0, now - BootTime);
  return HostUptime{up / 86400, up % 86400 / 3600, up % 3600 / 60};
}

// The system calls come before os-release, so a host without that file still yields memory, boot
// time, kernel and host name. The container flag and the addresses come last and are missing from
// a record whose status is an error.
OSInfoResult GetOSInfo(const HostPaths& paths) {
  OSInfoResult r;
  OSInfo& info = r.info;
  info.System = "Linux";
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when the count is unknown; one core is then assumed.
  info.CPUCores = cores > 0 ? static_cast<int>(cores) : 1;

  struct sysinfo si {};
  if (::sysinfo(&si) != 0) {
    r.status = Fail("failed in getting memory info: {}", strerror(errno));
    return r;
  }
  // sysinfo counts in units of mem_unit bytes; the cast makes the product 64 bits wide before it
  // can overflow.
  info.Memory = static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
  info.Swap = static_cast<std::uint64_t>(si.totalswap) * si.mem_unit;
  info.BootTime = std::chrono::duration_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() -
                  si.uptime;

  utsname uts{};
  if (::uname(&uts) != 0) {
    r.status = Fail("failed in host info: {}", strerror(errno));
    return r;
  }
  info.Hostname = uts.nodename;
  info.KernelVersion = uts.release;
  info.Architecture = Architecture(uts.machine);
  // The machine id is optional: without the file HostID stays empty and the call goes on.
  if (std::ifstream id(paths.machine_id); id) std::getline(id, info.HostID);

  std::error_code ec;
  if (!std::filesystem::exists(paths.os_release, ec)) {
    r.status = Fail("file {} does not exist on linux machine", paths.os_release);
    return r;
  }
  std::ifstream in(paths.os_release);
  if (!in) {
    r.status = Fail("failed in reading file: {}, {}", paths.os_release, strerror(errno));
    return r;
  }
  const auto release = ReadOSRelease(in);
  auto value = [&](const char* key) {
    auto it = release.find(key);
    return it == release.end() ? std::string() : it->second;
  };
  info.OSName = value("id");
  info.OSVersion = value("version_id");
  info.DistributionVersion = value("version_id");
  // "22.04" gives "22". In "12" find returns npos, and substr then takes the whole text.
  info.DistributionMajorVersion =
      info.DistributionVersion.substr(0, info.DistributionVersion.find('.'));
  // An id not in the table is no error: the table's fields stay empty while OSName and the
  // versions are still set.
  for (const Distro& d : kDistros) {
    if (value("id") != d.id) continue;
    info.Distribution = d.name;
    info.OSFamily = d.family;
    info.PkgMgr = d.pkg_mgr;
    if (d.release != nullptr) info.DistributionRelease = d.release;
  }
  // Must follow the loop, which sets OSFamily. Without a version_codename the release is empty.
  if (info.OSFamily == "Debian") info.DistributionRelease = value("version_codename");
  info.IsContainer = std::filesystem::exists(std::filesystem::path(paths.root) / ".dockerenv", ec);
  AddInterfaces(info);
  return r;
}

// A mounts file that cannot be opened gives an empty list, not an error.
std::vector<DiskInfo> GetDiskInfo(const HostPaths& paths) {
  std::vector<DiskInfo> disks;
  std::ifstream mounts(paths.mounts);
  std::string line;
  std::vector<std::string> seen;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, mountpoint;
    if (!(fields >> device >> mountpoint)) continue;
    if (!device.starts_with("/dev/") || mountpoint.starts_with("/snap/")) continue;
    // The mounts file writes blanks in paths as octal escapes.
    for (std::size_t at; (at = mountpoint.find("\\040")) != std::string::npos;) {
      mountpoint.replace(at, 4, " ");
    }
    // A mount point is reported once. It is marked as seen only after its usage was read, so a
    // skipped line does not hide a later one for the same path.
    if (std::find(seen.begin(), seen.end(), mountpoint) != seen.end()) continue;
    struct statvfs st {};
    if (::statvfs(mountpoint.c_str(), &st) != 0) continue;
    const std::uint64_t total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    // Pseudo file systems may report no blocks; skipping them also keeps the percentage below from
    // dividing by zero.
    if (total == 0) continue;
    // f_bavail leaves out blocks reserved for root while f_bfree counts them, so used and free may
    // add up to less than the total. With 1000 units in all, 300 free and 250 available, used is
    // 700, free 250 and the percentage 70.
    const std::uint64_t free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    const std::uint64_t used = total - static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
    seen.push_back(mountpoint);
    // The percentage is computed in long double so that used * 100 cannot overflow 64 bits; the
    // cast cuts 79.9 to 79.
    disks.push_back(DiskInfo{mountpoint, strings::FormatIEC(total), strings::FormatIEC(used),
                             strings::FormatIEC(free),
                             static_cast<int>(static_cast<long double>(used) * 100 / total)});
  }
  std::sort(disks.begin(), disks.end(),
            [](const DiskInfo& a, const DiskInfo& b) { return a.Mountpoint < b.Mountpoint; });
  return disks;
}

// Memory and swap go out as plain byte counts, unlike the formatted sizes of DiskInfo. Uptime is
// not included and has its own overload.
nlohmann::json ToJSON(const OSInfo& i) {
  return nlohmann::json{{"hostname", i.Hostname},
                        {"host_id", i.HostID},
                        {"system", i.System},
                        {"architecture", i.Architecture},
                        {"cpu_cores", i.CPUCores},
                        {"memory", i.Memory},
                        {"swap", i.Swap},
                        {"kernel_version", i.KernelVersion},
                        {"os_family", i.OSFamily},
                        {"os_name", i.OSName},
                        {"os_version", i.OSVersion},
                        {"is_container", i.IsContainer},
                        {"distribution", i.Distribution},
                        {"distribution_release", i.DistributionRelease},
                        {"distribution_version", i.DistributionVersion},
                        {"distribution_major_version", i.DistributionMajorVersion},
                        {"pkg_mgr", i.PkgMgr},
                        {"boot_time", i.BootTime},
                        {"ip_addresses", i.IPAddresses},
                        {"ipv4_addresses", i.IPv4Addresses},
                        {"ipv6_addresses", i.IPv6Addresses},
                        {"mac_addresses", i.MacAddresses}};
}

nlohmann::json ToJSON(const HostUptime& u) {
  return nlohmann::json{{"days", u.Days}, {"hours", u.Hours}, {"minutes", u.Minutes}};
}

nlohmann::json ToJSON(const DiskInfo& d) {
  return nlohmann::json{{"mountpoint", d.Mountpoint},
                        {"total", d.Total},
                        {"used", d.Used},
                        {"free", d.Free},
                        {"used_percentage", d.UsedPercentage}};
}

}  // namespace korvid::hostinfo
