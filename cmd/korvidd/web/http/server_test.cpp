// The server against real clients on loopback: curl, and raw sockets where the test needs to
// see the bytes on the wire (keep-alive, chunks, closes). Every server listens on a free port.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/korvidd/web/http/http.h"
#include "corekit/sslcert/pki.h"
#include "corekit/strings.h"

namespace korvid::web::http {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A temporary directory removed with the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so the template has to be a writable string and not a
    // literal.
    std::string tmpl = (fs::temp_directory_path() / "web-http-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The stream is a temporary: its destructor at the end of the statement flushes and closes the
// file, so the data can be read as soon as this returns. An existing file is truncated first.
void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// Bytes that do not compress and show where a piece went missing.
std::string Payload(std::size_t n) {
  std::string s(n, '\0');
  // The seed is fixed, so a given n yields the same bytes in each run, and a shorter payload is a
  // prefix of a longer one.
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    // The top byte is taken because the low bits of such a generator repeat quickly: modulo 2^32,
    // the lowest byte has a period of at most 256. The unsigned multiplication wraps, which is
    // well defined.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct CurlResult {
  // Stays -1 when the shell did not exit normally, for example when it was killed by a signal.
  int exit = -1;
  int code = 0;       // the HTTP status curl saw
  std::string body;   // the response body
  std::string error;  // curl's standard error
};

// Runs curl with `args` (shell words) against a server on loopback. The bodies of all
// transfers are concatenated; the status is the last transfer's.
CurlResult Curl(const std::string& args) {
  static constexpr std::string_view kMark = "\n@@status=";
  TempDir dir;
  // The doubled backslash hands curl the two characters \n, which curl itself turns into the
  // newline that kMark begins with. The -w text goes to standard output, so it lands in the same
  // file as the bodies, after each transfer. args stays unquoted so the shell splits it; callers
  // put their own quotes around words with spaces.
  std::string cmd = "curl -sS --max-time 30 -w '" + std::string("\\n@@status=%{http_code}") + "' " +
                    args + " >'" + (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
  CurlResult r;
  int rc = std::system(cmd.c_str());
  r.exit = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  auto slurp = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  std::string out = slurp(dir / "out");
  // Cuts out one status mark per transfer. With "tls /a", mark 200, "tls /b", mark 200, the body
  // becomes "tls /atls /b" and code ends as 200. Digits straight after the mark count as status,
  // so the body of a later transfer must not begin with one.
  for (std::size_t pos; (pos = out.find(kMark)) != std::string::npos;) {
    std::size_t end = pos + kMark.size();
    while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
    r.code = std::atoi(out.c_str() + pos + kMark.size());
    out.erase(pos, end - pos);
  }
  r.body = std::move(out);
  r.error = slurp(dir / "err");
  return r;
}

// What the server logged through error_log.
struct LogLines {
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;

  // The function keeps a pointer to this object, so the LogLines must outlive whatever logs
  // through it. The line is copied into a string because the view may not last beyond the call.
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.emplace_back(line);
    };
  }
  // Joins under the lock, so a test may look at the log while the server is still writing to it.
  std::string All() {
    std::lock_guard<std::mutex> lock(mu);
    return strings::Join(lines, "\n");
  }
};

// A server on 127.0.0.1 and a free port (unless the options say otherwise), run by a thread of
// its own until the test ends.
class TestServer {
 public:
  TestServer(ServerOptions options, Handler handler) {
    if (options.address.empty()) options.address = "127.0.0.1:0";
    // An error_log given by the test wins; log then stays empty.
    if (!options.error_log) options.error_log = log.Sink();
    auto s = Server::New(std::move(options), std::move(handler));
    if (!s) ADD_FAILURE() << s.error().message();
    server_ = std::move(*s);
    // Listening happens here and not in the thread, so port() and Url() give the real port once
    // the constructor has returned.
    auto st = server_->Listen();
    EXPECT_TRUE(st) << st.error().message();
    // run_status_ belongs to this thread until the join in Stop, which is why it has no lock.
    runner_ = std::thread([this] { run_status_ = server_->Run(); });
  }
  ~TestServer() { Stop(); }

  // Shuts the server down and waits for Run to return; the time Shutdown took.
  std::chrono::milliseconds Stop(std::chrono::milliseconds grace = 5s) {
    // A second call finds the thread already joined and does nothing, so a test can stop the
    // server early and the destructor still calls Stop without harm.
    if (!runner_.joinable()) return 0ms;
    auto t0 = Clock::now();
    EXPECT_TRUE(server_->Shutdown(grace));
    // Measured before the join, so the result is the time of Shutdown alone, without what Run
    // still needs to return.
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    runner_.join();
    EXPECT_TRUE(run_status_);
    return took;
  }

  Server& server() { return *server_; }
  std::uint16_t port() const { return server_->Port(); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }

  // Declared before server_, so it is destroyed after it: members go in reverse order, and the
  // sink must not outlive its target.
  LogLines log;

