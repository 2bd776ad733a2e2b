// The client of the daemon's import API: what korvid-import asks korvidd over HTTP, and the
// only way it reaches the archive.
//
//   auto api = api::Client::New({.endpoint = "http://127.0.0.1:8080", .token = token});
//   if (!api) ...                                   // a bad endpoint or no answer to the ping
//   auto held = (*api)->VerifyDuplicates(huids);    // which of them the archive has
//   auto st = (*api)->Enqueue(raw, "alice@example.org");
//   if (!st && st.error().Is(api::kDuplicateEmail)) ...
//
// Every request carries the token in "X-Korvid-API-Token". The daemon answers 200 with a JSON
// object whatever the outcome; "_success" false becomes an error with the text of "_msg". An
// answer with another status becomes an error whose text is its body, trimmed; a request that
// got no answer is the transport's error. A transfer that may succeed when repeated (no
// connection, a reset, an answer of 502, 503 or 504 from a daemon that is restarting or a proxy
// in front of it) is tried again a few times before it fails: an enqueue repeated after a lost
// answer is caught by the daemon's duplicate check, so nothing is stored twice.
//
// The token never appears in an error or a log line.
//
// Thread-safety: one Client serves every worker of a run; every method may be called from any
// number of threads at once (the HTTP client keeps a pool of connections).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "corekit/httpclient/httpclient.h"
#include "internal/types/ids.h"

namespace korvid::importer::api {

// The message is archived or queued already.
inline constexpr std::string_view kDuplicateEmail = "DUPLICATE_EMAIL";
inline constexpr std::string_view kInvalidAPIToken = "INVALID_API_TOKEN";

struct Options {
  std::string endpoint{};  // "http://127.0.0.1:8080"; trailing "/" are dropped
  std::string token{};
  std::chrono::milliseconds timeout{std::chrono::minutes(5)};  // one request, upload included
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  int attempts = 4;  // tries of a request whose failure is transient
  std::chrono::milliseconds first_retry_delay{std::chrono::milliseconds(500)};  // doubled each time
};

// A decoded answer; keys the daemon left out read as empty.
struct Answer {
  bool success = false;
  std::string msg{};
  bool is_duplicated = false;
  std::vector<std::string> exist_huids{};
};

class Client {
 public:
  // Checks the endpoint and builds the client; does not contact the daemon.
  static Result<std::unique_ptr<Client>> New(Options options);

  // GET /api/ping. Ok for any 200 answer except one that names the token invalid, which is the
  // error kInvalidAPIToken.
  Status Ping();

  // GET /api/email/verify_duplicate/<huid>: true when the archive holds or queues it.
  Result<bool> VerifyDuplicate(HUID huid);

  // POST /api/email/verify_duplicates: the HUIDs of `huids` that the archive holds or queues,
  // each once, in no particular order. An empty list asks nothing.
  Result<std::vector<HUID>> VerifyDuplicates(const std::vector<HUID>& huids);

  // POST /api/email/enqueue?owner=...: hands the message over unchanged. kDuplicateEmail when
  // the daemon has it already. `owner` may be empty (no parameter is sent).
  Status Enqueue(std::string_view raw, std::string_view owner);

  const std::string& endpoint() const { return base_; }

 private:
  Client(Options options, std::unique_ptr<httpclient::Client> http);
  Result<Answer> Call(const std::string& method, const std::string& path, std::string_view body,
                      std::string_view content_type);

  const Options options_;
  const std::string base_;
  const std::unique_ptr<httpclient::Client> http_;
};

// Decodes an answer body; a body that is no JSON object leaves every field empty.
Answer DecodeAnswer(std::string_view body);

// True when `e` says the daemon refused the connection (nothing listens at the endpoint).
bool IsConnectionRefused(const Error& e);

}  // namespace korvid::importer::api
