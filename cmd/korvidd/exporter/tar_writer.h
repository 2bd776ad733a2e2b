// A tar archive written entry by entry into a file (POSIX ustar/pax through libarchive): the
// container of exports. Each entry is written whole before the next; nothing is held in memory
// beyond the entry being written.
//
// One writer per archive, used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corekit/error.h"

struct archive;

namespace korvid::exporter {

class TarWriter {
 public:
  // Creates `path` (owner-only permissions; an existing file is an error).
  static Result<std::unique_ptr<TarWriter>> Create(const std::string& path);
  ~TarWriter();
  TarWriter(const TarWriter&) = delete;
  TarWriter& operator=(const TarWriter&) = delete;

  Status AddDirectory(std::string_view name, int mode, std::int64_t mtime);
  Status AddFile(std::string_view name, std::string_view content, int mode, std::int64_t mtime);
  // Writes the end of the archive and closes the file; the archive is complete only after it.
  Status Close();

 private:
  TarWriter() = default;
  Status Add(std::string_view name, unsigned type, int mode, std::int64_t mtime,
             std::string_view content);

  struct archive* a_ = nullptr;
  int fd_ = -1;
  bool closed_ = false;
};

}  // namespace korvid::exporter
