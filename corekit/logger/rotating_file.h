// A log file that moves itself aside by size and by time.
//
// RotatingFile appends to one file. Before a write that would take the file past its size limit,
// or at the first write in a new rotation period, the file is renamed to
// "<path>-YYYY-MM-DD-hh:mm:ss" (the local rotation time; ".1", ".2", ... is added when a name
// of the same second is taken) and a fresh file is opened at `path`. Rotated files are gzipped
// to "<name>.gz" and the oldest beyond `max_backups` are deleted by a background thread, off the
// logging path. A rotated file is compressed only after the last write in flight to it has
// finished, so no line is lost.
//
// Rotation periods are aligned to the local clock (a "1d" interval rotates at local midnight),
// so restarting the process does not postpone rotation.
//
// Thread-safe: writes from many threads go to the file with one append each and are never
// interleaved within a write.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "corekit/error.h"

namespace korvid::logger {

// "2d" and "1w" are whole days and weeks; text ending in "h", "m" or "s" is a duration such as
// "12h", "90m", "1h30m" or "3600s". Fails with "invalid rotate interval: <text>" on a single
// character, a malformed number or an interval below one second, and with
// "unsuppored rotate interval type: <text>" on any other unit.
Result<std::chrono::seconds> ParseRotateInterval(std::string_view text);

struct RotatingFileOptions {
  std::int64_t max_size_bytes = 300LL << 20;
  std::chrono::seconds rotate_interval{0};  // zero: no time-based rotation
  unsigned max_backups = 0;                 // zero keeps every rotated file
  bool compress = false;
};

class RotatingFile {
 public:
  // Opens (creating it and its directory if needed) the file at `path` for appending. The last
  // path component must not be a symbolic link. Rotated files left uncompressed by an earlier
  // run are compressed in the background.
  static Result<std::unique_ptr<RotatingFile>> Open(std::string path, RotatingFileOptions options);

  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `bytes` with one write call, rotating first when due.
  Result<std::size_t> Write(std::string_view bytes);

  // Blocks until the background work queued so far (compression, pruning) is done.
  void WaitIdle();

  struct State;

 private:
  explicit RotatingFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Writes all of `bytes` to `fd`: one write call unless the kernel takes less or a signal
// interrupts it.
Result<std::size_t> WriteFd(int fd, std::string_view bytes);

}  // namespace korvid::logger
