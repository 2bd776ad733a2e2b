#include "internal/storage/localfs/localfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>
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

// Directories that calls of this process may have created and not yet synced into their
// parents, with the number of such calls. A call marks a directory just before its mkdir;
// when the directory already existed it takes its mark back at once, and when it created it,
// it keeps the mark until the parent is synced. A call that finds a directory existing and
// still marked by another call cannot tell whether that call has synced it, so it syncs the
// parent itself rather than trust an entry that a crash could still take away. A call that
// fails keeps its marks, so that later calls on the path sync for it. `g_marked_mu` is held
// only around map operations, never across a system call.
std::mutex g_marked_mu;
std::unordered_map<std::string, int> g_marked;

void Unmark(const std::string& dir) {
  auto it = g_marked.find(dir);
  if (it != g_marked.end() && --it->second == 0) g_marked.erase(it);
}

// True when `dir` or a directory above it is marked.
bool PathIsMarked(const fs::path& dir) {
  std::lock_guard lock(g_marked_mu);
  if (g_marked.empty()) return false;
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (g_marked.contains(current.string())) return true;
  }
  return false;
}

}  // namespace

Status MakeDirsDurably(const std::string& dir,
                       const std::function<Status(const std::string&)>& sync_dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && !PathIsMarked(fs::path(dir))) {
    if (!S_ISDIR(st.st_mode)) return Fail("{} exists, but not a directory", dir);
    return Ok();
  }
  // Walk down from the root; each directory created here, and each one that another call may
  // have created without syncing it yet, is fsynced into its parent after the walk, so that a
  // crash cannot drop a directory that a durable blob is already in.
  fs::path target(dir);
  fs::path current;
  std::vector<std::string> created;
  std::vector<std::string> parents_to_sync;
  for (const auto& part : target) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    const std::string path = current.string();
    {
      std::lock_guard lock(g_marked_mu);
      ++g_marked[path];
    }
    if (::mkdir(path.c_str(), 0700) == 0) {
      created.push_back(path);
      parents_to_sync.push_back(current.parent_path().string());
      // mkdir's mode is filtered by the umask; the archive needs exactly 0700.
      if (::chmod(path.c_str(), 0700) != 0) {
        return Fail("failed in creating directory {}. error={}", path, ErrnoText(errno));
      }
      continue;
    }
    const int err = errno;
    bool others = false;
    {
      std::lock_guard lock(g_marked_mu);
      Unmark(path);
      others = g_marked.contains(path);
    }
    if (err == EEXIST) {
      if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Fail("{} exists, but not a directory", path);
      }
      if (others) parents_to_sync.push_back(current.parent_path().string());
      continue;
    }
    return Fail("failed in creating directory {}. error={}", path, ErrnoText(err));
  }
  for (const auto& p : parents_to_sync) {
    auto synced = sync_dir ? sync_dir(p) : SyncDir(p);
    if (!synced) return synced;
  }
  std::lock_guard lock(g_marked_mu);
  for (const auto& d : created) Unmark(d);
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
