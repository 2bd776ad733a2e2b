/*
 * Walks a directory tree depth-first with a stack of its own in place of recursion, so that Next
 * can return after each entry and pick up there on the following call. Enter reads and sorts one
 * directory and pushes it as a level; Next takes names from the top level, enters subdirectories
 * as it meets them and pops a level once its names are used up. Count runs the same walk on a
 * walker of its own.
 */
#include "cmd/import/maildir.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvid::importer {

namespace {

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.ends_with('/')) return dir + name;
  return dir + "/" + name;
}

}  // namespace

bool IsSkippedFileName(const std::string& name) {
  return name.starts_with('.') || name.starts_with("dovecot") || name == "subscriptions" ||
         name == "maildirfolder" || name.starts_with("courierimap");
}

TreeWalker::TreeWalker(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.ends_with('/')) root_.pop_back();
}

Status TreeWalker::Enter(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail("failed in reading directory {}: {}", dir, std::strerror(errno));
  Level level{.dir = dir};
  // readdir returns null both at the end and on an error, and only errno tells which, so it must
  // be zero before each call. It is cleared again below because storing the name may have changed
  // it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    level.names.push_back(name);
    errno = 0;
  }
  // Saved at once, as closedir may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail("failed in reading directory {}: {}", dir, std::strerror(err));
  std::ranges::sort(level.names);
  // The binary searches depend on the sort just above.
  level.maildir = std::ranges::binary_search(level.names, "cur") ||
                  std::ranges::binary_search(level.names, "new");
  stack_.push_back(std::move(level));
  return Ok();
}

Result<bool> TreeWalker::Next(WalkEntry* out) {
  if (!started_) {
    started_ = true;
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) {
      return Fail("failed in reading {}: {}", root_, std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      // A root that is a file is handed out under its bare name. The stack stays empty, so the
      // following call returns false.
      const auto slash = root_.rfind('/');
      *out = WalkEntry{.path = root_,
                       .display = slash == std::string::npos ? root_ : root_.substr(slash + 1)};
      if (!S_ISREG(st.st_mode)) {
        out->kind = WalkEntry::Kind::kBroken;
        out->why = "not a regular file";
      }
      return true;
    }
    if (auto st2 = Enter(root_); !st2) return std::unexpected(st2.error());
  }
  while (!stack_.empty()) {
    Level& level = stack_.back();
    if (level.next >= level.names.size()) {
      stack_.pop_back();
      continue;
    }
    // The index moves on before anything else, so a return resumes at the next name. The name is a
    // copy because Enter pushes to the stack and may move the levels, leaving `level` dangling.
    const std::string name = level.names[level.next++];
    const std::string path = Join(level.dir, name);
    struct stat lst {};
    if (::lstat(path.c_str(), &lst) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing (a message moved from new/)
      return Fail("failed in reading {}: {}", path, std::strerror(errno));
    }
    if (S_ISDIR(lst.st_mode)) {
      if (level.maildir && name == "tmp") continue;
      if (auto st = Enter(path); !st) return std::unexpected(st.error());
      continue;
    }
    // For the root "/m", "/m/cur/1" becomes "/cur/1" and then "cur/1".
    std::string display = path.substr(std::min(path.size(), root_.size()));
    if (display.starts_with('/')) display.erase(0, 1);
    if (IsSkippedFileName(name)) continue;
    WalkEntry e{.path = path, .display = std::move(display)};
    struct stat st {};
    if (S_ISLNK(lst.st_mode)) {
      if (::stat(path.c_str(), &st) != 0) {
        e.kind = WalkEntry::Kind::kBroken;
        e.why = fmt::format("a link to nowhere: {}", std::strerror(errno));
      } else if (S_ISDIR(st.st_mode)) {
        continue;  // links to directories are not followed
      } else if (!S_ISREG(st.st_mode)) {
        e.kind = WalkEntry::Kind::kBroken;
        e.why = "not a regular file";
      }
    } else if (!S_ISREG(lst.st_mode)) {
      e.kind = WalkEntry::Kind::kBroken;
      e.why = "not a regular file";
    }
    *out = std::move(e);
    return true;
  }
  return false;
}

// Broken entries are counted too, and an unreadable directory fails the count as it would the
// walk.
Result<std::int64_t> TreeWalker::Count(const std::string& root) {
  TreeWalker w(root);
  WalkEntry e;
  std::int64_t n = 0;
  for (;;) {
    auto more = w.Next(&e);
    if (!more) return std::unexpected(more.error());
    if (!*more) return n;
    ++n;
  }
}

}  // namespace korvid::importer