 private:
  std::unique_ptr<Server> server_;
  std::thread runner_;
  Status run_status_;
};

// A client speaking HTTP/1.1 by hand over one TCP connection.
class RawClient {
 public:
  // When a response breaks off, complete stays false while status, head and body keep what had
  // been read. The producer-failure test compares such a partial body.
  struct Reply {
    bool complete = false;  // the whole response arrived
    int status = 0;
    std::string head;  // status line and fields
    std::string body;  // decoded from chunks when chunked
    std::string Header(std::string_view name) const {
      // Splitting at the line feed leaves a carriage return at the end of each value, which Trim
      // removes. The status line has no colon and is passed over. The first field of the name
      // wins, and an absent field gives "" just as an empty one does.
      for (std::string_view line : strings::Split(head, '\n')) {
        auto colon = line.find(':');
        if (colon != std::string_view::npos && strings::EqualFold(line.substr(0, colon), name)) {
          return std::string(strings::Trim(line.substr(colon + 1)));
        }
      }
      return "";
    }
  };

  explicit RawClient(std::uint16_t port, const std::string& host = "127.0.0.1") {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) {
      ADD_FAILURE() << "cannot resolve " << host;
      return;
    }
    fd_ = socket(res->ai_family, SOCK_STREAM, 0);
    if (connect(fd_, res->ai_addr, res->ai_addrlen) != 0) {
      ADD_FAILURE() << "cannot connect to " << host << ":" << port;
    }
    freeaddrinfo(res);
    // A server that never answers then fails the test after ten seconds instead of hanging it.
    SetTimeout(10s);
  }
  ~RawClient() { Close(); }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void SetTimeout(std::chrono::milliseconds t) {
    timeval tv{};
    // The time is split into seconds and microseconds: 1500ms gives 1 and 500000. Zero in both
    // would mean no timeout at all, so t must be at least 1ms.
    tv.tv_sec = t.count() / 1000;
    tv.tv_usec = (t.count() % 1000) * 1000;
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      // send may take just a part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error instead of a SIGPIPE that would kill the test process. The
      // error is not reported; the test notices it in the reply.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // One more read; false at the end of the stream, on an error or a timeout.
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // Reads until `text` has arrived; what came up to and including it, or "" on a timeout.
  std::string ReadUntil(std::string_view text) {
    std::size_t pos;
    // Searches what is already buffered before reading more. If the stream ends, fails or times
    // out first, the bytes so far stay in buf_ and the result is "".
    while ((pos = buf_.find(text)) == std::string::npos) {
      if (!Fill()) return "";
    }
    std::string out = buf_.substr(0, pos + text.size());
    // Bytes after the text remain for the next call, which is what lets pipelined responses be
    // read one by one.
    buf_.erase(0, pos + text.size());
    return out;
  }

  // Reads one response (skipping interim 1xx ones); a response to HEAD has no body.
  Reply ReadResponse(bool head_request = false) {
    Reply r;
    for (;;) {
      r.head = ReadUntil("\r\n\r\n");
      if (r.head.empty()) return r;
      // The status begins after the nine characters of "HTTP/1.1 ".
      r.status = std::atoi(r.head.c_str() + 9);
      if (r.status >= 200) break;
    }
    // These responses end with their head whatever the fields say. A HEAD reply may carry the
    // Content-Length of the body it leaves out, and waiting for those bytes would run into the
    // timeout.
    if (head_request || r.status == 204 || r.status == 304) {
      r.complete = true;
      return r;
    }
    if (std::string cl = r.Header("Content-Length"); !cl.empty()) {
      std::size_t n = std::stoul(cl);
      while (buf_.size() < n) {
        if (!Fill()) return r;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      r.complete = true;
    } else if (strings::EqualFold(r.Header("Transfer-Encoding"), "chunked")) {
      for (;;) {
        std::string size_line = ReadUntil("\r\n");
        if (size_line.empty()) return r;
        // The size is hexadecimal and stoul stops at the carriage return: "1a" gives 26.
        std::size_t n = std::stoul(size_line, nullptr, 16);
        // The two extra bytes are the line break after the chunk's data. For the last chunk, of
        // size 0, they are the empty line that ends the body, so nothing is left over for the next
        // response. Trailer fields are not handled.
        while (buf_.size() < n + 2) {
          if (!Fill()) return r;
        }
        r.body += buf_.substr(0, n);
        buf_.erase(0, n + 2);
        if (n == 0) break;
      }
      r.complete = true;
    } else {
      // With neither a length nor chunks the body lasts until the connection ends. Fill also
      // returns false on a timeout, so complete says less here than in the other two cases.
      while (Fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
      r.complete = true;
    }
    return r;
  }

  // Whether the server closes (or resets) the connection within `t`; data before the close is
  // dropped.
  bool ClosedWithin(std::chrono::milliseconds t) {
    // The shorter timeout stays set on the socket for later reads.
    SetTimeout(t);
    char tmp[4096];
    auto until = Clock::now() + t;
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
      if (n == 0) return true;
      // A peer that closes with unread input makes TCP send a reset, so that counts as closed. A
      // timeout gives another errno and means the connection is still open.
      if (n < 0) return errno == ECONNRESET;
      // The receive timeout alone would not stop a peer that keeps sending, so the total time is
      // checked too.
      if (Clock::now() > until) return false;
    }
  }

 private:
  int fd_ = -1;
  // Bytes received and not yet consumed by ReadUntil or ReadResponse.
  std::string buf_;
};

// extra holds whole header lines, each with its own line break; the last line break here is the
// empty line that ends the head.
std::string Get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// ---------------------------------------------------------------------------------------------

TEST(HttpServerTest, KeepAliveCarriesSeveralRequestsOnOneConnection) {
  // Atomic because the handler runs on the server's threads while the test reads the count.
  std::atomic<int> calls{0};
  TestServer srv({}, [&](Request& req, Response& res) {
    ++calls;
    res.Send(req.method() + " " + req.target(), "text/plain");
  });
  RawClient c(srv.port());
  struct Step {
    std::string request;
    bool head;
    std::string body;
    std::string connection;  // the Connection field of the reply
    bool closes;
  };
  // The steps share one connection, so their order matters: the one that closes it must come last.
  for (const Step& s : std::vector<Step>{
           {Get("/one"), false, "GET /one", "", false},
           {"HEAD /two HTTP/1.1\r\nHost: test\r\n\r\n", true, "", "", false},
           {"GET /three HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "GET /three",
            "keep-alive", false},
           {Get("/four", "Connection: close\r\n"), false, "GET /four", "close", true},
       }) {
    c.Send(s.request);
    auto r = c.ReadResponse(s.head);
    ASSERT_TRUE(r.complete) << s.request;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, s.body);
    if (s.head) {
      EXPECT_EQ(r.Header("Content-Length"), "9");  // as "HEAD /two" would have
    }
    EXPECT_EQ(r.Header("Connection"), s.connection) << s.request;
    EXPECT_THAT(r.Header("Date"), HasSubstr(" GMT"));
    EXPECT_EQ(r.Header("Server"), "");
    if (s.closes) {
      EXPECT_TRUE(c.ClosedWithin(2s));
    }
  }
  EXPECT_EQ(calls, 4);

  // Pipelined requests are answered in order; a plain HTTP/1.0 request ends the connection.
  RawClient p(srv.port());
  // All three requests go out before a reply is read. The third has no keep-alive field, and in
  // HTTP/1.0 that means the connection ends after the reply.
  p.Send(Get("/a") + Get("/b") + "GET /c HTTP/1.0\r\n\r\n");
  EXPECT_EQ(p.ReadResponse().body, "GET /a");
  EXPECT_EQ(p.ReadResponse().body, "GET /b");
  auto last = p.ReadResponse();
  EXPECT_EQ(last.body, "GET /c");
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(p.ClosedWithin(2s));
}

TEST(HttpServerTest, HandlerSeesTheRequestAsSent) {
  struct Case {
    std::string listen, connect, client_ip;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:0", "127.0.0.1", "127.0.0.1"},
           {":0", "127.0.0.1", "127.0.0.1"},  // IPv4 through a dual-stack socket
           {"[::1]:0", "::1", "::1"},
       }) {
    std::mutex mu;
    Request::Init seen;  // guarded by mu
    ServerOptions o;
    o.address = c.listen;
    TestServer srv(o, [&](Request& req, Response& res) {
      std::lock_guard<std::mutex> lock(mu);
      seen.method = req.method();
      seen.target = req.target();
      seen.headers = req.headers();
      seen.client_ip = req.client_ip();
      seen.tls = req.tls();
      res.Send("ok", "text/plain");
    });
    RawClient cl(srv.port(), c.connect);
    // The request is written oddly on purpose of the checks below: the method arrives in upper
    // case, the target keeps its %20 undecoded, and the spaces around the header value are gone.
    cl.Send("get /p%20q?x=1 HTTP/1.1\r\nHost: test\r\nX-Custom:  v  \r\n\r\n");
    EXPECT_EQ(cl.ReadResponse().status, 200) << c.listen;
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(seen.client_ip, c.client_ip) << c.listen;
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/p%20q?x=1");
    EXPECT_FALSE(seen.tls);
    EXPECT_THAT(seen.headers,
                ::testing::Contains(std::pair<std::string, std::string>("X-Custom", "v")));
  }
}

