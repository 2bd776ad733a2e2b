/*
 * Keeps appended bytes in buf_ until they would pass the memory limit, then moves them to an
 * unnamed temporary file and uses buf_ to gather later writes. Append is the way in: it calls
 * Spill once for the move and WriteAll whenever bytes go to the file. At any time the file holds
 * the front of the content and buf_ the rest, so size_ equals file_size_ plus the length of buf_
 * unless a write has failed. Such a failure is stored in error_ and blocks appends and reads until
 * Clear.
 */
#include "corekit/spool/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

namespace korvid::spool {

namespace {

// Once on disk, appends are gathered up to this size before they are written.
constexpr std::size_t kWriteBuffer = 64 * 1024;

// Copies the text at once, since strerror may reuse its buffer on a later call.
std::string ErrnoText(int err) { return std::strerror(err); }

// An unnamed file in `dir`, readable and writable by the owner only.
Result<int> OpenAnonymousFile(const std::string& dir) {
  // With O_TMPFILE the path names the directory, and the new file gets no entry in it. O_CLOEXEC
  // keeps the descriptor out of programs started by exec.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  const int err = errno;
  // File systems without O_TMPFILE say so in one of these ways; anything else is a real error.
  if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) {
    return Fail("failed in creating spool file in {}: {}", dir, ErrnoText(err));
  }
  std::string name = dir + "/korvid-spool.XXXXXX";
  // mkostemp writes the chosen name over the X's in place, which is why name is a modifiable
  // string and can be passed to unlink afterwards.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail("failed in creating spool file in {}: {}", dir, ErrnoText(errno));
  if (::unlink(name.c_str()) != 0) {
    // Saved before close, which may overwrite errno.
    const int unlink_err = errno;
    ::close(fd);
    return Fail("failed in creating spool file in {}: unlink: {}", dir, ErrnoText(unlink_err));
  }
  // mkostemp gives 0600 already; this only guards against a umask-independent surprise.
  (void)::fchmod(fd, 0600);
  return fd;
}

}  // namespace

Spool::Spool(std::string dir, std::size_t memory_limit)
    : dir_(std::move(dir)), memory_limit_(memory_limit) {}

Spool::~Spool() { CloseFile(); }

// The source ends up as an empty spool in memory. Its fd_ becomes -1, so only the new owner closes
// the file.
Spool::Spool(Spool&& other) noexcept
    : dir_(std::move(other.dir_)),
      memory_limit_(other.memory_limit_),
      fd_(std::exchange(other.fd_, -1)),
      file_size_(std::exchange(other.file_size_, 0)),
      size_(std::exchange(other.size_, 0)),
      buf_(std::move(other.buf_)),
      error_(std::exchange(other.error_, std::nullopt)) {
  // A moved-from string has unspecified content; clearing it makes buf_ agree with the size_ of 0.
  other.buf_.clear();
}

Spool& Spool::operator=(Spool&& other) noexcept {
  if (this != &other) {
    // The file held so far must be closed before fd_ is overwritten, or its descriptor would leak.
    CloseFile();
    dir_ = std::move(other.dir_);
    memory_limit_ = other.memory_limit_;
    fd_ = std::exchange(other.fd_, -1);
    file_size_ = std::exchange(other.file_size_, 0);
    size_ = std::exchange(other.size_, 0);
    buf_ = std::move(other.buf_);
    other.buf_.clear();
    error_ = std::exchange(other.error_, std::nullopt);
  }
  return *this;
}

// Closing is also what deletes the content, as the file has no name. size_ and buf_ are left to
// the caller.
void Spool::CloseFile() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  file_size_ = 0;
}

void Spool::Clear() {
  CloseFile();
  size_ = 0;
  // Swapping with an empty string gives the memory back, where clear() would keep the capacity.
  std::string().swap(buf_);
  error_.reset();
}

// Writes at file_size_ and advances it by what was really written, so a short write continues
// where it stopped and file_size_ stays true even after a failure. Needs an open fd_.
Status Spool::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(file_size_));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 is treated as an error, since retrying it could loop forever.
    if (n <= 0) {
      error_ = Error(fmt::format("failed in writing spool file: {}",
                                 n < 0 ? ErrnoText(errno) : std::string("no progress")));
      return Broken();
    }
    file_size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Moves the in-memory content to a new temporary file, then takes `piece` as a disk spool does.
