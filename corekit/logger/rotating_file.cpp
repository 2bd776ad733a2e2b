#include "corekit/logger/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "corekit/strings.h"

namespace korvid::logger {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxIntervalSeconds = 100LL * 366 * 24 * 3600;

// Reads a duration such as "12h", "90m", "1h30m", "1.5h" or "3600s" into seconds.
bool ParseDurationSeconds(std::string_view text, double* seconds) {
  if (text.empty()) return false;
  double sign = 1;
  if (text.front() == '+' || text.front() == '-') {
    if (text.front() == '-') sign = -1;
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  double total = 0;
  while (!text.empty()) {
    std::size_t i = 0;
    while (i < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) {
      ++i;
    }
    std::string_view number = text.substr(0, i);
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) {
      return false;
    }
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return false;
    text.remove_prefix(i);
    std::size_t j = 0;
    while (j < text.size() && !std::isdigit(static_cast<unsigned char>(text[j])) &&
           text[j] != '.') {
      ++j;
    }
    std::string_view unit = text.substr(0, j);
    text.remove_prefix(j);
    double scale;
    if (unit == "h") {
      scale = 3600;
    } else if (unit == "m") {
      scale = 60;
    } else if (unit == "s") {
      scale = 1;
    } else if (unit == "ms") {
      scale = 1e-3;
    } else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") {
      scale = 1e-6;
    } else if (unit == "ns") {
      scale = 1e-9;
    } else {
      return false;
    }
    total += value * scale;
  }
  *seconds = sign * total;
  return std::isfinite(*seconds);
}

std::string LocalStamp(std::time_t t, const char* layout) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

// Index of the rotation period that holds `t`, periods aligned to the local clock.
std::int64_t PeriodOf(std::time_t t, std::chrono::seconds interval) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::int64_t local = static_cast<std::int64_t>(t) + tm.tm_gmtoff;
  std::int64_t len = interval.count();
  return local >= 0 ? local / len : -((-local + len - 1) / len);
}

int OpenLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The parts of a rotated file's name "<base>-YYYY-MM-DD-hh:mm:ss[.N][.gz]".
struct BackupName {
  std::string stamp;
  unsigned seq = 0;
  bool gz = false;
  auto Key() const { return std::make_pair(stamp, seq); }
};

bool ParseBackupName(std::string_view name, std::string_view base, BackupName* out) {
  if (name.size() <= base.size() + 1 || !name.starts_with(base) || name[base.size()] != '-') {
    return false;
  }
  name.remove_prefix(base.size() + 1);
  static constexpr std::string_view kShape = "dddd-dd-dd-dd:dd:dd";
  if (name.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(name[i]));
    if (kShape[i] == 'd' ? !digit : name[i] != kShape[i]) return false;
  }
  out->stamp = std::string(name.substr(0, kShape.size()));
  name.remove_prefix(kShape.size());
  out->gz = name.ends_with(".gz");
  if (out->gz) name.remove_suffix(3);
  out->seq = 0;
  if (name.empty()) return true;
  if (name.size() < 2 || name[0] != '.') return false;
  name.remove_prefix(1);
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), out->seq);
  return ec == std::errc() && end == name.data() + name.size() && out->seq > 0;
}

std::vector<std::pair<BackupName, fs::path>> ListBackups(const std::string& path) {
  std::vector<std::pair<BackupName, fs::path>> out;
  fs::path live(path);
  std::string base = live.filename().string();
  fs::path dir = live.parent_path().empty() ? fs::path(".") : live.parent_path();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    BackupName b;
    if (ParseBackupName(it->path().filename().string(), base, &b)) {
      out.emplace_back(b, it->path());
    }
  }
  return out;
}

