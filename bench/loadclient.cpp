// SMTP load client of the benchmarks: sends the messages of a generated corpus over a number of
// concurrent sessions and counts the 250 replies.
//
// Each session is one thread with one connection, reused for every message it sends: EHLO
// once, then per message MAIL FROM, RCPT TO and DATA written together (PIPELINING), the three
// replies read, the dot-stuffed message and its final dot written, and the reply read. Sessions
// take the next message from a shared counter, so that a slow session does not hold back the
// others. The corpus file is mapped, not read into memory.
//
// Prints one JSON object: messages sent, answered 250 ("saved as" or duplicate), refused,
// the rate, and the CLOCK_MONOTONIC times of the first and last 250 reply (for a caller that
// times what happens after the replies on the same clock).
//
//   bench_loadclient --corpus DIR --port P [--host 127.0.0.1] [--sessions 20]
//                    [--from ADDR] [--rcpt ADDR] [--limit N] [--huids FILE]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string corpus;
  std::string host = "127.0.0.1";
  int port = 0;
  int sessions = 20;
  std::string from = "bench@client.example";
  std::string rcpt = "archive@archive.acme.example";
  long limit = -1;
  std::string huids_file;
};

struct Span {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Figures shared by the sessions; counters are atomics, the HUID list has its own mutex.
struct Shared {
  const char* data = nullptr;
  std::vector<Span> index;
  std::atomic<std::size_t> next{0};
  std::atomic<long> sent{0}, ok{0}, saved{0}, duplicate{0}, refused{0}, broken{0};
  std::atomic<std::int64_t> first_ok_ns{INT64_MAX}, last_ok_ns{0};
  std::mutex huids_mu;  // guards huids
  std::vector<std::string> huids;
};

std::int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void AtomicMin(std::atomic<std::int64_t>& a, std::int64_t v) {
  std::int64_t cur = a.load();
  while (v < cur && !a.compare_exchange_weak(cur, v)) {
  }
}

void AtomicMax(std::atomic<std::int64_t>& a, std::int64_t v) {
  std::int64_t cur = a.load();
  while (v > cur && !a.compare_exchange_weak(cur, v)) {
  }
}

// One SMTP connection with a small reply reader. Not thread-safe: one per session thread.
class Conn {
 public:
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool Open(const std::string& host, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  bool Write(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one complete (possibly multi-line) reply; returns its code and last line, or code 0
  // when the connection broke.
  int Reply(std::string* last_line) {
    while (true) {
      std::string line;
      if (!ReadLine(&line)) return 0;
      if (line.size() < 3) return 0;
      if (line.size() > 3 && line[3] == '-') continue;
      if (last_line) *last_line = line;
      return std::atoi(line.substr(0, 3).c_str());
    }
  }

 private:
  bool ReadLine(std::string* line) {
    while (true) {
      auto nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        *line = buf_.substr(pos_, nl - pos_);
        if (!line->empty() && line->back() == '\r') line->pop_back();
        pos_ = nl + 1;
        if (pos_ > 65536) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        return true;
      }
      char tmp[8192];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
};

// Appends `msg` dot-stuffed (a line starting with '.' gets a second one), CRLF-terminated, and
// followed by the end-of-data line.
void AppendStuffed(std::string* out, std::string_view msg) {
  out->reserve(out->size() + msg.size() + msg.size() / 512 + 8);
  bool line_start = true;
  std::size_t i = 0;
  while (i < msg.size()) {
    if (line_start && msg[i] == '.') out->push_back('.');
    const void* nl = std::memchr(msg.data() + i, '\n', msg.size() - i);
    std::size_t end = nl ? static_cast<const char*>(nl) - msg.data() + 1 : msg.size();
    out->append(msg.data() + i, end - i);
    line_start = nl != nullptr;
    i = end;
  }
  if (!out->ends_with("\r\n")) out->append("\r\n");
  out->append(".\r\n");
}

void Session(const Options& o, Shared& s) {
  Conn c;
  if (!c.Open(o.host, o.port)) {
    s.broken++;
    return;
  }
  std::string line;
  if (c.Reply(&line) != 220 || !c.Write("EHLO loadclient.example\r\n") || c.Reply(&line) != 250) {
    s.broken++;
    return;
  }
  const std::string envelope = "MAIL FROM:<" + o.from + ">\r\nRCPT TO:<" + o.rcpt + ">\r\nDATA\r\n";
  std::string payload;
  while (true) {
    const std::size_t i = s.next.fetch_add(1);
    if (i >= s.index.size()) break;
    const Span& m = s.index[i];
    if (!c.Write(envelope)) {
      s.broken++;
      return;
    }
    const int mail = c.Reply(&line), rcpt = c.Reply(&line), data = c.Reply(&line);
    if (mail == 0 || rcpt == 0 || data == 0) {
      s.broken++;
      return;
    }
    s.sent++;
    if (data != 354) {
      // The transaction was refused before the content: RSET keeps the connection usable.
      s.refused++;
      if (!c.Write("RSET\r\n") || c.Reply(&line) == 0) {
        s.broken++;
        return;
      }
      continue;
    }
    payload.clear();
    AppendStuffed(&payload, std::string_view(s.data + m.offset, m.length));
    if (!c.Write(payload)) {
      s.broken++;
      return;
    }
    const int code = c.Reply(&line);
    const std::int64_t now = MonotonicNs();
    if (code == 0) {
      s.broken++;
      return;
    }
    if (code != 250) {
      s.refused++;
      continue;
    }
    s.ok++;
    AtomicMin(s.first_ok_ns, now);
    AtomicMax(s.last_ok_ns, now);
    if (auto at = line.find("saved as "); at != std::string::npos) {
      s.saved++;
      if (!o.huids_file.empty()) {
        std::lock_guard lock(s.huids_mu);
        s.huids.push_back(line.substr(at + 9));
      }
    } else if (line.find("duplicate") != std::string::npos) {
      s.duplicate++;
    }
  }
  (void)c.Write("QUIT\r\n");
  (void)c.Reply(&line);
}

bool LoadIndex(const std::string& path, std::uint64_t data_size, std::vector<Span>* out) {
  std::ifstream in(path);
  if (!in) return false;
  Span s;
  while (in >> s.offset >> s.length) {
    if (s.offset + s.length > data_size) return false;
    out->push_back(s);
  }
  return !out->empty();
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_loadclient --corpus DIR --port P [--host IP] [--sessions N] "
               "[--from ADDR] [--rcpt ADDR] [--limit N] [--huids FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    if (a == "--corpus") {
      o.corpus = v;
    } else if (a == "--host") {
      o.host = v;
    } else if (a == "--port") {
      o.port = std::atoi(v);
    } else if (a == "--sessions") {
      o.sessions = std::atoi(v);
    } else if (a == "--from") {
      o.from = v;
    } else if (a == "--rcpt") {
      o.rcpt = v;
    } else if (a == "--limit") {
      o.limit = std::atol(v);
    } else if (a == "--huids") {
      o.huids_file = v;
    } else {
      return Usage();
    }
  }
  if (o.corpus.empty() || o.port <= 0 || o.port > 65535 || o.sessions <= 0) return Usage();
  // Envelope addresses go into protocol commands: no line breaks or angle brackets.
  for (const std::string* addr : {&o.from, &o.rcpt}) {
    if (addr->find_first_of("\r\n<>") != std::string::npos) return Usage();
  }

  const std::string data_path = o.corpus + "/messages.bin";
  int fd = ::open(data_path.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    std::fprintf(stderr, "bench_loadclient: cannot open %s\n", data_path.c_str());
    return 1;
  }
  void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "bench_loadclient: cannot map %s\n", data_path.c_str());
    return 1;
  }
  ::madvise(map, static_cast<std::size_t>(st.st_size), MADV_SEQUENTIAL);

