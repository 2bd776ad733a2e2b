/*
 * Writes tar entries through libarchive to a file descriptor that the writer opens and closes
 * itself. Create joins the two, AddDirectory and AddFile both go through Add, and Close ends the
 * archive, syncs it and gives up the descriptor. The libarchive handle lives on until the
 * destructor. Failures come back as a Status with libarchive's or the system's text.
 */
#include "cmd/korvidd/exporter/tar_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvid::exporter {

namespace {

Error ArchiveError(struct archive* a, std::string_view what) {
  // The text is null when libarchive recorded no error, as may happen after a short write.
  const char* text = archive_error_string(a);
  return Error(fmt::format("{}: {}", what, text ? text : "unknown error"));
}

}  // namespace

Result<std::unique_ptr<TarWriter>> TarWriter::Create(const std::string& path) {
  // From here on every early return leaves the cleanup to the destructor, which copes with a
  // half-built writer.
  std::unique_ptr<TarWriter> w(new TarWriter());
  w->fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (w->fd_ < 0) return Fail("failed in creating tar file: {}", std::strerror(errno));
  w->a_ = archive_write_new();
  if (!w->a_) return Fail("failed in creating tar file: out of memory");
  // A last block size of 1 turns off padding to the full 10240-byte record: one 100-byte file
  // takes 512 + 512 + 1024 = 2048 bytes.
  if (archive_write_set_format_pax_restricted(w->a_) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(w->a_, 1) != ARCHIVE_OK ||
      archive_write_open_fd(w->a_, w->fd_) != ARCHIVE_OK) {
    return std::unexpected(ArchiveError(w->a_, "failed in creating tar file"));
  }
  return w;
}

TarWriter::~TarWriter() {
  // Freeing an archive that is still open may write its end, so the descriptor must be closed
  // after it.
  if (a_) archive_write_free(a_);
  if (fd_ >= 0) ::close(fd_);
}

Status TarWriter::Add(std::string_view name, unsigned type, int mode, std::int64_t mtime,
                      std::string_view content) {
  struct archive_entry* e = archive_entry_new();
  if (!e) return Fail("out of memory");
  // libarchive needs a terminated string, which a string_view does not promise.
  const std::string path(name);
  archive_entry_set_pathname_utf8(e, path.c_str());
  archive_entry_set_filetype(e, type);
  archive_entry_set_perm(e, static_cast<mode_t>(mode));
  archive_entry_set_mtime(e, static_cast<time_t>(mtime), 0);
  // The size goes into the header ahead of the data, so it must be exact.
  archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
  Status st = Ok();
  if (archive_write_header(a_, e) != ARCHIVE_OK) {
    st = std::unexpected(ArchiveError(a_, "failed in writing tar header"));
  } else if (!content.empty()) {
    la_ssize_t n = archive_write_data(a_, content.data(), content.size());
    if (n < 0 || static_cast<std::size_t>(n) != content.size()) {
      st = std::unexpected(ArchiveError(a_, "failed in writing tar file"));
    }
  }
  archive_entry_free(e);
  return st;
}

Status TarWriter::AddDirectory(std::string_view name, int mode, std::int64_t mtime) {
  return Add(name, AE_IFDIR, mode, mtime, {});
}

Status TarWriter::AddFile(std::string_view name, std::string_view content, int mode,
                          std::int64_t mtime) {
  return Add(name, AE_IFREG, mode, mtime, content);
}

Status TarWriter::Close() {
  if (closed_) return Ok();
  // Set before the work, so only the first call can report an error.
  closed_ = true;
  Status st = Ok();
  if (archive_write_close(a_) != ARCHIVE_OK) {
    st = std::unexpected(ArchiveError(a_, "failed in closing tar file"));
  }
  // Later steps run even after a failure, but the first error is the one returned.
  if (::fsync(fd_) != 0 && st) st = Fail("failed in syncing tar file: {}", std::strerror(errno));
  if (::close(fd_) != 0 && st) st = Fail("failed in closing tar file: {}", std::strerror(errno));
  // Keeps the destructor from closing a descriptor number that may be in use again.
  fd_ = -1;
  return st;
}

}  // namespace korvid::exporter