// Tidies what an earlier run left (half-written .gz files; originals whose .gz was completed)
// and returns the rotated files it left uncompressed. Runs before the first write, so no file
// it returns can still receive lines.
std::vector<std::string> Leftovers(const std::string& path, bool compress) {
  fs::path live(path);
  std::string base = live.filename().string();
  fs::path dir = live.parent_path().empty() ? fs::path(".") : live.parent_path();
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    BackupName b;
    if (name.ends_with(".gz.tmp") &&
        ParseBackupName(std::string_view(name).substr(0, name.size() - 4), base, &b)) {
      stale.push_back(it->path());
    }
  }
  for (const auto& p : stale) fs::remove(p, ec);
  std::vector<std::string> out;
  if (!compress) return out;
  std::set<std::pair<std::string, unsigned>> compressed;
  auto backups = ListBackups(path);
  for (const auto& [b, p] : backups) {
    if (b.gz) compressed.insert(b.Key());
  }
  for (const auto& [b, p] : backups) {
    if (b.gz) continue;
    if (compressed.contains(b.Key())) {
      fs::remove(p, ec);
    } else {
      out.push_back(p.string());
    }
  }
  return out;
}

// Compresses and prunes rotated files on its own thread, so that logging never waits for it.
// Thread-safe. Stopping (destruction) abandons a compression in progress; the uncompressed
// file stays and is picked up by the next run.
class Background {
 public:
  // `leftovers` are rotated files of an earlier run still to be compressed.
  Background(std::string path, unsigned max_backups, bool compress,
             std::vector<std::string> leftovers)
      : path_(std::move(path)),
        max_backups_(max_backups),
        compress_(compress),
        queue_(leftovers.begin(), leftovers.end()),
        thread_([this](std::stop_token stop) { Run(stop); }) {}

  // `backup` was renamed aside and no write to it is in flight any more.
  void Enqueue(std::string backup) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(backup));
    }
    cv_.notify_one();
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return (queue_.empty() && !busy_) || stopping_; });
  }

 private:
  void Run(std::stop_token stop) {
    Prune();
    std::unique_lock lock(mu_);
    busy_ = false;
    idle_cv_.notify_all();
    while (true) {
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (stop.stop_requested()) break;
      std::string job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      if (compress_) Compress(job, stop);
      Prune();
      lock.lock();
      busy_ = false;
      idle_cv_.notify_all();
    }
    stopping_ = true;
    idle_cv_.notify_all();
  }

  void Prune() {
    if (max_backups_ == 0) return;
    auto backups = ListBackups(path_);
    std::vector<std::pair<std::string, unsigned>> keys;
    for (const auto& [b, p] : backups) keys.push_back(b.Key());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (keys.size() <= max_backups_) return;
    auto first_kept = keys[keys.size() - max_backups_];
    std::error_code ec;
    for (const auto& [b, p] : backups) {
      if (b.Key() < first_kept) fs::remove(p, ec);
    }
  }

  // Writes "<src>.gz" through a temporary file and removes `src` once the copy is durable.
  void Compress(const std::string& src, std::stop_token stop) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return;  // pruned meanwhile
    std::string dst = src + ".gz";
    std::string tmp = dst + ".tmp";
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (out < 0) {
      ::close(in);
      return;
    }
    bool ok = Deflate(in, out, fs::path(src).filename().string(), stop);
    ok = ok && ::fsync(out) == 0;
    ok = (::close(out) == 0) && ok;
    ::close(in);
    if (!ok || ::rename(tmp.c_str(), dst.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return;
    }
    ::unlink(src.c_str());
    fs::path dir = fs::path(src).parent_path();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }

  static bool Deflate(int in, int out, const std::string& name, std::stop_token stop) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      return false;
    }
    gz_header header{};
    std::vector<Bytef> header_name(name.begin(), name.end());
    header_name.push_back(0);
    header.name = header_name.data();
    struct stat st;
    if (::fstat(in, &st) == 0) header.time = static_cast<uLong>(st.st_mtime);
    header.os = 3;  // Unix
    deflateSetHeader(&zs, &header);
    std::vector<Bytef> ibuf(1 << 16), obuf(1 << 16);
    bool ok = true;
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH) {
      if (stop.stop_requested()) {
        ok = false;
        break;
      }
      ssize_t n = ::read(in, ibuf.data(), ibuf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
      zs.next_in = ibuf.data();
      zs.avail_in = static_cast<uInt>(n);
      do {
        zs.next_out = obuf.data();
        zs.avail_out = static_cast<uInt>(obuf.size());
        int rc = deflate(&zs, flush);
        if (rc == Z_STREAM_ERROR) {
          ok = false;
          break;
        }
        std::size_t have = obuf.size() - zs.avail_out;
        if (have > 0 &&
            !WriteFd(out, std::string_view(reinterpret_cast<const char*>(obuf.data()), have))) {
          ok = false;
          break;
        }
      } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return ok;
  }

  const std::string path_;
  const unsigned max_backups_;
  const bool compress_;

  std::mutex mu_;  // guards queue_, busy_, stopping_
  std::condition_variable_any cv_;
  std::condition_variable_any idle_cv_;
  std::deque<std::string> queue_;
  bool busy_ = true;  // the first pruning counts as work
  bool stopping_ = false;

  std::jthread thread_;  // last: stopped and joined before the members above go away
};

