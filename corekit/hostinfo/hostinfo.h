// Facts about the machine the daemon runs on, for the dashboard and the daily report: operating
// system and distribution, processor cores, memory, uptime, network addresses and the usage of
// every mounted disk.
//
// The functions keep no state and may be called from any thread. The files they read are given
// by HostPaths, so that tests can point them at fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corekit/error.h"

namespace korvid::hostinfo {

struct HostPaths {
  std::string os_release = "/etc/os-release";
  std::string root = "/";  // where "/.dockerenv" is looked for
  std::string mounts = "/proc/self/mounts";
  std::string machine_id = "/etc/machine-id";
};

struct HostUptime {
  std::int64_t Days = 0;
  std::int64_t Hours = 0;    // 0-23
  std::int64_t Minutes = 0;  // 0-59
};

struct OSInfo {
  std::string Hostname;
  std::string HostID;
  std::string System;
  std::string Architecture;
  int CPUCores = 0;
  std::uint64_t Memory = 0;  // bytes
  std::uint64_t Swap = 0;    // bytes
  std::string KernelVersion;
  std::string OSFamily;
  std::string OSName;
  std::string OSVersion;
  bool IsContainer = false;
  std::string Distribution;
  std::string DistributionRelease;
  std::string DistributionVersion;
  std::string DistributionMajorVersion;
  std::string PkgMgr;
  std::int64_t BootTime = 0;  // Unix seconds
  std::vector<std::string> IPAddresses;
  std::vector<std::string> IPv4Addresses;
  std::vector<std::string> IPv6Addresses;
  std::vector<std::string> MacAddresses;

  // Time since boot; all zero when it cannot be read.
  HostUptime Uptime() const;
};

struct DiskInfo {
  std::string Mountpoint;
  std::string Total;  // "320 GiB", "1.5 GiB"
  std::string Used;
  std::string Free;
  int UsedPercentage = 0;  // truncated
};

// The host's facts. Stops at the first failure and returns, with the error, the record as filled
// so far (so a caller may still show what was gathered).
struct OSInfoResult {
  OSInfo info;
  Status status;
};
OSInfoResult GetOSInfo(const HostPaths& paths = {});

// Every mounted physical partition (a device under /dev) whose mount point is not under
// "/snap/" and whose size is not zero, sorted by mount point. A partition whose usage cannot be
// read is left out.
std::vector<DiskInfo> GetDiskInfo(const HostPaths& paths = {});

nlohmann::json ToJSON(const OSInfo& info);
nlohmann::json ToJSON(const HostUptime& uptime);
nlohmann::json ToJSON(const DiskInfo& disk);

}  // namespace korvid::hostinfo
