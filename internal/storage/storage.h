// Blob storage: where sealed messages and attachments are kept.
//
// A blob is named by its identity and kept under a directory of the day it was stored and of the
// message's HUID (GenArchivingDir). The full location, a local absolute path or an S3 object key,
// is recorded in the metadata databases and is the only handle a reader has. The two forms never
// overlap: local paths are absolute ("/opt/korvid/archive/..."), object keys are relative
// ("archive/..."). Router uses that to send each path to the back-end it belongs to, so blobs
// stay readable after the administrator switches back-ends.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "corekit/error.h"
#include "internal/types/ids.h"

namespace korvid::storage {

using Duration = std::chrono::nanoseconds;

// The operations every back-end offers. Paths are those that GenArchivingDir of the same
// back-end leads to. Implementations are safe to call from many threads at once.
class Storage {
 public:
  virtual ~Storage() = default;

  // Remove blobs; paths that do not exist are skipped. All failures are reported together,
  // one per line, after every path was tried.
  virtual Status DeleteArchivedEmails(std::span<const std::string> paths) = 0;
  virtual Status DeleteAttachments(std::span<const std::string> paths) = 0;

  // The directory (or key prefix) for a message stored now.
  virtual std::string GenArchivingDir(HUID huid) const = 0;

  virtual Result<std::string> ReadArchivedEmail(const std::string& path) = 0;
  virtual Result<std::string> ReadAttachment(const std::string& path) = 0;

  // Store a whole blob durably under `path` (replacing one that is there) and return the time
  // it took. After a failure or a crash the path holds either the complete old blob, the
  // complete new one, or nothing.
  virtual Result<Duration> SaveAttachment(const std::string& path, std::string_view blob) = 0;
  virtual Result<Duration> SaveEmail(const std::string& path, std::string_view blob) = 0;
};

// `base`/YYYY/MM/DD/<HUID cut into groups of four digits from the left>, with the date of `now`
// in UTC. A HUID of 7 digits gives "1234/567", of 20 digits five groups of four.
std::string GenArchivingDir(HUID huid, std::string_view base,
                            std::chrono::system_clock::time_point now);

// The first key element of S3 objects: the last element of the local archive directory
// ("archive" for "/opt/korvid/archive/").
std::string S3ArchiveBase(std::string_view archive_dir);

// Blob file names: "<HUID>.eml.gz.enc"; "<AUID>.att.gz.enc" or "<AUID>.att.nocomp.enc".
std::string MessageBlobName(HUID huid);
std::string AttachmentBlobName(AUID auid, bool compressed);

// True when a blob's payload is gzip-compressed, as its name tells (ends in ".gz.enc").
bool IsCompressedBlobPath(std::string_view path);

enum class Kind { kLocal, kS3 };
std::string_view KindName(Kind kind);

// Which back-end a recorded path belongs to: absolute paths are local, the rest object keys.
Kind KindOfPath(std::string_view path);

// Routes blob operations to the back-end that each path belongs to, and new blobs to the active
// back-end. The local back-end is always present; an S3 client is present once configured.
// Switching the active back-end or replacing the S3 client is safe while other threads use the
// router: each operation takes its own reference to the back-end it needs, so a client that is
// replaced stays alive until the operations already running on it are done.
//
// A worker calls GenArchivingDir and later saves under that directory; the save follows the
// path, so a switch in between cannot split a message from the back-end its path names.
class Router : public Storage {
 public:
  explicit Router(std::shared_ptr<Storage> local);

  // Installs `s3` as the client for object keys and makes it the active back-end (a null
  // client changes nothing).
  void UseS3(std::shared_ptr<Storage> s3);
  // Installs `s3` as the client for object keys without making it active, so that blobs written
  // to S3 before a switch back to local disk stay readable.
  void SetS3(std::shared_ptr<Storage> s3);
  // Makes the local disk the active back-end; an S3 client stays available for reading.
  void UseLocal();
  Kind Active() const;

  Status DeleteArchivedEmails(std::span<const std::string> paths) override;
  Status DeleteAttachments(std::span<const std::string> paths) override;
  std::string GenArchivingDir(HUID huid) const override;
  Result<std::string> ReadArchivedEmail(const std::string& path) override;
  Result<std::string> ReadAttachment(const std::string& path) override;
  Result<Duration> SaveAttachment(const std::string& path, std::string_view blob) override;
  Result<Duration> SaveEmail(const std::string& path, std::string_view blob) override;

 private:
  std::shared_ptr<Storage> Active(Kind* kind) const;
  Result<std::shared_ptr<Storage>> For(std::string_view path) const;
  Status Delete(std::span<const std::string> paths, bool emails);

  const std::shared_ptr<Storage> local_;
  mutable std::mutex mu_;  // guards s3_ and active_
  std::shared_ptr<Storage> s3_;
  Kind active_ = Kind::kLocal;
};

}  // namespace korvid::storage
