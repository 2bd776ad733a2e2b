/*
 * Derives blob locations and dispatches blob operations by the form of the path. New directories
 * come from the active back-end, while reads, saves and deletes look only at whether a path starts
 * with "/", so a switch does not affect them. The router holds its lock just long enough to copy a
 * pointer or change the selection, not while a back-end works, so a slow transfer does not hold up
 * a switch.
 */
#include "internal/storage/storage.h"

#include <ctime>
#include <utility>
#include <vector>

namespace korvid::storage {

namespace {

// Keeps a lone "/", so the root directory does not turn into an empty string.
std::string_view TrimTrailingSlashes(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string GenArchivingDir(HUID huid, std::string_view base,
                            std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::string dir(TrimTrailingSlashes(base));
  // An empty base gives a relative path, and "/" already ends in the separator.
  if (!dir.empty() && dir != "/") dir += '/';
  dir += fmt::format("{:04d}/{:02d}/{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::string digits = huid.String();
  // append stops at the end of the string, so the last group may be shorter: "1234567" gives
  // "1234" at 0 and "567" at 4.
  for (std::size_t i = 0; i < digits.size(); i += 4) {
    dir += '/';
    dir.append(digits, i, 4);
  }
  return dir;
}

std::string S3ArchiveBase(std::string_view archive_dir) {
  std::string_view s = TrimTrailingSlashes(archive_dir);
  auto slash = s.rfind('/');
  // In "/opt/korvid/archive" the last slash is at 11, so 12 characters are dropped. A name without
  // a slash is kept whole, and so is "/".
  if (slash != std::string_view::npos && s.size() > 1) s.remove_prefix(slash + 1);
  return std::string(s);
}

std::string MessageBlobName(HUID huid) { return huid.String() + ".eml.gz.enc"; }

std::string AttachmentBlobName(AUID auid, bool compressed) {
  return auid.String() + (compressed ? ".att.gz.enc" : ".att.nocomp.enc");
}

bool IsCompressedBlobPath(std::string_view path) {
  return path.size() >= 7 && path.ends_with(".gz.enc");
}

std::string_view KindName(Kind kind) { return kind == Kind::kS3 ? "s3" : "local"; }

Kind KindOfPath(std::string_view path) {
  // An empty path counts as an object key here; For rejects it before asking.
  return !path.empty() && path.front() == '/' ? Kind::kLocal : Kind::kS3;
}

Router::Router(std::shared_ptr<Storage> local) : local_(std::move(local)) {}

void Router::UseS3(std::shared_ptr<Storage> s3) {
  if (!s3) return;  // nothing to switch to
  // Client and selection change under one lock, so no reader sees S3 active with the previous
  // client.
  std::lock_guard lock(mu_);
  s3_ = std::move(s3);
  active_ = Kind::kS3;
}

void Router::SetS3(std::shared_ptr<Storage> s3) {
  std::lock_guard lock(mu_);
  s3_ = std::move(s3);
}

void Router::UseLocal() {
  std::lock_guard lock(mu_);
  active_ = Kind::kLocal;
}

Kind Router::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

std::shared_ptr<Storage> Router::Active(Kind* kind) const {
  std::lock_guard lock(mu_);
  *kind = active_;
  return active_ == Kind::kS3 ? s3_ : local_;
}

Result<std::shared_ptr<Storage>> Router::For(std::string_view path) const {
  if (path.empty()) return Fail("empty blob path");
  // local_ is const and needs no lock.
  if (KindOfPath(path) == Kind::kLocal) return local_;
  std::lock_guard lock(mu_);
  if (!s3_) return Fail("no S3 storage is configured for object key {}", path);
  return s3_;
}

std::string Router::GenArchivingDir(HUID huid) const {
  Kind kind;
  auto backend = Active(&kind);
  return backend->GenArchivingDir(huid);
}

Result<std::string> Router::ReadArchivedEmail(const std::string& path) {
  auto backend = For(path);
  if (!backend) return Fail(backend.error());
  return (*backend)->ReadArchivedEmail(path);
}

Result<std::string> Router::ReadAttachment(const std::string& path) {
  auto backend = For(path);
  if (!backend) return Fail(backend.error());
  return (*backend)->ReadAttachment(path);
}

Result<Duration> Router::SaveAttachment(const std::string& path, std::string_view blob) {
  auto backend = For(path);
  if (!backend) return Fail(backend.error());
  return (*backend)->SaveAttachment(path, blob);
}

Result<Duration> Router::SaveEmail(const std::string& path, std::string_view blob) {
  auto backend = For(path);
  if (!backend) return Fail(backend.error());
  return (*backend)->SaveEmail(path, blob);
}

Status Router::Delete(std::span<const std::string> paths, bool emails) {
  std::vector<std::string> local;
  std::vector<std::string> remote;
  for (const auto& p : paths) (KindOfPath(p) == Kind::kLocal ? local : remote).push_back(p);
  std::string errors;
  // Gathers failures instead of returning, so that object keys are still deleted after a local
  // error.
  auto add = [&errors](const Status& st) {
    if (st) return;
    if (!errors.empty()) errors += '\n';
    errors += st.error().message();
  };
  if (!local.empty()) {
    add(emails ? local_->DeleteArchivedEmails(local) : local_->DeleteAttachments(local));
  }
  if (!remote.empty()) {
    std::shared_ptr<Storage> s3;
    {
      // Only the pointer is copied under the lock; the deletion itself runs without it.
      std::lock_guard lock(mu_);
      s3 = s3_;
    }
    if (!s3) {
      add(Fail("no S3 storage is configured for {} object key(s)", remote.size()));
    } else {
      add(emails ? s3->DeleteArchivedEmails(remote) : s3->DeleteAttachments(remote));
    }
  }
  if (!errors.empty()) return Fail(std::move(errors));
  return Ok();
}

Status Router::DeleteArchivedEmails(std::span<const std::string> paths) {
  return Delete(paths, true);
}

Status Router::DeleteAttachments(std::span<const std::string> paths) {
  return Delete(paths, false);
}

}  // namespace korvid::storage
