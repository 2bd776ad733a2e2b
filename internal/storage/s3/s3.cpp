/*
 * Stores blobs as objects in one S3 bucket over HTTP, with every key under a single prefix derived
 * from the archive directory. Instances come from S3::New, which validates the settings first,
 * because URLs are later built by plain concatenation. The public save, read and delete calls
 * funnel into Put, Get and Delete; these check each key before using it, hash the request body for
 * the signed headers and hand the request to Send, which retries transient failures. Callers then
 * turn any status other than 200 into an error carrying the store's own code and message.
 */
#include "internal/storage/s3/s3.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "corekit/httpclient/httpclient.h"
#include "corekit/random.h"
#include "corekit/strings.h"

namespace korvid::storage::s3 {

namespace {

using Clock = std::chrono::steady_clock;

// Counts the first try too, so a request goes out at most three times.
constexpr int kAttempts = 3;
constexpr std::size_t kMaxKeysPerDelete = 1000;  // the store's limit per multi-object delete

std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// EVP_EncodeBlock writes four characters for every three bytes begun, plus a terminating NUL,
// hence the extra byte that resize() cuts off again. A 32-byte SHA-256 gets a 45-byte buffer and
// ends as 44 characters.
std::string Base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// The buffer fits the largest digest OpenSSL knows; only the first `len` bytes are meaningful.
struct Digest {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
};

Result<Digest> Hash(const EVP_MD* md, std::string_view data) {
  Digest d;
  if (EVP_Digest(data.data(), data.size(), d.bytes, &d.len, md, nullptr) != 1) {
    return Fail("failed in computing digest");
  }
  return d;
}

// An empty `s` passes, so callers must test for emptiness themselves. The cast matters because
// isalnum() is undefined for negative char values.
bool AllOf(std::string_view s, std::string_view extra) {
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != std::string_view::npos;
  });
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The text of the first <tag>...</tag> in `xml` at or after `from`; the store's replies are
// small and flat, so a scan is enough.
std::string_view XmlText(std::string_view xml, std::string_view tag, std::size_t from = 0) {
  // Only a tag without attributes matches. The result is a view into `xml`, which must outlive it,
  // with entities left undecoded; a missing element and an empty one both give an empty view.
  std::string open = fmt::format("<{}>", tag);
  std::string close = fmt::format("</{}>", tag);
  auto b = xml.find(open, from);
  if (b == std::string_view::npos) return {};
  b += open.size();
  auto e = xml.find(close, b);
  if (e == std::string_view::npos) return {};
  return xml.substr(b, e - b);
}

// "HTTP 403 SignatureDoesNotMatch: <message>", for error replies.
std::string DescribeReply(long status, std::string_view body) {
  std::string_view code = XmlText(body, "Code");
  std::string_view message = XmlText(body, "Message");
  std::string out = fmt::format("HTTP {}", status);
  if (!code.empty()) out += fmt::format(" {}", code);
  // The cap keeps a long reply from flooding the error text.
  if (!message.empty()) out += fmt::format(": {}", message.substr(0, 300));
  return out;
}

// Other statuses, such as 403 or 404, are final and go back to the caller after one try.
bool Transient(long status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

}  // namespace

Status CheckConfig(const Config& c) {
  if (c.endpoint.empty() || c.region.empty() || c.bucket.empty() || c.access_key.empty() ||
      c.secret_key.empty()) {
    return Fail(
        "incomplete S3 settings: endpoint, region, bucket, access key and secret key are "
        "all required");
  }
  if (!strings::StartsWithFold(c.endpoint, "http://") &&
      !strings::StartsWithFold(c.endpoint, "https://")) {
    return Fail("S3 endpoint must begin with http:// or https://");
  }
  if (!AllOf(c.endpoint, ":/.-_[]%~")) return Fail("S3 endpoint contains invalid characters");
  // The region becomes one field of the colon-separated signing string in New, where a colon of
  // its own would shift the fields after it.
  if (!AllOf(c.region, "-_")) return Fail("S3 region contains invalid characters");
  if (!AllOf(c.bucket, ".-_")) return Fail("S3 bucket contains invalid characters");
  if (c.access_key.find_first_of("\r\n") != std::string::npos ||
      c.secret_key.find_first_of("\r\n") != std::string::npos) {
    return Fail("S3 keys contain invalid characters");
  }
  // This base name becomes the first element of every key, so it has to satisfy CheckKey as well:
  // no slash, and not "." or "..".
  if (S3ArchiveBase(c.archive_dir).empty() || !AllOf(S3ArchiveBase(c.archive_dir), ".-_") ||
      S3ArchiveBase(c.archive_dir).find_first_not_of('.') == std::string::npos) {
    return Fail("archive directory {} cannot name S3 keys", c.archive_dir);
  }
  return Ok();
}

Result<std::shared_ptr<S3>> S3::New(Config config) {
  auto ok = CheckConfig(config);
  if (!ok) return Fail(ok.error());
  auto http = httpclient::Client::New({
      .timeout = config.timeout,
      .aws_sigv4 = httpclient::AwsSigV4{"aws:amz:" + config.region + ":s3", config.access_key,
                                        config.secret_key},
  });
  if (!http) return Fail(http.error().Wrap("failed in creating HTTP client"));
  return std::shared_ptr<S3>(new S3(std::move(config), std::move(*http)));
}

S3::S3(Config config, std::unique_ptr<httpclient::Client> http)
    : config_(std::move(config)),
      prefix_(S3ArchiveBase(config_.archive_dir)),
      base_url_([this] {
        std::string e = config_.endpoint;
        while (!e.empty() && e.back() == '/') e.pop_back();
        return e + "/" + config_.bucket;
      }()),
      http_(std::move(http)) {}

S3::~S3() = default;

// The allowed characters need no escaping in a URL path, which lets Put and Get append the key as
// it is. 1024 bytes is S3's own limit on key length.
Status S3::CheckKey(std::string_view key) const {
  if (key.empty() || key.size() > 1024 || !AllOf(key, "._-/")) {
    return Fail("invalid S3 object key: {}", key);
  }
  // Comparing with the slash included keeps "archive-other/x" out when the prefix is "archive".
  if (!key.starts_with(prefix_ + "/")) {
    return Fail("S3 object key {} is outside the archive prefix {}", key, prefix_);
  }
  // No empty, "." or ".." elements: a key names exactly one place.
  std::size_t start = 0;
  // With `<=`, a key ending in '/' gets one more round, which sees an empty part and refuses it.
  // For "a/b" the last step sets `start` to 4, past the size of 3, and the loop ends.
  while (start <= key.size()) {
    auto end = key.find('/', start);
    if (end == std::string_view::npos) end = key.size();
    std::string_view part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") {
      return Fail("invalid S3 object key: {}", key);
    }
    start = end + 1;
  }
  return Ok();
}

