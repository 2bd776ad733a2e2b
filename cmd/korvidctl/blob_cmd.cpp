// korvidctl blob cat PATH and korvidctl message HUID: read the archive of the base directory
// (/opt/korvid, or $KORVID_BASE_DIR) with its secret key and settings, and write the opened
// blob or the rebuilt message to standard output. Nothing in the base directory is changed.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/korvidctl/commands.h"
#include "cmd/korvidctl/storage_open.h"
#include "corekit/files.h"
#include "internal/cfg/paths.h"
#include "internal/db/db.h"
#include "internal/db/metadata/metadata.h"
#include "internal/encomp/encomp.h"
#include "internal/rebuild/rebuild.h"
#include "internal/storage/storage.h"

namespace korvid::ctl {
namespace {

int Complain(std::string_view command, std::string_view message, int status = 1) {
  std::fprintf(stderr, "korvidctl %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
               static_cast<int>(message.size()), message.data());
  return status;
}

bool WriteAll(std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int RunBlob(std::span<char* const> args) {
  constexpr std::string_view kCmd = "blob";
  if (args.empty() || std::string_view(args[0]) != "cat") {
    return Complain(kCmd, "usage: korvidctl blob cat PATH [--gzip|--no-gzip]", 2);
  }
  std::string path;
  int gzip = -1;  // -1: decided by the blob's name
  for (std::size_t i = 1; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg == "--gzip") {
      gzip = 1;
    } else if (arg == "--no-gzip") {
      gzip = 0;
    } else if (path.empty() && !arg.starts_with("--")) {
      path = arg;
    } else {
      return Complain(kCmd, "usage: korvidctl blob cat PATH [--gzip|--no-gzip]", 2);
    }
  }
  if (path.empty()) return Complain(kCmd, "usage: korvidctl blob cat PATH [--gzip|--no-gzip]", 2);
  const bool compressed = gzip < 0 ? storage::IsCompressedBlobPath(path) : gzip == 1;

  const cfg::PathSet& paths = cfg::Paths();
  auto key = ReadSecretKeyFile(paths.secret_key_file);
  if (!key) return Complain(kCmd, key.error().message());

  // A file that exists is read from disk, wherever it lies; anything else is an object key.
  Result<std::string> blob;
  if (IsFile(path)) {
    blob = ReadFile(path);
  } else if (storage::KindOfPath(path) == storage::Kind::kLocal) {
    return Complain(kCmd, "no such file: " + path);
  } else {
    auto router = OpenArchiveStorage(paths);
    if (!router) return Complain(kCmd, router.error().message());
    blob = (*router)->ReadAttachment(path);
  }
  if (!blob) return Complain(kCmd, blob.error().message());
  auto content = encomp::DecompressAndDecrypt(*key, compressed, *blob);
  if (!content) return Complain(kCmd, content.error().message());
  if (!WriteAll(*content)) return Complain(kCmd, "failed in writing to standard output");
  return 0;
}

int RunMessage(std::span<char* const> args) {
  constexpr std::string_view kCmd = "message";
  if (args.size() != 1) return Complain(kCmd, "usage: korvidctl message HUID", 2);
  auto [huid, ok] = StringToHUID(args[0]);
  if (!ok) return Complain(kCmd, "INVALID_HUID", 2);

  const cfg::PathSet& paths = cfg::Paths();
  auto key = ReadSecretKeyFile(paths.secret_key_file);
  if (!key) return Complain(kCmd, key.error().message());
  // Opening a database creates a missing file; a tool that only reads must not.
  for (const auto& db_file : {paths.attachments_db, paths.messages_db}) {
    if (!IsFile(db_file)) return Complain(kCmd, "no metadata database: " + db_file);
  }
  auto router = OpenArchiveStorage(paths);
  if (!router) return Complain(kCmd, router.error().message());
  auto metadata = db::OpenMetadataStore(paths.attachments_db, paths.messages_db);
  if (!metadata) return Complain(kCmd, metadata.error().message());

  rebuild::MessageRebuilder rebuilder(**metadata, **router);
  auto message = rebuilder.Export(huid, true, *key);
  metadata->reset();
  db::CloseSqliteDBs();
  if (!message) return Complain(kCmd, message.error().message());
  if (!WriteAll(*message)) return Complain(kCmd, "failed in writing to standard output");
  return 0;
}

}  // namespace korvid::ctl