TEST(HttpServerTest, BodiesAboveTheLimitAreRefusedWithoutTheHandler) {
  TempDir dir;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string received;  // guarded by mu
  bool on_disk = false;  // guarded by mu
  ServerOptions o;
  // 3 MiB, or 3145728 bytes. A body of exactly that size passes and 3145729 is refused.
  o.body_limit = 3 << 20;
  o.spool_dir = (dir / "").string();
  TestServer srv(o, [&](Request& req, Response& res) {
    ++calls;
    std::lock_guard<std::mutex> lock(mu);
    received = *req.body().ToString();
    on_disk = req.body().on_disk();
    res.Send("got " + std::to_string(req.body().size()), "text/plain");
  });
  struct Case {
    std::string name;
    std::size_t size;
    std::string headers;
    int status;
  };
  // A chunked body announces no length, so its refusal has to come from counting bytes as they
  // arrive. With Expect, curl holds the body back at first, so the server can answer 413 before
  // the data is sent.
  for (const Case& c : std::vector<Case>{
           {"small", 10, "", 200},
           {"at the limit, spilled to disk", 3 << 20, "", 200},
           {"one byte over", (3 << 20) + 1, "", 413},
           {"chunked under", 2 << 20, "-H 'Transfer-Encoding: chunked'", 200},
           {"chunked over", 4 << 20, "-H 'Transfer-Encoding: chunked'", 413},
           {"waits for 100-continue", 100000, "-H 'Expect: 100-continue'", 200},
           {"refused instead of 100-continue", 5 << 20, "-H 'Expect: 100-continue'", 413},
       }) {
    std::string data = Payload(c.size);
    WriteFile(dir / "body", data);
    // Read before the request so that a refusal can be shown to leave the count unchanged.
    int before = calls;
    auto r = Curl("--data-binary @" + (dir / "body").string() + " " + c.headers +
                  " -H 'Content-Type: application/octet-stream' " + srv.Url("/upload"));
    EXPECT_EQ(r.code, c.status) << c.name << ": " << r.error;
    if (c.status == 200) {
      EXPECT_EQ(calls, before + 1) << c.name;
      EXPECT_EQ(r.body, "got " + std::to_string(c.size)) << c.name;
      std::lock_guard<std::mutex> lock(mu);
      // Compared through EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
      EXPECT_TRUE(received == data) << c.name;
      // The comparison is strict: a body of exactly the memory limit stays in memory. The body of
      // 3 MiB is the one expected to need the disk here.
      EXPECT_EQ(on_disk, c.size > spool::Spool::kDefaultMemoryLimit) << c.name;
    } else {
      EXPECT_EQ(calls, before) << c.name;
      EXPECT_EQ(r.body, "Request Entity Too Large\n") << c.name;
    }
  }
}

