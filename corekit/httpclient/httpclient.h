// The HTTP(S) client of every Korvid program, on libcurl.
//
// One Client stands for one kind of peer (the S3 store, an ACME authority, ...): what stays the
// same for every request to it (timeouts, trust, credentials, limits) is fixed in its Options,
// and a Request carries only what changes (method, URL, headers, body). A Response is whatever
// the peer answered, any status included; a transfer that got no answer is an error:
//
//   auto client = httpclient::Client::New({.https_only = true, .timeout = 60s});
//   if (!client) return Fail(client.error());
//   auto r = (*client)->Do({.method = "GET", .url = url});
//   if (!r) return Fail(r.error().Wrap("failed in reading directory"));
//   if (r->status != 200) ...
//
// Requests go out as given, with only the headers libcurl adds itself (Host, Accept: */*,
// Content-Length, Expect: 100-continue for a large body, User-Agent when set, and a form
// Content-Type for a body sent without one), so callers set Content-Type explicitly. A body is
// handed to libcurl whole, which SigV4 needs to sign it. GET and HEAD send no body; POST, PUT
// and PATCH always send one (an empty one as Content-Length: 0); other methods only when it is
// not empty.
//
// Errors: "<METHOD> <url>: <libcurl's text>", with the suffix " (transient)" when repeating the
// request may succeed (no connection, a reset, nothing received; see IsTransient);
// "<METHOD> <url>: invalid header name or value", checked before anything is sent; "response of
// <url> is too large" past Options::max_body; and the well-known code "ABORTED" when
// Request::cancelled asked to stop.
//
// Secrets: the SigV4 secret and the signature never appear in an error, and an idle connection
// handle keeps no credentials.
//
// Thread-safety: Do may be called from any number of threads at once. Each request takes a
// libcurl handle from a small pool and gives it back when done; the pool hands out the handle
// returned last, so consecutive requests to the same peer reuse its open connection.
// curl_global_init runs once per process, when the first Client is made.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corekit/error.h"

namespace korvid::httpclient {

inline constexpr std::string_view kAborted = "ABORTED";

// Credentials for AWS Signature Version 4, which libcurl computes per request.
struct AwsSigV4 {
  std::string provider{};  // "aws:amz:<region>:<service>", e.g. "aws:amz:eu-central-1:s3"
  std::string access_key{};
  std::string secret_key{};
};

// Every member has a default, so designated initializers may name only what they change.
struct Options {
  // Refuse http:// URLs. Redirects are never followed.
  bool https_only = false;
  // 0: libcurl's default for connecting, no limit for the whole transfer.
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds timeout{0};
  // Sent as User-Agent when not empty.
  std::string user_agent{};
  // Largest response body accepted, in bytes; 0: no limit.
  std::size_t max_body = 0;
  // PEM text of certificates trusted in addition to the system's trust store (a private or
  // test certificate authority).
  std::string extra_roots_pem{};
  // Switches for tests against peers with throw-away certificates; never off in production.
  bool verify_peer = true;
  bool verify_host = true;
  std::optional<AwsSigV4> aws_sigv4{};
};

struct Request {
  std::string method = "GET";  // upper case; sent as is
  std::string url{};
  // Sent in this order. Names and values must not contain CR or LF; an empty value sends the
  // header with nothing after the colon.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Not copied: must stay valid until Do returns.
  std::string_view body{};
  // Polled during the transfer; returning true aborts it with kAborted.
  std::function<bool()> cancelled{};
};

struct Response {
  long status = 0;
  // The reason phrase of the status line ("Not Found"); empty when the peer sent none (HTTP/2).
  std::string reason;
  // Header names lower-cased; a repeated header keeps its last value. Only the headers of the
  // final answer are kept (not those of a "100 Continue" before it).
  std::map<std::string, std::string> headers;
  std::string body;

  // The value of header `lower_name`, empty when absent.
  std::string Header(const std::string& lower_name) const;
};

// True when `e` is a failed transfer that may succeed if the same request is sent again.
bool IsTransient(const Error& e);

class Client {
 public:
  // Fails only when extra_roots_pem holds no certificate or a damaged one.
  static Result<std::unique_ptr<Client>> New(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> Do(const Request& request);

 private:
  struct Roots;
  Client(Options options, std::shared_ptr<const Roots> roots);
  void* TakeHandle();
  void ReturnHandle(void* handle);

  const Options options_;
  const std::shared_ptr<const Roots> roots_;  // parsed extra_roots_pem; null without

  std::mutex mu_;            // guards idle_
  std::vector<void*> idle_;  // libcurl handles not in use
};

}  // namespace korvid::httpclient
