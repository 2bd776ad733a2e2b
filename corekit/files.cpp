/*
 * Wraps POSIX file calls so that failures come back as Errors naming the step and the path.
 * Writing has two layers: WriteFileAtomic hands its one file to WriteFilesAtomic, which has
 * WriteTemp put a finished copy beside each target, renames the copies in order and ends with
 * SyncDir on the directories touched. Code that cleans up after a failed call saves errno first,
 * since close and unlink may overwrite it. No state is kept between calls.
 */
#include "corekit/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "corekit/random.h"
#include "corekit/strings.h"

namespace korvid {

namespace {
std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }
}  // namespace

// stat follows symbolic links, so a link whose target is gone counts as absent.
bool DestExists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno == EEXIST;
}

Status CreateDirIfNotExist(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail("{} exists, but not a directory", path);
    return Ok();
  }
  // ENOENT alone means there is something to create; other errors, such as EACCES, are reported.
  if (errno != ENOENT) return Fail("stat {}: {}", path, ErrnoText(errno));
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Fail("failed in creating directory {}. error={}", path, ec.message());
  // create_directories takes no mode and is subject to the umask, so the mode of `path` is set in
  // a step of its own.
  if (::chmod(path.c_str(), mode) != 0) {
    return Fail("failed in creating directory {}. error={}", path, ErrnoText(errno));
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open {}: {}", path, ErrnoText(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail("read {}: {}", path, ErrnoText(err));
    }
    // Reading until read returns 0, rather than up to a size from stat, also serves files that
    // report size 0, such as those under /proc.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> ReadSecretKeyFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) {
    return Fail("failed in reading secret file: path={}, error={}", path, data.error().message());
  }
  // A final line break is not part of the key: "abc\n" gives "abc", and a file of blanks alone
  // counts as empty.
  std::string key(strings::Trim(*data));
  if (key.empty()) return Fail("EMPTY_SECRET_KEY");
  return key;
}

Status SyncDir(const std::string& dir) {
  // The parent path of a bare file name is empty; it stands for the current directory.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail("open directory {}: {}", dir, ErrnoText(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail("fsync directory {}: {}", dir, ErrnoText(err));
  return Ok();
}

namespace {

// Writes `data` to a new temporary file beside `path` with exactly `mode`, fsynced; returns its
// name. Nothing is left behind on failure.
Result<std::string> WriteTemp(const std::string& path, std::string_view data, mode_t mode) {
  std::filesystem::path target(path);
  auto suffix = GenRandomLowerString(8);
  if (!suffix) return Fail(suffix.error());
  // rename works only within one file system, hence the target's own directory. "/etc/a.pem" gives
  // "/etc/.a.pem.tmp-" plus the random suffix.
  std::string tmp =
      (target.parent_path() / ("." + target.filename().string() + ".tmp-" + *suffix)).string();

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Fail("create {}: {}", tmp, ErrnoText(errno));
  auto fail = [&](std::string what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail("{} {}: {}", what, tmp, ErrnoText(err));
  };
  // The mode given to open() is filtered by the umask; the file must have exactly `mode`.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write may take fewer bytes than asked: with 10 left and 4 written, the next round starts 4
    // bytes further with 6 left.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync");
  // This failure does not go through `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail("close {}: {}", tmp, ErrnoText(err));
  }
  return tmp;
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const FileContent one{path, data, mode};
  return WriteFilesAtomic(std::span<const FileContent>(&one, 1));
}

Status WriteFilesAtomic(std::span<const FileContent> files) {
  std::vector<std::string> temps;
  auto discard = [&temps](std::size_t from) {
    for (std::size_t i = from; i < temps.size(); ++i) ::unlink(temps[i].c_str());
  };
  for (const auto& f : files) {
    auto tmp = WriteTemp(f.path, f.data, f.mode);
    if (!tmp) {
      discard(0);
      return Fail(tmp.error());
    }
    temps.push_back(std::move(*tmp));
  }
  std::vector<std::string> dirs;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (::rename(temps[i].c_str(), files[i].path.c_str()) != 0) {
      int err = errno;
      // Temporaries before i have already become targets, so only those from i on are removed;
      // targets renamed so far keep their new content.
      discard(i);
      return Fail("rename {} to {}: {}", temps[i], files[i].path, ErrnoText(err));
    }
    std::string dir = std::filesystem::path(files[i].path).parent_path().string();
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  for (const auto& dir : dirs) {
    if (auto st = SyncDir(dir); !st) return st;
  }
  return Ok();
}

}  // namespace korvid
