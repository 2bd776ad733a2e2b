#include "internal/storage/localfs/localfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "corekit/files.h"

namespace korvid::storage::localfs {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::string NormalRoot(std::string dir) {
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(dir), ec);
  if (ec) p = fs::path(dir);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Status MakeDirsDurably(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail("{} exists, but not a directory", dir);
    return Ok();
  }
  // Walk down from the root; each directory created here is fsynced into its parent after the
  // walk, so that a crash cannot drop a directory that a durable blob is already in.
  fs::path target(dir);
  fs::path current;
  std::vector<std::string> parents_to_sync;
  for (const auto& part : target) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) {
      // mkdir's mode is filtered by the umask; the archive needs exactly 0700.
      if (::chmod(current.c_str(), 0700) != 0) {
        return Fail("failed in creating directory {}. error={}", current.string(),
                    ErrnoText(errno));
      }
      parents_to_sync.push_back(current.parent_path().string());
      continue;
    }
    int err = errno;
    if (err == EEXIST) {
      if (::stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail("{} exists, but not a directory", current.string());
      }
      continue;
    }
    return Fail("failed in creating directory {}. error={}", current.string(), ErrnoText(err));
  }
  for (const auto& p : parents_to_sync) {
    auto synced = SyncDir(p);
    if (!synced) return synced;
  }
  return Ok();
}

LocalFS::LocalFS(std::string archive_dir) : root_(NormalRoot(std::move(archive_dir))) {}

Status LocalFS::CheckPath(const std::string& path) const {
  if (path.empty() || path.front() != '/') return Fail("not an absolute blob path: {}", path);
  if (path.find('\0') != std::string::npos) return Fail("invalid blob path");
  if (fs::path(path).lexically_normal().string() != path || path.back() == '/') {
    return Fail("blob path is not in normal form: {}", path);
  }
  std::string prefix = root_ == "/" ? root_ : root_ + "/";
  if (!path.starts_with(prefix) || path.size() == prefix.size()) {
    return Fail("blob path {} is outside the archive directory {}", path, root_);
  }
  return Ok();
}

std::string LocalFS::GenArchivingDir(HUID huid) const {
  return storage::GenArchivingDir(huid, root_, std::chrono::system_clock::now());
}

Result<Duration> LocalFS::Save(const std::string& path, std::string_view blob) {
  const auto start = Clock::now();
  auto ok = CheckPath(path);
  if (!ok) return Fail(ok.error());
  ok = MakeDirsDurably(fs::path(path).parent_path().string());
  if (!ok) return Fail(ok.error());
  ok = WriteFileAtomic(path, blob, 0600);
  if (!ok) return Fail(ok.error().Wrap("failed in writing blob"));
  return std::chrono::duration_cast<Duration>(Clock::now() - start);
}

Result<std::string> LocalFS::Read(const std::string& path) {
  auto ok = CheckPath(path);
  if (!ok) return Fail(ok.error());
  return ReadFile(path);
}

Status LocalFS::Delete(std::span<const std::string> paths) {
  std::string errors;
  auto add = [&errors](const std::string& e) {
    if (!errors.empty()) errors += '\n';
    errors += e;
  };
  for (const auto& path : paths) {
    auto ok = CheckPath(path);
    if (!ok) {
      add(ok.error().message());
      continue;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      add(fmt::format("failed in removing {}: {}", path, ErrnoText(errno)));
    }
  }
  if (!errors.empty()) return Fail(std::move(errors));
  return Ok();
}

Status LocalFS::DeleteArchivedEmails(std::span<const std::string> paths) { return Delete(paths); }
Status LocalFS::DeleteAttachments(std::span<const std::string> paths) { return Delete(paths); }
Result<std::string> LocalFS::ReadArchivedEmail(const std::string& path) { return Read(path); }
Result<std::string> LocalFS::ReadAttachment(const std::string& path) { return Read(path); }

Result<Duration> LocalFS::SaveAttachment(const std::string& path, std::string_view blob) {
  return Save(path, blob);
}

Result<Duration> LocalFS::SaveEmail(const std::string& path, std::string_view blob) {
  return Save(path, blob);
}

}  // namespace korvid::storage::localfs