TEST(HttpServerTest, MultipartUploadReachesTheHandler) {
  TempDir dir;
  // The payload puts arbitrary bytes in the part, including zeros and line breaks, so a parser
  // that treated it as text would damage it.
  std::string mail = "From: a@example.com\r\nSubject: hi\r\n\r\n" + Payload(200000);
  WriteFile(dir / "upload.eml", mail);
  std::mutex mu;
  std::optional<std::string> title;  // guarded by mu, as the fields below
  UploadedFile file;
  std::string error;
  TestServer srv({}, [&](Request& req, Response& res) {
    auto form = req.ParseForm();
    std::lock_guard<std::mutex> lock(mu);
    if (!form) {
      error = form.error().message();
      res.SetStatus(400);
      return;
    }
    title = (*form)->Get("title");
    // Copied out, because the form is local to the handler and the checks run after it has
    // returned.
    if (auto* f = (*form)->File("upload")) file = *f;
    res.Send("ok", "text/plain");
  });
  auto r = Curl("-F 'title=Quarterly report' -F 'upload=@" + (dir / "upload.eml").string() +
                ";filename=report 1.eml;type=message/rfc822' " + srv.Url("/import"));
  EXPECT_EQ(r.code, 200) << r.error;
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(error, "");
  EXPECT_EQ(title, "Quarterly report");
  EXPECT_EQ(file.field, "upload");
  EXPECT_EQ(file.filename, "report 1.eml");
  EXPECT_EQ(file.content_type, "message/rfc822");
  EXPECT_TRUE(file.data == mail);
}

