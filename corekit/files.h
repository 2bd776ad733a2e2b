// File-system helpers shared by every program. Stateless; any thread may call them.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

#include "corekit/error.h"

namespace korvid {

// True if the path can be examined (or the error says it exists).
bool DestExists(const std::string& path);

// Creates `path` and its missing parents with `mode` if it does not exist. An existing
// non-directory gives "<path> exists, but not a directory".
Status CreateDirIfNotExist(const std::string& path, mode_t mode);

// Reads the secret key file and trims white space; an empty key is "EMPTY_SECRET_KEY".
Result<std::string> ReadSecretKeyFile(const std::string& path);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Replaces `path` atomically with `data`: a temporary file in the same directory is written,
// fsynced and renamed over the target, then the directory is fsynced. The file gets `mode`.
// A crash leaves either the old content or the new one, never a torn file.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// One file of WriteFilesAtomic.
struct FileContent {
  std::string path;
  std::string_view data;
  mode_t mode = 0600;
};

// Replaces several files that belong together (a certificate and its key): every temporary
// file is written and fsynced first, then all are renamed in the given order and their
// directories fsynced. A failure before the renames leaves every target as it was; a crash can
// tear the set only between two renames, a window of a few system calls.
Status WriteFilesAtomic(std::span<const FileContent> files);

// fsync of a directory, so that a rename or a new entry in it is durable.
Status SyncDir(const std::string& dir);

}  // namespace korvid
