/*
 * Tests the host facts against files written to a temporary directory, and the size formatter
 * against fixed values. The fixture points os-release, the container root and the mounts file at
 * that directory, while memory, kernel and addresses come from the real machine, so those are
 * checked only for plausible ranges.
 */
#include "corekit/hostinfo/hostinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "corekit/strings.h"

namespace korvid::hostinfo {
namespace {

namespace fs = std::filesystem;

// SetUp names the three fixture paths but creates only the root directory; each test writes the
// files it needs. The process id in the directory name keeps parallel test processes apart.
class HostInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hostinfo-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "root");
    paths_.os_release = (dir_ / "os-release").string();
    paths_.root = (dir_ / "root").string();
    paths_.mounts = (dir_ / "mounts").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  fs::path dir_;
  HostPaths paths_;
};

TEST_F(HostInfoTest, DistributionFromOSRelease) {
  struct Case {
    std::string os_release;
    std::string distribution, family, pkg_mgr, release, version, major;
  };
  // The cases cover quoted and bare values, a release taken from the codename and one fixed in the
  // table, a version without a dot, and an id the table does not know, which must still succeed.
  const Case cases[] = {
      {"ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n", "Debian", "Debian", "apt",
       "bookworm", "12", "12"},
      {"NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\n", "Ubuntu",
       "Debian", "apt", "jammy", "22.04", "22"},
      {"ID=\"rocky\"\nVERSION_ID=\"9.3\"\n", "Rocky", "RedHat", "dnf", "Rocky", "9.3", "9"},
      {"ID=almalinux\nVERSION_ID=8.9\n", "AlmaLinux", "RedHat", "dnf", "AlmaLinux", "8.9", "8"},
      {"ID=arch\n", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os_release);
    Write(paths_.os_release, c.os_release);
    auto r = GetOSInfo(paths_);
    ASSERT_TRUE(r.status) << r.status.error().message();
    EXPECT_EQ(r.info.Distribution, c.distribution);
    EXPECT_EQ(r.info.OSFamily, c.family);
    EXPECT_EQ(r.info.PkgMgr, c.pkg_mgr);
    EXPECT_EQ(r.info.DistributionRelease, c.release);
    EXPECT_EQ(r.info.DistributionVersion, c.version);
    EXPECT_EQ(r.info.DistributionMajorVersion, c.major);
    EXPECT_EQ(r.info.System, "Linux");
    EXPECT_GT(r.info.CPUCores, 0);
    EXPECT_GT(r.info.Memory, 0u);
    EXPECT_FALSE(r.info.IsContainer);
    // Every interface counts, loopback included.
    EXPECT_NE(std::find(r.info.IPv4Addresses.begin(), r.info.IPv4Addresses.end(), "127.0.0.1"),
              r.info.IPv4Addresses.end());
  }
  // The marker is added after the loop, which expects no container. The last os-release written is
  // the one for "arch", hence the empty distribution in the JSON.
  Write(dir_ / "root" / ".dockerenv", "");
  EXPECT_TRUE(GetOSInfo(paths_).info.IsContainer);
  auto json = ToJSON(GetOSInfo(paths_).info);
  EXPECT_EQ(json["distribution"], "");
  EXPECT_TRUE(json["is_container"].get<bool>());
  EXPECT_TRUE(json.contains("ipv6_addresses"));
}

TEST_F(HostInfoTest, AFailureReturnsWhatWasGathered) {
  auto r = GetOSInfo(paths_);  // no os-release file
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(),
            "file " + paths_.os_release + " does not exist on linux machine");
  EXPECT_GT(r.info.Memory, 0u);
  EXPECT_FALSE(r.info.KernelVersion.empty());
  const HostUptime up = r.info.Uptime();
  // 1440 is the number of minutes in a day; the sum may be 0 on a machine that has just booted.
  EXPECT_GE(up.Days * 1440 + up.Hours * 60 + up.Minutes, 0);
  EXPECT_LT(up.Hours, 24);
  EXPECT_LT(up.Minutes, 60);
  EXPECT_EQ(OSInfo{}.Uptime().Minutes, 0);
}

TEST_F(HostInfoTest, DisksArePhysicalNonSnapAndSorted) {
  // The names sort opposite to their order in the mounts file, so the checks below fail if the
  // sort is missing.
  const fs::path a = dir_ / "b-disk", b = dir_ / "a disk";
  fs::create_directories(a);
  fs::create_directories(b);
  std::string spaced = b.string();
  spaced.replace(spaced.find(' '), 1, "\\040");
  // Of the five lines two survive: tmpfs has no device under /dev, the loop device is mounted
  // under /snap/, and the "gone" directory does not exist, so statvfs fails on it.
  Write(paths_.mounts, "/dev/sda1 " + a.string() + " ext4 rw 0 0\n" +
                           "tmpfs /run tmpfs rw 0 0\n" +
                           "/dev/loop3 /snap/core/123 squashfs ro 0 0\n" +
                           "/dev/sdb1 " + dir_.string() + "/gone ext4 rw 0 0\n" +
                           "/dev/sdc1 " + spaced + " ext4 rw 0 0\n");
  auto disks = GetDiskInfo(paths_);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].Mountpoint, b.string());
  EXPECT_EQ(disks[1].Mountpoint, a.string());
  EXPECT_GE(disks[0].UsedPercentage, 0);
  EXPECT_LE(disks[0].UsedPercentage, 100);
  EXPECT_NE(disks[0].Total.find("iB"), std::string::npos);
  EXPECT_EQ(ToJSON(disks[0])["mountpoint"], b.string());
}

TEST(FormatIECTest, OneDecimalBelowTenNoneAbove) {
  // 1536 / 1024 is 1.5 and keeps its decimal; 10240 / 1024 is 10 and has none. 1023 is the last
  // value still shown in bytes.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},          {9, "9 B"},
      {1023, "1023 B"},    {1536, "1.5 KiB"},
      {10240, "10 KiB"},   {1610612736, "1.5 GiB"},
      {343597383680, "320 GiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(strings::FormatIEC(n), want) << n;
  EXPECT_EQ(strings::FormatSignedIEC(-1536), "-1.5 KiB");
}

}  // namespace
}  // namespace korvid::hostinfo