  Shared s;
  s.data = static_cast<const char*>(map);
  if (!LoadIndex(o.corpus + "/index.txt", static_cast<std::uint64_t>(st.st_size), &s.index)) {
    std::fprintf(stderr, "bench_loadclient: bad or empty index in %s\n", o.corpus.c_str());
    return 1;
  }
  if (o.limit >= 0 && static_cast<std::size_t>(o.limit) < s.index.size()) {
    s.index.resize(static_cast<std::size_t>(o.limit));
  }

  const auto start = Clock::now();
  const std::int64_t start_ns = MonotonicNs();
  std::vector<std::thread> threads;
  for (int i = 0; i < o.sessions; ++i) threads.emplace_back(Session, std::cref(o), std::ref(s));
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  if (!o.huids_file.empty()) {
    std::ofstream out(o.huids_file);
    for (const auto& h : s.huids) out << h << "\n";
  }
  const long ok = s.ok.load();
  // The rate counts up to the last 250 reply, not the QUITs after it.
  const double busy = ok > 0 ? (s.last_ok_ns.load() - start_ns) / 1e9 : seconds;
  std::printf(
      "{\"messages\": %zu, \"sent\": %ld, \"ok\": %ld, \"saved\": %ld, \"duplicate\": %ld, "
      "\"refused\": %ld, \"broken_sessions\": %ld, \"seconds\": %.3f, \"msgs_per_s\": %.1f, "
      "\"first_ok_mono\": %.6f, \"last_ok_mono\": %.6f, \"start_mono\": %.6f}\n",
      s.index.size(), s.sent.load(), ok, s.saved.load(), s.duplicate.load(), s.refused.load(),
      s.broken.load(), busy, busy > 0 ? ok / busy : 0.0, ok > 0 ? s.first_ok_ns.load() / 1e9 : 0.0,
      ok > 0 ? s.last_ok_ns.load() / 1e9 : 0.0, start_ns / 1e9);
  ::munmap(map, static_cast<std::size_t>(st.st_size));
  ::close(fd);
  return s.broken.load() > 0 ? 1 : 0;
}