TEST(HttpServerTest, ResponseKinds) {
  TempDir dir;
  std::string content = Payload(300000);
  WriteFile(dir / "export.zip", content);
  TestServer srv({}, [&](Request& req, Response& res) {
    std::string_view p = req.path();
    if (p == "/buffer") {
      res.SetStatus(201);
      res.AddHeader("X-Two", "a");
      res.AddHeader("X-Two", "b");
      res.Send("hello", "text/plain");
    } else if (p == "/file") {
      res.SendFile((dir / "export.zip").string(), "application/zip");
    } else if (p == "/missing") {
      res.SendFile((dir / "nothing-here").string(), "application/zip");
    } else if (p == "/producer") {
      // The count sits behind a shared pointer so that copies of the closure go on with the same
      // number.
      auto n = std::make_shared<int>(0);
      res.SendProducer(
          [n](std::string& out) -> Result<bool> {
            out += "piece" + std::to_string((*n)++) + ";";
            // False means that this was the last piece, and what was appended in the same call is
            // still sent: the fifth call adds "piece4;", raises the count to 5 and ends the body.
            return *n < 5;
          },
          "text/csv");
    } else if (p == "/producer-fails") {
      auto n = std::make_shared<int>(0);
      res.SendProducer(
          [n](std::string& out) -> Result<bool> {
            // The first two calls produce a row and the third, with the count at 2, fails, so two
            // rows have gone out by then.
            if ((*n)++ == 2) return Fail("disk gone");
            out += "row;";
            return true;
          },
          "text/csv");
    } else if (p == "/throws") {
      // The exception comes after a complete reply was set. The client must get the 500 and
      // nothing of "half done".
      res.Send("half done", "text/plain");
      throw std::runtime_error("boom");
    } else if (p == "/redirect") {
      res.Redirect("/login?next=%2F");
    } else if (p == "/empty") {
      res.SetStatus(204);
    }
  });
  struct Case {
    std::string target;
    bool head;
    int status;
    std::string body;
    // Expected fields; an empty value means the field must be absent, as Header returns "" for it.
    std::vector<std::pair<std::string, std::string>> headers;
    bool keeps = true;
  };
  for (const Case& c : std::vector<Case>{
           {"/buffer",
            false,
            201,
            "hello",
            {{"Content-Length", "5"}, {"Content-Type", "text/plain"}}},
           {"/file", false, 200, content, {{"Content-Length", "300000"}}},
           {"/file", true, 200, "", {{"Content-Length", "300000"}}},
           {"/missing", false, 404, "Not Found\n", {}},
           {"/producer",
            false,
            200,
            "piece0;piece1;piece2;piece3;piece4;",
            {{"Transfer-Encoding", "chunked"}, {"Content-Type", "text/csv"}}},
           {"/throws", false, 500, "Internal Server Error\n", {}},
           {"/redirect", false, 302, "", {{"Location", "/login?next=%2F"}}},
           {"/empty", false, 204, "", {{"Content-Length", ""}}},
       }) {
    // Every kind leaves the connection usable for the next request.
    RawClient cl(srv.port());
    // The second round is answered properly only if the first response was framed exactly and left
    // no stray bytes behind.
    for (int i = 0; i < 2; ++i) {
      cl.Send((c.head ? "HEAD " : "GET ") + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n");
      auto r = cl.ReadResponse(c.head);
      ASSERT_TRUE(r.complete) << c.target;
      EXPECT_EQ(r.status, c.status) << c.target;
      EXPECT_TRUE(r.body == c.body) << c.target << ": " << r.body.substr(0, 100);
      for (const auto& [k, v] : c.headers) EXPECT_EQ(r.Header(k), v) << c.target << " " << k;
    }
  }
  EXPECT_THAT(srv.log.All(), HasSubstr("handler of GET /throws from 127.0.0.1 failed: boom"));

  // A producer that fails cuts the response off: no last chunk, and the connection closes.
  RawClient cl(srv.port());
  cl.Send(Get("/producer-fails"));
  auto r = cl.ReadResponse();
  // The 200 has already been sent when the producer fails, so a missing last chunk is the one sign
  // the client gets that the body is cut short.
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.body, "row;row;");
  EXPECT_THAT(srv.log.All(), HasSubstr("disk gone"));

  // Two fields of one name stay two fields.
  RawClient two(srv.port());
  two.Send(Get("/buffer"));
  auto head = two.ReadResponse().head;
  EXPECT_THAT(head, HasSubstr("X-Two: a\r\nX-Two: b\r\n"));

  // HTTP/1.0 has no chunks: a produced body ends with the connection.
  RawClient old(srv.port());
  old.Send("GET /producer HTTP/1.0\r\n\r\n");
  auto r10 = old.ReadResponse();
  EXPECT_EQ(r10.Header("Transfer-Encoding"), "");
  EXPECT_EQ(r10.body, "piece0;piece1;piece2;piece3;piece4;");
}

// Signals when the producer of an event stream, and what it holds, is gone.
struct StreamEnd {
  std::mutex mu;  // guards ended
  std::condition_variable cv;
  bool ended = false;
  std::atomic<int> calls{0};

  // With 0ms this asks for the current state without waiting.
  bool WaitFor(std::chrono::milliseconds t) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, t, [&] { return ended; });
  }
  // A value for the producer's closure whose destruction marks the end.
  std::shared_ptr<void> Guard() {
    // A shared_ptr made from a null pointer and a deleter still runs the deleter when its last
    // copy goes. The StreamEnd must outlive the copies, so the tests declare it before the server.
    return std::shared_ptr<void>(nullptr, [this](void*) {
      std::lock_guard<std::mutex> lock(mu);
      ended = true;
      // Notified with the lock held: a waiter cannot return, and perhaps destroy this object,
      // before the call is done.
      cv.notify_all();
    });
  }
};

// The event numbered last is still sent and ends the stream: last = 2 gives events 0, 1 and 2. The
// default -1 matches no number, as counting starts at 0. The count lives in end, so streams
// sharing one StreamEnd would share the numbering.
EventStream CountingStream(StreamEnd& end, std::chrono::milliseconds interval, int last = -1) {
  EventStream s;
  s.interval = interval;
  // The guard is captured just to be destroyed with the closure; that is how the test learns that
  // the server has let go of the producer.
  s.next = [&end, guard = end.Guard(), last](std::string& out) -> Result<bool> {
    int n = end.calls++;
    out += "data: " + std::to_string(n) + "\n\n";
    return n != last;
  };
  return s;
}

