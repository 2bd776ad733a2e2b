// Walking a directory tree of message files: maildirs (cur/, new/, and Maildir++ folders such
// as .Sent), and plain trees of .eml files.
//
// The walk is in lexical order of the names, a directory before what it holds, and streams: it
// holds the sorted names of the directories on its way down, never a list of every file. What
// it hands out:
//   - every regular file (or link to one) that is not one of the skipped kinds below, as a
//     message to try; a file that is no message is found out by the reader;
//   - other entries that are not directories (sockets, pipes, devices, links to nowhere), as
//     broken entries, reported and never opened (opening a pipe would block the walk).
// Skipped without a word: hidden files (".DS_Store", ".uidvalidity"), the mail server's control
// files in a maildir ("dovecot-uidlist", "dovecot.index*", "subscriptions", "maildirfolder",
// "courierimap*"), and the tmp/ directory of a maildir (a directory "tmp" beside "cur" or
// "new"), which holds messages still being delivered. Hidden directories are walked: they are
// the folders of a Maildir++ tree. Links to directories are not followed, so a link cannot
// make the walk go round.
//
// A directory that cannot be read ends the walk with an error; what was handed out before it
// stands.
//
// Thread-safety: one walker is used by one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corekit/error.h"

namespace korvid::importer {

struct WalkEntry {
  enum class Kind { kMessage, kBroken };
  Kind kind = Kind::kMessage;
  std::string path{};     // full path
  std::string display{};  // path below the root, without a leading "/"
  std::string why{};      // kBroken: what is wrong with it
};

class TreeWalker {
 public:
  // `root` may also be a single file.
  explicit TreeWalker(std::string root);

  // The next entry; false when the walk is complete.
  Result<bool> Next(WalkEntry* out);

  // Counts what Next would hand out, by walking the tree once without opening a file.
  static Result<std::int64_t> Count(const std::string& root);

 private:
  struct Level {
    std::string dir{};
    std::vector<std::string> names{};
    std::size_t next = 0;
    bool maildir = false;  // holds cur/ or new/
  };
  Status Enter(const std::string& dir);

  std::string root_{};
  std::vector<Level> stack_{};
  bool started_ = false;
};

// Control files of mail servers that are never messages (see above).
bool IsSkippedFileName(const std::string& name);

}  // namespace korvid::importer
