#include "cmd/korvidd/web/session/webdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/db/db.h"

namespace korvid::web::session {

namespace {

// Creates the file with mode 0600 before SQLite does (SQLite would create it 0644), and
// narrows the mode of a file that already exists.
Status RestrictMode(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("{}", std::strerror(errno));
  const int rc = ::fchmod(fd, 0600);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail("{}", std::strerror(err));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<sqlutils::Database>> OpenWebDB(const std::string& path) {
  if (auto s = RestrictMode(path); !s) {
    return Fail("failed in opening database: {}, {}", path, s.error());
  }
  auto database = db::OpenWithPragmas(path);
  if (!database) return Fail("failed in opening database: {}, {}", path, database.error());
  // Sessions and CSRF tokens are not the archive's record: after a power cut the worst is a
  // sign-in or a form to repeat. Commits skip the sync that the other stores need, which would
  // otherwise make every anonymous page view (it stores a CSRF token) wait for the disk.
  if (auto s = (*database)->Acquire().Exec("PRAGMA synchronous = NORMAL;"); !s) {
    return Fail("failed in opening database: {}, {}", path, s.error());
  }
  return std::move(*database);
}

}  // namespace korvid::web::session