TEST(HttpServerTest, EventStreamRunsUntilTheClientLeaves) {
  StreamEnd end;
  TestServer srv({},
                 [&](Request&, Response& res) { res.SendEventStream(CountingStream(end, 500ms)); });
  RawClient cl(srv.port());
  cl.Send(Get("/events"));
  std::string head = cl.ReadUntil("\r\n\r\n");
  EXPECT_THAT(head, HasSubstr("Content-Type: text/event-stream\r\n"));
  EXPECT_THAT(head, HasSubstr("Cache-Control: no-cache\r\n"));
  EXPECT_THAT(head, HasSubstr("Connection: keep-alive\r\n"));
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(cl.ReadUntil("data: 0\n\n"), Not(""));
  EXPECT_THAT(cl.ReadUntil("data: 1\n\n"), Not(""));
  // The stream must still be alive here, or its end below would prove nothing about the client
  // leaving.
  EXPECT_FALSE(end.WaitFor(0ms));
  auto t0 = Clock::now();
  cl.Close();
  ASSERT_TRUE(end.WaitFor(2s));
  // At once: a stream that noticed only at its next write would take an interval or two.
  EXPECT_LT(Clock::now() - t0, 300ms);
  int calls = end.calls;
  // Longer than the 500ms interval, so a timer left behind would call the producer once more and
  // change the count.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(end.calls, calls);
}

int ThreadCount() {
  // Linux lists one directory entry per thread of the process there.
  return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/task"), {}));
}

TEST(HttpServerTest, WaitingEventStreamsHoldNoThread) {
  constexpr int kStreams = 300;
  std::atomic<int> calls{0};
  ServerOptions o;
  o.workers = 4;
  TestServer srv(o, [&](Request&, Response& res) {
    EventStream s;
    s.interval = 50ms;
    s.next = [&calls](std::string& out) -> Result<bool> {
      out += "data: " + std::to_string(calls++) + "\n\n";
      return true;
    };
    res.SendEventStream(std::move(s));
  });
  // Taken with the server running and no stream open, so the 300 streams are what the later count
  // is measured against.
  int threads = ThreadCount();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kStreams; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.port()));
    clients.back()->Send(Get("/events"));
  }
  // Every stream gets its events, though four workers serve them all.
  for (auto& c : clients) {
    ASSERT_THAT(c->ReadUntil("\r\n\r\n"), Not(""));
    ASSERT_THAT(c->ReadUntil("data: "), Not(""));
    // ReadUntil consumed the first event, so this one is a second: the stream was taken up again
    // after waiting out its interval.
    ASSERT_THAT(c->ReadUntil("data: "), Not(""));
  }
  // The clients are all still connected at this point, so their streams are open while the threads
  // are counted.
  EXPECT_LE(ThreadCount(), threads);
  EXPECT_LT(srv.Stop(), 1s);
}

TEST(HttpServerTest, EventStreamEndsWhenTheProducerSaysSo) {
  StreamEnd end;
  TestServer srv({}, [&](Request&, Response& res) {
    res.SendEventStream(CountingStream(end, 20ms, /*last=*/2));
  });
  RawClient cl(srv.port());
  cl.Send(Get("/events"));
  auto r = cl.ReadResponse();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  // The body is complete in its chunks, and the connection is closed all the same instead of being
  // kept for another request.
  EXPECT_TRUE(cl.ClosedWithin(2s));
  EXPECT_TRUE(end.WaitFor(2s));
}

TEST(HttpServerTest, ShutdownLetsARunningHandlerAnswer) {
  std::promise<void> started;
  TestServer srv({}, [&](Request&, Response& res) {
    // A promise can be set once, so this handler must serve a single request.
    started.set_value();
    std::this_thread::sleep_for(800ms);
    res.Send("done", "text/plain");
  });
  RawClient cl(srv.port());
  cl.Send(Get("/slow"));
  // Without this wait Shutdown could come before the handler has begun, and the test would check
  // something else.
  started.get_future().wait();
  auto took = srv.Stop();
  // The server has stopped by now; the reply is read from what the socket has already received.
  auto r = cl.ReadResponse();
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.Header("Connection"), "close");
  // The bounds show that Shutdown waited for the 800ms handler, and that it returned when the
  // handler was done and not at the end of the 5s grace.
  EXPECT_GT(took, 500ms);
  EXPECT_LT(took, 4s);
  // No one is accepted any more.
  EXPECT_NE(Curl(srv.Url("/")).exit, 0);
}

