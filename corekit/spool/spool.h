// A spool: bytes of unknown, possibly large size that arrive in pieces (an SMTP message being
// received) and are read back later, without ever holding them all in memory.
//
// Content stays in memory up to a threshold (1 MiB by default). The piece that would pass it
// moves everything to an anonymous temporary file in the directory given at construction:
// created with O_TMPFILE (or, where the file system lacks it, mkstemp and an immediate unlink),
// mode 0600. The file has no name from the start, so nothing is left behind when the spool is
// destroyed or the process crashes. Once on disk, appends gather in a small buffer and reach
// the file in large writes; reads see the file and that buffer alike.
//
//   spool::Spool body(spool_dir);
//   if (auto s = body.Append(line); !s) ...           // disk errors are values
//   auto headers = body.Read(0, 64 * 1024);            // a prefix
//   body.ForEachChunk([&](std::string_view c) { return Write(c); });  // the whole, in pieces
//
// Failures: an Append that cannot write (disk full, I/O error) returns the error and breaks the
// spool: every later Append and read returns that same error. Callers drop a broken spool.
//
// Thread-safety: a Spool is a value with one owner; Append and moves need exclusive access.
// The const methods only read (pread on the file), so any number of threads may call them at
// the same time while no thread appends, for instance a worker that streams a spool which its
// owner handed over and waits for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corekit/error.h"

namespace korvid::spool {

class Spool {
 public:
  static constexpr std::size_t kDefaultMemoryLimit = 1 << 20;  // 1 MiB
  static constexpr std::size_t kChunkSize = 256 * 1024;        // what ForEachChunk hands out

  // `dir` receives the temporary file once the content passes `memory_limit` bytes; empty
  // means the system's temporary directory. The directory is only used then, so a spool that
  // stays small never touches the disk.
  explicit Spool(std::string dir = {}, std::size_t memory_limit = kDefaultMemoryLimit);
  ~Spool();
  Spool(Spool&& other) noexcept;
  Spool& operator=(Spool&& other) noexcept;
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds `piece` at the end. Errors: "failed in creating spool file in <dir>: <reason>",
  // "failed in writing spool file: <reason>", or the earlier error of a broken spool.
  Status Append(std::string_view piece);

  // Bytes appended so far.
  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether the content has moved to the temporary file.
  bool on_disk() const { return fd_ >= 0; }

  // Up to `length` bytes from `offset`; shorter at the end of the content, empty beyond it.
  Result<std::string> Read(std::uint64_t offset, std::size_t length) const;

  // Hands the content to `sink` in order, in pieces of at most `chunk_size` bytes (an empty
  // spool makes no call). Stops at the first error of `sink` or of reading and returns it.
  Status ForEachChunk(const std::function<Status(std::string_view)>& sink,
                      std::size_t chunk_size = kChunkSize) const;

  // The whole content as one string: for tests and for callers that know it is small.
  Result<std::string> ToString() const;

  // Drops the content (and the temporary file) and clears a failure; the directory and the
  // threshold stay.
  void Clear();

 private:
  void CloseFile();
  Status Broken() const { return Fail(*error_); }
  Status Spill(std::string_view piece);
  Status WriteAll(std::string_view bytes);

  std::string dir_;
  std::size_t memory_limit_;
  int fd_ = -1;                  // the temporary file; -1 while in memory
  std::uint64_t file_size_ = 0;  // bytes in the file; the rest is in buf_
  std::uint64_t size_ = 0;
  std::string buf_;             // the content in memory, or once on disk the bytes not yet written
  std::optional<Error> error_;  // set when an Append failed
};

}  // namespace korvid::spool
