// Blob storage on the local disk, under one archive directory.
//
// Blobs are written durably: the bytes go to a temporary name in the target directory, are
// fsynced and renamed over the final name, and the directory is fsynced; directories created on
// the way are fsynced into their parents as well. A crash at any point therefore leaves under
// the final name either the complete blob or nothing (or the complete previous blob). A crash
// can leave a temporary file behind, named ".<name>.tmp-<random>", which is never read.
//
// Files get mode 0600 and directories 0700: the archive is readable by its owner only.
//
// Every path must lie inside the archive directory; other paths are refused, so a damaged
// metadata row can never lead to reading, replacing or removing a file elsewhere.
//
// LocalFS holds no mutable state; it is safe to call from many threads at once.
#pragma once

#include <functional>
#include <string>

#include "internal/storage/storage.h"

namespace korvid::storage::localfs {

class LocalFS : public Storage {
 public:
  // `archive_dir` is made absolute and need not exist yet.
  explicit LocalFS(std::string archive_dir);

  const std::string& archive_dir() const { return root_; }

  Status DeleteArchivedEmails(std::span<const std::string> paths) override;
  Status DeleteAttachments(std::span<const std::string> paths) override;
  std::string GenArchivingDir(HUID huid) const override;
  Result<std::string> ReadArchivedEmail(const std::string& path) override;
  Result<std::string> ReadAttachment(const std::string& path) override;
  Result<Duration> SaveAttachment(const std::string& path, std::string_view blob) override;
  Result<Duration> SaveEmail(const std::string& path, std::string_view blob) override;

 private:
  Status CheckPath(const std::string& path) const;
  Result<Duration> Save(const std::string& path, std::string_view blob);
  Result<std::string> Read(const std::string& path);
  Status Delete(std::span<const std::string> paths);

  std::string root_;  // absolute, lexically normal, without a trailing slash
};

// Creates `dir` and its missing parents with mode 0700 and makes each new entry durable by
// fsyncing the directory that holds it; returns only once every directory on the way to `dir`
// is durable, also one that another thread of this process created a moment earlier and has
// not yet synced (its parent is then synced here as well). Safe to call from any number of
// threads.
//
// `sync_dir` syncs one directory (SyncDir when empty); tests pass their own to see which
// directories are synced and to hold a creator between its mkdir and its sync.
Status MakeDirsDurably(const std::string& dir,
                       const std::function<Status(const std::string&)>& sync_dir = {});

}  // namespace korvid::storage::localfs