TEST(HttpServerTest, ShutdownEndsStreamsAndIdleConnectionsAtOnce) {
  StreamEnd end;
  TestServer srv({}, [&](Request& req, Response& res) {
    if (req.path() == "/events") {
      // The interval is far longer than the time allowed for stopping, so a shutdown that waited
      // for the next event would be caught.
      res.SendEventStream(CountingStream(end, 10s));
    } else {
      res.Send("ok", "text/plain");
    }
  });
  RawClient stream(srv.port());
  stream.Send(Get("/events"));
  ASSERT_THAT(stream.ReadUntil("data: 0\n\n"), Not(""));
  RawClient idle(srv.port());
  idle.Send(Get("/"));
  ASSERT_EQ(idle.ReadResponse().status, 200);
  RawClient silent(srv.port());
  // Gives the server time to accept the third connection, which has sent nothing.
  std::this_thread::sleep_for(50ms);

  auto took = srv.Stop();
  EXPECT_LT(took, 500ms);
  EXPECT_TRUE(end.WaitFor(1s));
  // The stream ends properly: its last chunk, then the close.
  EXPECT_THAT(stream.ReadUntil("0\r\n\r\n"), Not(""));
  for (RawClient* c : {&stream, &idle, &silent}) EXPECT_TRUE(c->ClosedWithin(1s));
}

TEST(HttpServerTest, ShutdownClosesWhatOutlastsTheGrace) {
  std::promise<void> started;
  TestServer srv({}, [&](Request&, Response& res) {
    started.set_value();
    std::this_thread::sleep_for(1500ms);
    res.Send("late", "text/plain");
  });
  RawClient cl(srv.port());
  cl.Send(Get("/slow"));
  started.get_future().wait();
  auto took = srv.Stop(200ms);
  EXPECT_GE(took, 200ms);
  // Below the 1500ms the handler sleeps, so Shutdown gave up on it after the grace of 200ms. Stop
  // still expects success from Shutdown in this case.
  EXPECT_LT(took, 1000ms);
  EXPECT_FALSE(cl.ReadResponse().complete);
}

TEST(HttpServerTest, ShutdownBeforeRunAndTwice) {
  ServerOptions o;
  o.address = "127.0.0.1:0";
  auto s = Server::New(o, [](Request&, Response&) {});
  ASSERT_TRUE(s);
  // Listen has not been called either; Shutdown must cope with a server that never started, and a
  // later Run must honour it.
  EXPECT_TRUE((*s)->Shutdown());
  EXPECT_TRUE((*s)->Shutdown());
  EXPECT_TRUE((*s)->Run());  // returns at once

  o.address = "no-port";
  EXPECT_FALSE(Server::New(o, [](Request&, Response&) {}));
}

TEST(HttpServerTest, TLS) {
  TempDir dir;
  // Both names are needed because curl checks the certificate against the host in the URL.
  auto kc = sslcert::MakeSelfSigned({"127.0.0.1", "close.test"}, std::chrono::hours(1));
  ASSERT_TRUE(kc) << kc.error().message();
  // A self-signed certificate is its own issuer, so the file can serve as curl's CA list.
  WriteFile(dir / "cert.pem", *sslcert::CertToPEM(kc->leaf()));
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), kc->leaf()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), kc->key.get()), 1);

  std::atomic<int> calls{0};
  std::atomic<int> checked{0};
  ServerOptions o;
  o.tls = ctx;
  o.close_after_handshake = [&](const SSL* ssl) {
    ++checked;
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // True closes the connection after the handshake, before a request reaches the handler. The
    // name is null when the client sent none, as curl does for a URL with an IP address.
    return sni && std::string_view(sni) == "close.test";
  };
  StreamEnd end;
  TestServer srv(o, [&](Request& req, Response& res) {
    ++calls;
    if (req.path() == "/events") {
      res.SendEventStream(CountingStream(end, 100ms));
      return;
    }
    res.Send(req.tls() ? "tls " + std::string(req.path()) : "plain", "text/plain");
  });
  std::string port = std::to_string(srv.port());
  std::string ca = "--cacert " + (dir / "cert.pem").string();

  // Two requests on one connection.
  auto r = Curl(ca + " https://127.0.0.1:" + port + "/a https://127.0.0.1:" + port + "/b");
  EXPECT_EQ(r.exit, 0) << r.error;
  EXPECT_EQ(r.body, "tls /atls /b");
  EXPECT_EQ(calls, 2);

  // --resolve maps the name to loopback without DNS, so curl sends close.test as the server name
  // while connecting to this server.
  auto closed =
      Curl(ca + " --resolve close.test:" + port + ":127.0.0.1 https://close.test:" + port + "/c");
  EXPECT_NE(closed.exit, 0);
  EXPECT_EQ(calls, 2);
  // The first two requests shared one connection and so one handshake; the second check belongs to
  // close.test.
  EXPECT_EQ(checked, 2);  // one handshake each

  // An event stream over TLS, read for a while; it ends when curl gives up.
  auto events = Curl(ca + " -N --max-time 1 https://127.0.0.1:" + port + "/events");
  EXPECT_THAT(events.body, HasSubstr("data: 0\n\ndata: 1\n\n"));
  EXPECT_TRUE(end.WaitFor(1s));

  // Plain HTTP on the TLS port is a failed handshake, logged.
  EXPECT_NE(Curl("http://127.0.0.1:" + port + "/").code, 200);
  // Stopped first, so the log is read after Run has returned.
  srv.Stop();
  EXPECT_THAT(srv.log.All(), HasSubstr("TLS handshake with 127.0.0.1 failed"));
}