std::string S3::GenArchivingDir(HUID huid) const {
  return storage::GenArchivingDir(huid, prefix_, std::chrono::system_clock::now());
}

// Returns the outcome of the last attempt, which may be a reply with any status, so callers check
// both the error and the status.
Result<httpclient::Response> S3::Send(const httpclient::Request& req) {
  Result<httpclient::Response> last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    last = http_->Do(req);
    bool retry = last ? Transient(last->status) : httpclient::IsTransient(last.error());
    if (!retry || attempt == kAttempts) break;
    // Waits 200 ms after the first failure and 400 ms after the second, blocking the calling
    // thread; the last attempt breaks out above without waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 << (attempt - 1)));
  }
  return last;
}

// The returned duration includes hashing, retries and the waits between them.
Result<Duration> S3::Put(const std::string& key, std::string_view blob, bool with_checksum) {
  const auto start = Clock::now();
  auto ok = CheckKey(key);
  if (!ok) return Fail(ok.error());
  auto sha = Hash(EVP_sha256(), blob);
  if (!sha) return Fail(sha.error());
  httpclient::Request req;
  req.method = "PUT";
  req.url = base_url_ + "/" + key;
  req.body = blob;
  req.headers = {
      {"Content-Type", "application/octet-stream"},
      {"x-amz-content-sha256", Hex(sha->bytes, sha->len)},
  };
  // The same digest goes out in two encodings: hex for the signature, Base64 for S3 to verify the
  // body against.
  if (with_checksum) {
    req.headers.emplace_back("x-amz-checksum-sha256", Base64(sha->bytes, sha->len));
  }
  auto resp = Send(req);
  if (!resp) return Fail(resp.error().Wrap("failed in uploading object"));
  if (resp->status != 200) {
    return Fail("failed in uploading object {}: {}", key, DescribeReply(resp->status, resp->body));
  }
  return std::chrono::duration_cast<Duration>(Clock::now() - start);
}

