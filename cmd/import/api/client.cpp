/*
 * Turns four questions to the daemon into HTTP requests and its JSON answers into values or
 * errors. Client::New checks the endpoint and token, and the public methods then go through Call,
 * which adds the token, sleeps between repeated tries and lets nothing but status 200 reach
 * DecodeAnswer. Decoding is lenient and reports no error of its own, so each caller must look at
 * the decoded fields before it uses them. The options and base address are constant after
 * construction, which leaves the HTTP client as the one object that concurrent calls share.
 */
#include "cmd/import/api/client.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>

#include "corekit/strings.h"

namespace korvid::importer::api {

namespace {

constexpr std::string_view kTokenHeader = "X-Korvid-API-Token";

// RFC 3986 unreserved characters stay; everything else is percent-encoded.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned because a negative char would be undefined in isalnum and would
  // index kHex below zero. '@' is 0x40, so it becomes "%40"; a space becomes "%20", not '+'.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool RetryableStatus(long status) { return status == 502 || status == 503 || status == 504; }

}  // namespace

Answer DecodeAnswer(std::string_view body) {
  Answer a;
  try {
    // With exceptions off, malformed text parses to a discarded value, which is no object and so
    // gives the empty Answer. Each key is type-checked as well: a "_success" that is a string
    // leaves success false.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return a;
    if (auto it = j.find("_success"); it != j.end() && it->is_boolean()) a.success = *it;
    if (auto it = j.find("_msg"); it != j.end() && it->is_string()) a.msg = *it;
    if (auto it = j.find("_is_duplicated"); it != j.end() && it->is_boolean()) {
      a.is_duplicated = *it;
    }
    if (auto it = j.find("exist_huids"); it != j.end() && it->is_array()) {
      for (const auto& h : *it) {
        // HUIDs may come as strings or as unsigned numbers; both end up as decimal text for
        // StringToHUID. Elements of other kinds, negative numbers included, are skipped.
        if (h.is_string()) {
          a.exist_huids.push_back(h.get<std::string>());
        } else if (h.is_number_unsigned()) {
          a.exist_huids.push_back(std::to_string(h.get<std::uint64_t>()));
        }
      }
    }
  } catch (const nlohmann::json::exception&) {
    // A fresh Answer drops fields that were filled before the exception.
    return Answer{};
  }
  return a;
}

// The match is on the wording of the transport's message, and Call relies on it to give up at once
// on a refused connection.
bool IsConnectionRefused(const Error& e) {
  return e.message().find("Couldn't connect to server") != std::string::npos;
}

Result<std::unique_ptr<Client>> Client::New(Options options) {
  std::string_view base = options.endpoint;
  while (base.ends_with('/')) base.remove_suffix(1);
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    return Fail("the API endpoint must begin with http:// or https://: {}", base);
  }
  if (base.find_first_of("\r\n ") != std::string_view::npos) {
    return Fail("the API endpoint holds white space");
  }
  if (options.token.find_first_of("\r\n") != std::string::npos) {
    return Fail("the API token holds a line break");
  }
  auto http = httpclient::Client::New({.connect_timeout = options.connect_timeout,
                                       .timeout = options.timeout,
                                       .user_agent = "korvid-import",
                                       .max_body = 64 << 20});
  if (!http) return std::unexpected(http.error());
  // `base` is a view into options.endpoint, so the copy has to be complete before the assignment
  // replaces that storage.
  options.endpoint = std::string(base);
  return std::unique_ptr<Client>(new Client(std::move(options), std::move(*http)));
}

// base_ reads the member options_, as the parameter is moved from by then; this needs options_
// declared before base_.
Client::Client(Options options, std::unique_ptr<httpclient::Client> http)
    : options_(std::move(options)), base_(options_.endpoint), http_(std::move(http)) {}