TEST(HttpServerTest, RefusesOversizedAndMalformedRequests) {
  std::atomic<int> calls{0};
  TestServer srv({}, [&](Request&, Response& res) {
    ++calls;
    res.Send("ok", "text/plain");
  });
  struct Case {
    std::string request;
    int status;
  };
  // The limit on the head lies between 60 and 70 KiB and covers the request line too: an overlong
  // target gets 431 like an overlong field. The last case gives both a length and chunks, which
  // leaves the end of the body ambiguous, so it is refused.
  for (const Case& c : std::vector<Case>{
           {Get("/", "X-Big: " + std::string(60 * 1024, 'b') + "\r\n"), 200},
           {Get("/", "X-Big: " + std::string(70 * 1024, 'b') + "\r\n"), 431},
           {Get("/" + std::string(70 * 1024, 'p')), 431},
           {"NONSENSE\r\n\r\n", 400},
           {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", 400},
           {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
       }) {
    RawClient cl(srv.port());
    cl.Send(c.request);
    auto r = cl.ReadResponse();
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 60);
    if (c.status != 200) {
      // After a refused head the server cannot tell where the next request begins, so the
      // connection must end. Input it left unread may turn the close into a reset, which
      // ClosedWithin accepts.
      EXPECT_TRUE(cl.ClosedWithin(2s));
    }
  }
  EXPECT_EQ(calls, 1);
}

TEST(HttpServerTest, TimeoutsAndConnectionLimit) {
  ServerOptions o;
  o.header_timeout = 1s;
  o.idle_timeout = 1s;
  o.max_connections = 3;
  TestServer srv(o, [&](Request&, Response& res) { res.Send("ok", "text/plain"); });

  RawClient partial(srv.port());
  partial.Send("GET / HTTP/1.1\r\nHost: t\r\n");  // the head never ends
  RawClient idle(srv.port());
  idle.Send(Get("/"));
  ASSERT_EQ(idle.ReadResponse().status, 200);
  RawClient third(srv.port());
  // Lets the server accept the first three connections, so that the fourth is the one over the
  // limit.
  std::this_thread::sleep_for(100ms);
  RawClient over(srv.port());
  // Half a second is less than either timeout of 1s, so the close must come from the connection
  // limit.
  EXPECT_TRUE(over.ClosedWithin(500ms));

  auto t0 = Clock::now();
  EXPECT_TRUE(partial.ClosedWithin(3s));
  EXPECT_TRUE(idle.ClosedWithin(3s));
  EXPECT_TRUE(third.ClosedWithin(3s));
  // The three waits run one after another, yet together they stay below 2.5s because the server
  // times the connections side by side.
  EXPECT_LT(Clock::now() - t0, 2500ms);

  // Room again once they are gone.
  RawClient again(srv.port());
  again.Send(Get("/"));
  EXPECT_EQ(again.ReadResponse().status, 200);
}

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    // The number follows the six characters of "VmRSS:", and atol skips the blanks before it:
    // "VmRSS:   5120 kB" gives 5120. Without such a line the result is 0.
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

TEST(HttpServerTest, IdleConnectionsCostLittleMemory) {
  constexpr int kConnections = 1000;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // A process may raise its soft limit up to the hard one without privileges.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  // Client and server live in one process, so each connection takes two descriptors: 2000 for the
  // test, and 100 to spare.
  ASSERT_GE(rl.rlim_cur, 2 * kConnections + 100u) << "too few file descriptors for the test";

  TestServer srv({},
                 [&](Request&, Response& res) { res.Send(std::string(2000, 'x'), "text/plain"); });
  // Warm up the allocator and the worker pool first.
  {
    // These clients disconnect at the end of the block, before the first measurement.
    std::vector<std::unique_ptr<RawClient>> warm;
    for (int i = 0; i < 50; ++i) {
      warm.push_back(std::make_unique<RawClient>(srv.port()));
      warm.back()->Send(Get("/"));
      warm.back()->ReadResponse();
    }
  }
  long before = RssKiB();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<RawClient>(srv.port()));
    // The cookie and the 2000-byte reply make each connection use its buffers before it goes idle.
    clients.back()->Send(Get("/", "Cookie: sid=" + std::string(200, 's') + "\r\n"));
    ASSERT_EQ(clients.back()->ReadResponse().status, 200);
  }
  // The clients' own objects and buffers are in the same process and count too. Growth of 10000
  // KiB over 1000 connections gives 10240 bytes each.
  long per_connection = (RssKiB() - before) * 1024 / kConnections;
  std::cout << "memory per idle connection: " << per_connection << " bytes\n";
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kBudget = 60 * 1024;  // the sanitizer's shadow and red zones come on top
#else
  // 20480 bytes each, so the whole process must grow by less than 20000 KiB for the 1000
  // connections.
  constexpr long kBudget = 20 * 1024;
#endif
  EXPECT_LT(per_connection, kBudget);
}

}  // namespace
}  // namespace korvid::web::http