Status Spool::Spill(std::string_view piece) {
  std::string dir = dir_.empty() ? std::filesystem::temp_directory_path().string() : dir_;
  auto fd = OpenAnonymousFile(dir);
  if (!fd) {
    error_ = fd.error();
    return Broken();
  }
  fd_ = *fd;
  file_size_ = 0;
  std::string memory;
  // Empties buf_ for its new role as write buffer. The old content must reach the file before
  // piece, or the order of bytes would change.
  memory.swap(buf_);
  if (auto s = WriteAll(memory); !s) return s;
  buf_.reserve(kWriteBuffer);
  if (piece.size() >= kWriteBuffer) return WriteAll(piece);
  buf_.append(piece);
  return Ok();
}

// With a limit of 100 and pieces of 60, 60 and 70 bytes, the first stays in memory. The second
// would make 120, so Spill writes the first 60 to the file and buffers the new 60. The third only
// joins the buffer, as 130 is below kWriteBuffer.
Status Spool::Append(std::string_view piece) {
  if (error_) return Broken();
  if (piece.empty()) return Ok();
  Status s;
  if (fd_ < 0) {
    if (buf_.size() + piece.size() <= memory_limit_) {
      buf_.append(piece);
    } else {
      s = Spill(piece);
    }
  } else if (buf_.size() + piece.size() <= kWriteBuffer) {
    buf_.append(piece);
  } else {
    // The buffered bytes come before piece, so they are written first. A piece of kWriteBuffer or
    // more then goes straight to the file without a copy.
    s = WriteAll(buf_);
    if (s) buf_.clear();
    if (s && piece.size() >= kWriteBuffer) {
      s = WriteAll(piece);
    } else if (s) {
      buf_.append(piece);
    }
  }
  if (!s) return s;
  // Grows only after success, so a failed piece is never counted.
  size_ += piece.size();
  return Ok();
}

// Takes what it can from the file and the rest from buf_. With 100 bytes in the file and 150 in
// all, Read(90, 100) is cut to 60 bytes: 10 come from the file, then 50 from the start of buf_. A
// read error is returned but does not break the spool.
Result<std::string> Spool::Read(std::uint64_t offset, std::size_t length) const {
  if (error_) return Fail(*error_);
  std::string out;
  if (offset >= size_) return out;
  // The subtraction cannot wrap, because offset is below size_ here.
  length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
  out.resize(length);
  std::size_t done = 0;
  // The file holds [0, file_size_), the buffer [file_size_, size_).
  while (offset + done < file_size_ && done < length) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(length - done, file_size_ - offset - done));
    ssize_t n = ::pread(fd_, out.data() + done, want, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail("failed in reading spool file: {}", ErrnoText(errno));
    // The file is shorter than file_size_ says; going on would loop without progress.
    if (n == 0) return Fail("failed in reading spool file: unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  if (done < length) {
    std::size_t from = static_cast<std::size_t>(offset + done - file_size_);
    std::memcpy(out.data() + done, buf_.data() + from, length - done);
  }
  return out;
}

Status Spool::ForEachChunk(const std::function<Status(std::string_view)>& sink,
                           std::size_t chunk_size) const {
  if (error_) return Broken();
  // A step of 0 would never advance the loops below.
  if (chunk_size == 0) chunk_size = kChunkSize;
  if (fd_ < 0) {
    // In memory: hand out views, no copy.
    for (std::size_t at = 0; at < buf_.size(); at += chunk_size) {
      if (auto s = sink(std::string_view(buf_).substr(at, chunk_size)); !s) return s;
    }
    return Ok();
  }
  // The view given to sink points into piece, which dies at the end of each round, so a sink must
  // copy what it wants to keep.
  for (std::uint64_t at = 0; at < size_; at += chunk_size) {
    auto piece = Read(at, chunk_size);
    if (!piece) return Fail(piece.error());
    if (auto s = sink(*piece); !s) return s;
  }
  return Ok();
}

Result<std::string> Spool::ToString() const { return Read(0, static_cast<std::size_t>(size_)); }

}  // namespace korvid::spool