Result<Answer> Client::Call(const std::string& method, const std::string& path,
                            std::string_view body, std::string_view content_type) {
  httpclient::Request req{.method = method, .url = base_ + path, .body = body};
  req.headers.emplace_back(std::string(kTokenHeader), options_.token);
  if (!content_type.empty()) req.headers.emplace_back("Content-Type", std::string(content_type));
  // With the default options the waits are 500, 1000 and 2000 ms, so a request that fails four
  // times sleeps 3.5 s in all.
  auto delay = options_.first_retry_delay;
  for (int attempt = 1;; ++attempt) {
    auto r = http_->Do(req);
    // An attempts value of zero or less still sends the request once.
    const bool last = attempt >= std::max(1, options_.attempts);
    if (!r) {
      if (!last && httpclient::IsTransient(r.error()) && !IsConnectionRefused(r.error())) {
        std::this_thread::sleep_for(delay);
        delay *= 2;
        continue;
      }
      return std::unexpected(r.error());
    }
    // Other 2xx statuses are errors too. A 500 is returned at once, since RetryableStatus leaves
    // it out.
    if (r->status != 200) {
      if (!last && RetryableStatus(r->status)) {
        std::this_thread::sleep_for(delay);
        delay *= 2;
        continue;
      }
      std::string text(strings::Trim(r->body));
      if (text.empty()) text = fmt::format("HTTP status {}", r->status);
      return Fail(std::move(text));
    }
    return DecodeAnswer(r->body);
  }
}

Status Client::Ping() {
  auto a = Call("GET", "/api/ping", {}, {});
  if (!a) return std::unexpected(a.error());
  // An answer such as plain "pong" decodes to success false with an empty msg, which counts as a
  // living daemon; hence the test on both fields.
  if (!a->success && a->msg == kInvalidAPIToken) return Fail(std::string(kInvalidAPIToken));
  return Ok();
}

Result<bool> Client::VerifyDuplicate(HUID huid) {
  auto a = Call("GET", "/api/email/verify_duplicate/" + huid.String(), {}, {});
  if (!a) return std::unexpected(a.error());
  // An undecodable body also lands here, so it is reported as a failure and not as "no duplicate".
  if (!a->success) return Fail(a->msg.empty() ? "the daemon refused the request" : a->msg);
  return a->is_duplicated;
}

Result<std::vector<HUID>> Client::VerifyDuplicates(const std::vector<HUID>& huids) {
  if (huids.empty()) return std::vector<HUID>{};
  // The nested braces make an object with the key "huids", because the inner list is a pair that
  // starts with a string.
  nlohmann::json req = {{"huids", nlohmann::json::array()}};
  for (HUID h : huids) req["huids"].push_back(h.String());
  const std::string body = req.dump();
  auto a = Call("POST", "/api/email/verify_duplicates", body, "application/json");
  if (!a) return std::unexpected(a.error());
  if (!a->success) return Fail(a->msg.empty() ? "the daemon refused the request" : a->msg);
  // A HUID both queued and archived is listed twice.
  std::unordered_set<HUID> seen;
  std::vector<HUID> out;
  for (const auto& text : a->exist_huids) {
    auto [h, ok] = StringToHUID(text);
    // Text that does not parse as a HUID is dropped without an error.
    if (ok && seen.insert(h).second) out.push_back(h);
  }
  return out;
}

Status Client::Enqueue(std::string_view raw, std::string_view owner) {
  std::string path = "/api/email/enqueue";
  if (!owner.empty()) path += "?owner=" + QueryEscape(owner);
  auto a = Call("POST", path, raw, "message/rfc822");
  if (!a) return std::unexpected(a.error());
  if (!a->success) return Fail(a->msg.empty() ? "the daemon refused the message" : a->msg);
  // The flag counts only after success was true; a refusal that also sets it keeps the text of its
  // "_msg". The fixed text lets callers tell a duplicate from other errors.
  if (a->is_duplicated) return Fail(std::string(kDuplicateEmail));
  return Ok();
}

}  // namespace korvid::importer::api
