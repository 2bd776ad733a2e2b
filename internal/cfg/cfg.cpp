/*
 * Prepares the daemon's directories, then fills one process-wide record to which the accessors
 * return references. InitCFG must come first: until it has run, the key and the marks are empty
 * strings. A failure to create a directory, read the key or make the marks ends it with an error,
 * while a failed address look-up is only printed. The accessors take no lock, so nothing may write
 * the record while other threads read it.
 */
#include "internal/cfg/cfg.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "corekit/files.h"
#include "corekit/host.h"
#include "corekit/random.h"

namespace korvid::cfg {

namespace {

// Written once by InitCFG on the main thread before other threads exist; read-only afterwards.
struct Values {
  std::string secret_key;
  std::vector<std::string> host_ips;
  std::string start_mark;
  std::string end_mark;
};

Values& MutableValues() {
  static Values values;
  return values;
}

// Both random parts are drawn before either mark is assigned, so a failure leaves the old pair
// whole and never mixes marks of two calls.
Status MakeMarks(Values& v) {
  auto a = GenRandomString(10);
  if (!a) return Fail(a.error().Wrap("failed in generating highlight marks"));
  auto b = GenRandomString(10);
  if (!b) return Fail(b.error().Wrap("failed in generating highlight marks"));
  v.start_mark = "korvid-search-highlight-" + *a + "-mark";
  v.end_mark = "korvid-search-highlight-" + *b + "-endmark";
  return Ok();
}

}  // namespace

Status InitCFG() {
  const PathSet& p = Paths();
  for (const std::string& dir : {p.db_dir, p.log_dir, p.export_dir, p.brand_dir, p.spool_dir}) {
    struct stat st;
    // Only a missing path is created; an existing directory keeps the mode it has.
    if (::stat(dir.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (auto s = CreateDirIfNotExist(dir, 0700); !s) {
      return Fail("failed in creating directory: {}, {}", dir, s.error());
    }
  }

  Values& v = MutableValues();
  auto key = ReadSecretKeyFile(p.secret_key_file);
  if (!key) return Fail(key.error().Wrap("failed in initializing secret key."));
  v.secret_key = std::move(*key);

  if (auto s = MakeMarks(v); !s) return s;

  auto ips = GetHostIPs();
  if (ips) {
    v.host_ips = std::move(*ips);
  } else {
    std::printf("failed in getting host IP addresses: %s\n", ips.error().message().c_str());
  }
  return Ok();
}

const std::string& SecretKey() { return MutableValues().secret_key; }
const std::vector<std::string>& HostIPs() { return MutableValues().host_ips; }
const std::string& HighlightStartMark() { return MutableValues().start_mark; }
const std::string& HighlightEndMark() { return MutableValues().end_mark; }

// References handed out before this call stay valid, since the values are assigned in place, but
// what they show changes.
void SetForTest(std::string secret_key, std::vector<std::string> host_ips) {
  Values& v = MutableValues();
  v.secret_key = std::move(secret_key);
  v.host_ips = std::move(host_ips);
  (void)MakeMarks(v);
}

}  // namespace korvid::cfg