// One open log file. Writers hold a reference for the duration of a write; when the file was
// renamed aside and the last reference goes, it is handed to the background thread.
struct OpenFile {
  OpenFile(int fd, std::shared_ptr<Background> bg) : fd(fd), bg(std::move(bg)) {}
  ~OpenFile() {
    ::close(fd);
    if (!backup.empty()) bg->Enqueue(std::move(backup));
  }
  const int fd;
  const std::shared_ptr<Background> bg;
  std::string backup;  // set under RotatingFile::State::mu once renamed aside
};

}  // namespace

Result<std::size_t> WriteFd(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("failed in writing log: {}", std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return done;
}

Result<std::chrono::seconds> ParseRotateInterval(std::string_view text) {
  if (text.size() == 1) return Fail("invalid rotate interval: {}", text);
  if (text.empty()) return std::chrono::seconds(0);
  char unit = strings::LowerChar(text.back());
  std::int64_t seconds = 0;
  if (unit == 'w' || unit == 'd') {
    std::string_view number = text.substr(0, text.size() - 1);
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    std::int64_t per = unit == 'w' ? 168 * 3600 : 24 * 3600;
    if (ec != std::errc() || end != number.data() + number.size() || n < 1 ||
        n > kMaxIntervalSeconds / per) {
      return Fail("invalid rotate interval: {}", text);
    }
    seconds = n * per;
  } else if (unit == 'h' || unit == 'm' || unit == 's') {
    double value = 0;
    if (!ParseDurationSeconds(text, &value) || value < 1 ||
        value > static_cast<double>(kMaxIntervalSeconds)) {
      return Fail("invalid rotate interval: {}", text);
    }
    seconds = static_cast<std::int64_t>(value);
  } else {
    return Fail("unsuppored rotate interval type: {}", text);
  }
  return std::chrono::seconds(seconds);
}

struct RotatingFile::State {
  State(std::string path, RotatingFileOptions options)
      : path(std::move(path)),
        options(options),
        bg(std::make_shared<Background>(this->path, options.max_backups, options.compress,
                                        Leftovers(this->path, options.compress))) {}

  // Moves the live file aside and opens a fresh one. Runs under `mu`: rename and open are
  // short metadata operations, and holding the lock keeps two writers from rotating at once.
  void RotateLocked(std::time_t now) {
    if (pending_backup.empty()) {
      std::string stamp = LocalStamp(now, "%Y-%m-%d-%H:%M:%S");
      // Within one second the sequence only grows: a backup of this second that was pruned
      // meanwhile must not have its name reused, or the newest backup would sort oldest.
      unsigned seq = stamp == last_stamp ? last_seq + 1 : 0;
      auto name_of = [&](unsigned n) {
        return n == 0 ? path + "-" + stamp : path + "-" + stamp + "." + std::to_string(n);
      };
      while (Exists(name_of(seq)) || Exists(name_of(seq) + ".gz")) ++seq;
      std::string name = name_of(seq);
      if (::rename(path.c_str(), name.c_str()) == 0) {
        pending_backup = name;
        last_stamp = stamp;
        last_seq = seq;
      } else if (errno != ENOENT) {
        // Cannot move it aside: keep appending rather than lose lines; retried on next write.
        if (options.rotate_interval.count() > 0) period = PeriodOf(now, options.rotate_interval);
        return;
      }
      // ENOENT: the file was removed from outside; open a fresh one below.
    }
    int fd = OpenLog(path);
    if (fd < 0) return;  // lines keep going to the old file until a fresh one opens
    file->backup = std::move(pending_backup);
    pending_backup.clear();
    file = std::make_shared<OpenFile>(fd, bg);
    size = 0;
    if (options.rotate_interval.count() > 0) period = PeriodOf(now, options.rotate_interval);
  }

  const std::string path;
  const RotatingFileOptions options;
  const std::shared_ptr<Background> bg;

  std::mutex mu;  // guards file, size, period, pending_backup, last_stamp, last_seq
  std::shared_ptr<OpenFile> file;
  std::int64_t size = 0;       // bytes in the live file, including writes in flight
  std::int64_t period = 0;     // rotation period of the live file
  std::string pending_backup;  // the live file was renamed here but no fresh file opened yet
  std::string last_stamp;      // second and sequence number of the latest backup's name
  unsigned last_seq = 0;
};

RotatingFile::RotatingFile(std::unique_ptr<State> state) : state_(std::move(state)) {}

RotatingFile::~RotatingFile() = default;

Result<std::unique_ptr<RotatingFile>> RotatingFile::Open(std::string path,
                                                         RotatingFileOptions options) {
  if (path.empty()) return Fail("empty log file path");
  if (options.max_size_bytes <= 0) options.max_size_bytes = 300LL << 20;
  fs::path dir = fs::path(path).parent_path();
  std::error_code ec;
  if (!dir.empty()) fs::create_directories(dir, ec);
  int fd = OpenLog(path);
  if (fd < 0) return Fail("failed in opening log file {}: {}", path, std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("failed in opening log file {}: not a regular file", path);
  }
  auto state = std::make_unique<State>(path, options);
  state->file = std::make_shared<OpenFile>(fd, state->bg);
  state->size = st.st_size;
  if (options.rotate_interval.count() > 0) {
    std::time_t now = std::time(nullptr);
    std::int64_t p = PeriodOf(now, options.rotate_interval);
    if (st.st_size > 0) p = std::min(p, PeriodOf(st.st_mtime, options.rotate_interval));
    state->period = p;
  }
  return std::unique_ptr<RotatingFile>(new RotatingFile(std::move(state)));
}

Result<std::size_t> RotatingFile::Write(std::string_view bytes) {
  State& s = *state_;
  std::shared_ptr<OpenFile> file;
  {
    std::lock_guard lock(s.mu);
    std::time_t now = std::time(nullptr);
    auto n = static_cast<std::int64_t>(bytes.size());
    bool new_period = s.options.rotate_interval.count() > 0 &&
                      PeriodOf(now, s.options.rotate_interval) > s.period;
    if (new_period && s.size == 0 && s.pending_backup.empty()) {
      s.period = PeriodOf(now, s.options.rotate_interval);  // nothing to move aside
      new_period = false;
    }
    bool due = !s.pending_backup.empty() || new_period ||
               (s.size > 0 && s.size + n > s.options.max_size_bytes);
    if (due) s.RotateLocked(now);
    file = s.file;
    s.size += n;
  }
  return WriteFd(file->fd, bytes);
}

void RotatingFile::WaitIdle() { state_->bg->WaitIdle(); }

}  // namespace korvid::logger