// The whole object is held in memory. A missing object is an error here, unlike in Delete.
Result<std::string> S3::Get(const std::string& key) {
  auto ok = CheckKey(key);
  if (!ok) return Fail(ok.error());
  auto sha = Hash(EVP_sha256(), "");
  if (!sha) return Fail(sha.error());
  httpclient::Request req;
  req.method = "GET";
  req.url = base_url_ + "/" + key;
  req.headers = {{"x-amz-content-sha256", Hex(sha->bytes, sha->len)}};
  auto resp = Send(req);
  if (!resp) return Fail(resp.error().Wrap("failed in reading object"));
  if (resp->status != 200) {
    return Fail("failed in reading object {}: {}", key, DescribeReply(resp->status, resp->body));
  }
  return std::move(resp->body);
}

// Failures are gathered one per line, and a refused key or failed batch does not stop the rest.
// With no valid key, no request is sent.
Status S3::Delete(std::span<const std::string> keys) {
  std::string errors;
  auto add = [&errors](const std::string& e) {
    if (!errors.empty()) errors += '\n';
    errors += e;
  };
  std::vector<std::string> valid;
  for (const auto& k : keys) {
    auto ok = CheckKey(k);
    ok ? valid.push_back(k) : add(ok.error().message());
  }
  // 2500 valid keys go out as batches of 1000, 1000 and 500.
  for (std::size_t i = 0; i < valid.size(); i += kMaxKeysPerDelete) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete><Quiet>true</Quiet>";
    for (std::size_t j = i; j < std::min(valid.size(), i + kMaxKeysPerDelete); ++j) {
      xml += "<Object><Key>" + XmlEscape(valid[j]) + "</Key></Object>";
    }
    xml += "</Delete>";
    auto sha = Hash(EVP_sha256(), xml);
    auto md5 = Hash(EVP_md5(), xml);
    if (!sha || !md5) return Fail("failed in computing digest");
    httpclient::Request req;
    req.method = "POST";
    // The empty value is written out: the signature's canonical query is "delete=".
    req.url = base_url_ + "?delete=";
    req.body = xml;
    req.headers = {
        {"Content-Type", "application/xml"},
        {"Content-MD5", Base64(md5->bytes, md5->len)},
        {"x-amz-content-sha256", Hex(sha->bytes, sha->len)},
    };
    auto resp = Send(req);
    if (!resp) {
      add(resp.error().Wrap("failed in deleting objects").message());
      continue;
    }
    if (resp->status != 200) {
      add(fmt::format("failed in deleting objects: {}", DescribeReply(resp->status, resp->body)));
      continue;
    }
    // In quiet mode the reply lists only the keys that could not be removed.
    std::string_view body = resp->body;
    // A 200 reply can still report failures for single keys, so the body is scanned as well.
    for (auto pos = body.find("<Error>"); pos != std::string_view::npos;
         pos = body.find("<Error>", pos + 1)) {
      auto end = body.find("</Error>", pos);
      // Cutting out one element keeps XmlText from picking up fields of a later one. If the
      // closing tag is absent, the rest of the body is taken.
      std::string_view one = body.substr(pos, end == std::string_view::npos ? end : end - pos);
      std::string_view code = XmlText(one, "Code");
      if (code == "NoSuchKey") continue;  // missing objects are skipped, as on local disk
      add(fmt::format("failed in deleting object {}: {} {}", XmlText(one, "Key"), code,
                      XmlText(one, "Message")));
    }
  }
  if (!errors.empty()) return Fail(std::move(errors));
  return Ok();
}

// Exercises write, read and delete with the real settings. The random suffix keeps simultaneous
// probes off each other's objects.
Status S3::Probe() {
  auto suffix = GenRandomLowerString(16);
  if (!suffix) return Fail(suffix.error());
  const std::string key = prefix_ + "/probe-" + *suffix;
  const std::string body = "korvid storage check " + *suffix;
  if (auto put = Put(key, body, true); !put) return Fail(put.error());
  auto got = Get(key);
  if (!got) return Fail(got.error());
  if (*got != body) return Fail("object {} read back differs from what was written", key);
  // Removal is best effort: its outcome does not change the probe's result.
  const std::string keys[] = {key};
  (void)Delete(keys);
  return Ok();
}

Status S3::DeleteArchivedEmails(std::span<const std::string> keys) { return Delete(keys); }
Status S3::DeleteAttachments(std::span<const std::string> keys) { return Delete(keys); }
Result<std::string> S3::ReadArchivedEmail(const std::string& key) { return Get(key); }
Result<std::string> S3::ReadAttachment(const std::string& key) { return Get(key); }

// Attachments go without the checksum header and emails with it; both carry the content hash.
Result<Duration> S3::SaveAttachment(const std::string& key, std::string_view blob) {
  return Put(key, blob, false);
}

Result<Duration> S3::SaveEmail(const std::string& key, std::string_view blob) {
  return Put(key, blob, true);
}

}  // namespace korvid::storage::s3
