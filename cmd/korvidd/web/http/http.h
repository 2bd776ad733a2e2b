// The web server's HTTP layer: requests, responses and the server that carries them, with no
// networking library in sight. Boost.Beast lives only in server.cpp; everything above it (the
// middleware chain, routes, handlers) sees these types alone, so a page handler compiles in a
// second and can be tested without a socket (Request::Init builds a request by hand).
//
// How a request travels: the server reads the request head, then the whole body into a spool
// (memory up to 1 MiB, then an unnamed temporary file) so that a 256 MiB upload never sits in
// memory; a body above the limit is refused with 413 before the handler runs. The handler then
// runs on a worker thread (handlers may block on SQLite, the index or the disk), fills the
// Response, and the server writes it. A response may instead stream a file, pull a body from a
// producer in pieces, or be an event stream whose producer the server calls at an interval
// from its workers: no stream ever holds a thread while it waits.
//
// Thread-safety: a Request and its Response belong to one handler call on one thread. Server
// methods may be called from any thread; Shutdown may be called more than once.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corekit/error.h"
#include "corekit/spool/spool.h"

namespace korvid::web::http {

// Header fields in the order received or set; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// A file part of a multipart/form-data body.
struct UploadedFile {
  std::string field;         // the form field's name
  std::string filename;      // as the client sent it; never trust it as a path
  std::string content_type;  // as the client sent it
  std::string data;
};

// The fields of a urlencoded or multipart body; a repeated name keeps every value in order.
struct Form {
  std::multimap<std::string, std::string, std::less<>> values;
  std::vector<UploadedFile> files;

  // The first value of `name`, or nullopt.
  std::optional<std::string> Get(std::string_view name) const;
  std::vector<std::string> GetAll(std::string_view name) const;
  const UploadedFile* File(std::string_view name) const;
};

class Request {
 public:
  struct Init {
    std::string method;  // as sent ("GET"); compared in upper case
    std::string target;  // the request URI as received ("/a/b?x=1")
    Headers headers;
    std::string client_ip;  // the peer's address, no port ("127.0.0.1", "::1")
    bool tls = false;
    spool::Spool body;
  };
  explicit Request(Init init);

  const std::string& method() const { return init_.method; }
  const std::string& target() const { return init_.target; }
  // The target before '?' (and '#'), as sent: not percent-decoded. Routing matches on it.
  std::string_view path() const;
  // The target after '?', as sent.
  std::string_view raw_query() const;
  // Query parameters, percent-decoded ('+' is a space): the first value, or nullopt.
  std::optional<std::string> Query(std::string_view name) const;
  std::vector<std::string> QueryAll(std::string_view name) const;
  // The whole query, decoded, in the order received.
  std::vector<std::pair<std::string, std::string>> QueryPairs() const;

  std::optional<std::string_view> Header(std::string_view name) const;
  const Headers& headers() const { return init_.headers; }
  // A cookie of the Cookie header, or nullopt.
  std::optional<std::string> Cookie(std::string_view name) const;

  const std::string& client_ip() const { return init_.client_ip; }
  bool tls() const { return init_.tls; }

  const spool::Spool& body() const { return init_.body; }
  // The body of an "application/x-www-form-urlencoded" or "multipart/form-data" request,
  // parsed once and kept; other content types give an empty form. Malformed bodies fail.
  Result<const Form*> ParseForm();
  // ParseForm()->Get(name), nullopt when the form does not parse.
  std::optional<std::string> FormValue(std::string_view name);

  // Path parameters, set by the router (":huid" → "huid", "*" → "*"), as sent.
  std::string Param(std::string_view name) const;
  void SetParams(std::map<std::string, std::string, std::less<>> params) {
    params_ = std::move(params);
  }

 private:
  Init init_;
  std::map<std::string, std::string, std::less<>> params_;
  std::optional<Result<Form>> form_;
};

struct Cookie {
  std::string name;
  std::string value;
  std::string path = "/";
  // Seconds; nullopt: a browser-session cookie; 0 or less: delete the cookie now.
  std::optional<std::int64_t> max_age;
  bool http_only = true;
  bool secure = false;
  std::string same_site = "Strict";  // "Strict", "Lax", "None" or empty
};

// A body produced piece by piece on a worker thread: each call appends the next piece to `out`
// and returns whether more follow; an error ends the response (the connection is closed).
using BodyProducer = std::function<Result<bool>(std::string& out)>;

// A text/event-stream body. `next` is called once at once, then every `interval`, on a worker
// thread; what it appends to `out` is sent (nothing: nothing is sent). It returns false, or an
// error, to end the stream. The stream also ends when the client goes away (noticed within one
// interval) or the server shuts down.
struct EventStream {
  std::chrono::milliseconds interval{5000};
  std::function<Result<bool>(std::string& out)> next;
};

class Response {
 public:
  int status() const { return status_; }
  void SetStatus(int status) { status_ = status; }

  // Replaces the header of that name. CR and LF in names or values are removed: no value can
  // start a header of its own.
  void SetHeader(std::string_view name, std::string_view value);
  // Adds a header even when one of the name exists (Set-Cookie).
  void AddHeader(std::string_view name, std::string_view value);
  std::optional<std::string_view> Header(std::string_view name) const;
  const Headers& headers() const { return headers_; }
  // Adds a Set-Cookie header, replacing one this response already has for the same name.
  void SetCookie(const Cookie& cookie);

  // A complete body with its content type; the status stays as set (200 by default).
  void Send(std::string body, std::string_view content_type);
  void SendJSON(std::string json) { Send(std::move(json), "application/json; charset=utf-8"); }
  void SendHTML(std::string html) { Send(std::move(html), "text/html; charset=utf-8"); }
  // A redirect (302 unless given) to `location`, with an empty body.
  void Redirect(std::string_view location, int status = 302);
  // Streams the file at `path` (opened by the server when it writes the response; a file that
  // cannot be opened ends in 404).
  void SendFile(std::string path, std::string_view content_type);
  void SendProducer(BodyProducer producer, std::string_view content_type);
  void SendEventStream(EventStream stream);

  // Whether a handler has answered (a body, a redirect, a file, a producer or a stream).
  bool answered() const { return answered_; }
  const std::string& body() const { return body_; }

  // For the server.
  enum class Kind { kBuffer, kFile, kProducer, kEventStream };
  Kind kind() const { return kind_; }
  const std::string& file_path() const { return file_path_; }
  BodyProducer& producer() { return producer_; }
  EventStream& event_stream() { return stream_; }

 private:
  int status_ = 200;
  Headers headers_;
  std::string body_;
  bool answered_ = false;
  Kind kind_ = Kind::kBuffer;
  std::string file_path_;
  BodyProducer producer_;
  EventStream stream_;
};

using Handler = std::function<void(Request&, Response&)>;

struct ServerOptions {
  std::string address;  // "host:port", ":port", "[v6]:port"; port 0 picks a free one
  // A socket already bound and listening, which the server takes over instead of binding
  // `address` (named in messages only); -1: none.
  int listen_fd = -1;
  // TLS: the server context (its callbacks pick the certificate per handshake); null: plain
  // HTTP. A connection for which `close_after_handshake` is true is closed right after its
  // handshake without reading (an ACME TLS-ALPN-01 validation).
  std::shared_ptr<SSL_CTX> tls;
  std::function<bool(const SSL*)> close_after_handshake;
  std::uint64_t body_limit = 256ULL << 20;
  std::string spool_dir;  // where large bodies spill; empty: the system's temporary directory
  unsigned workers = 0;   // handler threads; 0: four per core, at least 8
  std::chrono::seconds header_timeout{30};  // to receive a request head (and a TLS handshake)
  std::chrono::seconds body_timeout{300};   // to receive a body
  std::chrono::seconds idle_timeout{120};   // between requests of a kept-alive connection
  std::size_t max_connections = 10000;      // beyond: new connections are closed at once
  // The server's own failures (accept, TLS handshakes, cut-off transfers), one line each.
  std::function<void(std::string_view)> error_log;
};

class Server {
 public:
  // Nothing is bound yet.
  static Result<std::unique_ptr<Server>> New(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener. Errors name the address.
  Status Listen();
  // The bound port (after Listen).
  std::uint16_t Port() const;
  // Serves until Shutdown; blocks the caller. Listens first when Listen was not called.
  Status Run();
  // Stops accepting, ends every event stream and idle connection at once, lets running
  // handlers finish and their responses be written, and returns once Run has returned or
  // `grace` has passed (then the remaining connections are closed). Safe before Run.
  Status Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Percent-decoding of a path segment or query value ('+' kept in paths, a space in queries).
std::string UrlDecode(std::string_view text, bool plus_is_space);
// Percent-encoding of a query value (everything but unreserved characters).
std::string UrlEncode(std::string_view text);

}  // namespace korvid::web::http
