#include "internal/storage/s3/s3.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <thread>

#include "corekit/strings.h"

namespace korvid::storage::s3 {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAttempts = 3;
constexpr std::size_t kMaxKeysPerDelete = 1000;  // the store's limit per multi-object delete

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

std::string Base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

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
  if (!message.empty()) out += fmt::format(": {}", message.substr(0, 300));
  return out;
}

std::size_t WriteToString(char* ptr, std::size_t size, std::size_t nmemb, void* userdata) {
  static_cast<std::string*>(userdata)->append(ptr, size * nmemb);
  return size * nmemb;
}

bool Transient(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

bool Transient(long status) {
  return status == 500 || status == 502 || status == 503 || status == 504;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct S3::Request {
  const char* method = "GET";
  std::string url;
  std::string_view body;
  std::vector<std::string> headers;
};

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
  if (!AllOf(c.region, "-_")) return Fail("S3 region contains invalid characters");
  if (!AllOf(c.bucket, ".-_")) return Fail("S3 bucket contains invalid characters");
  if (c.access_key.find_first_of("\r\n") != std::string::npos ||
      c.secret_key.find_first_of("\r\n") != std::string::npos) {
    return Fail("S3 keys contain invalid characters");
  }
  if (S3ArchiveBase(c.archive_dir).empty() || !AllOf(S3ArchiveBase(c.archive_dir), ".-_") ||
      S3ArchiveBase(c.archive_dir).find_first_not_of('.') == std::string::npos) {
    return Fail("archive directory {} cannot name S3 keys", c.archive_dir);
  }
  return Ok();
}

Result<std::shared_ptr<S3>> S3::New(Config config) {
  auto ok = CheckConfig(config);
  if (!ok) return Fail(ok.error());
  GlobalInit();
  return std::shared_ptr<S3>(new S3(std::move(config)));
}

S3::S3(Config config)
    : config_(std::move(config)),
      prefix_(S3ArchiveBase(config_.archive_dir)),
      base_url_([this] {
        std::string e = config_.endpoint;
        while (!e.empty() && e.back() == '/') e.pop_back();
        return e + "/" + config_.bucket;
      }()),
      sigv4_("aws:amz:" + config_.region + ":s3") {}

S3::~S3() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* S3::TakeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void S3::ReturnHandle(void* handle) {
  std::lock_guard lock(mu_);
  idle_.push_back(handle);
}

Status S3::CheckKey(std::string_view key) const {
  if (key.empty() || key.size() > 1024 || !AllOf(key, "._-/")) {
    return Fail("invalid S3 object key: {}", key);
  }
  if (!key.starts_with(prefix_ + "/")) {
    return Fail("S3 object key {} is outside the archive prefix {}", key, prefix_);
  }
  // No empty, "." or ".." elements: a key names exactly one place.
  std::size_t start = 0;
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

Result<S3::Response> S3::SendOnce(const Request& req) {
  CURL* h = static_cast<CURL*>(TakeHandle());
  if (!h) return Fail("failed in creating HTTP client");
  curl_easy_reset(h);

  curl_slist* list = nullptr;
  for (const auto& line : req.headers) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      ReturnHandle(h);
      return Fail("out of memory");
    }
    list = next;
  }
  std::unique_ptr<curl_slist, SlistFree> headers(list);

  Response resp;
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(config_.timeout.count()));
  curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4_.c_str());
  curl_easy_setopt(h, CURLOPT_USERNAME, config_.access_key.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, config_.secret_key.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteToString);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  if (std::string_view(req.method) != "GET") {
    // The body is handed over whole, so libcurl knows it when it signs; the verb is set apart.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method);
  }
  CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &resp.status);
  // Secrets stay out of the idle handle.
  curl_easy_setopt(h, CURLOPT_PASSWORD, "");
  ReturnHandle(h);
  if (rc != CURLE_OK) {
    return Fail("{} {}: {}{}", req.method, req.url, curl_easy_strerror(rc),
                Transient(rc) ? " (transient)" : "");
  }
  return resp;
}

Result<S3::Response> S3::Send(const Request& req) {
  Result<Response> last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    last = SendOnce(req);
    bool retry = last ? Transient(last->status) : last.error().message().ends_with(" (transient)");
    if (!retry || attempt == kAttempts) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200 << (attempt - 1)));
  }
  return last;
}

Result<Duration> S3::Put(const std::string& key, std::string_view blob, bool with_checksum) {
  const auto start = Clock::now();
  auto ok = CheckKey(key);
  if (!ok) return Fail(ok.error());
  auto sha = Hash(EVP_sha256(), blob);
  if (!sha) return Fail(sha.error());
  Request req;
  req.method = "PUT";
  req.url = base_url_ + "/" + key;
  req.body = blob;
  req.headers = {
      "Content-Type: application/octet-stream",
      "x-amz-content-sha256: " + Hex(sha->bytes, sha->len),
  };
  if (with_checksum) {
    req.headers.push_back("x-amz-checksum-sha256: " + Base64(sha->bytes, sha->len));
  }
  auto resp = Send(req);
  if (!resp) return Fail(resp.error().Wrap("failed in uploading object"));
  if (resp->status != 200) {
    return Fail("failed in uploading object {}: {}", key, DescribeReply(resp->status, resp->body));
  }
  return std::chrono::duration_cast<Duration>(Clock::now() - start);
}

Result<std::string> S3::Get(const std::string& key) {
  auto ok = CheckKey(key);
  if (!ok) return Fail(ok.error());
  auto sha = Hash(EVP_sha256(), "");
  if (!sha) return Fail(sha.error());
  Request req;
  req.method = "GET";
  req.url = base_url_ + "/" + key;
  req.headers = {"x-amz-content-sha256: " + Hex(sha->bytes, sha->len)};
  auto resp = Send(req);
  if (!resp) return Fail(resp.error().Wrap("failed in reading object"));
  if (resp->status != 200) {
    return Fail("failed in reading object {}: {}", key, DescribeReply(resp->status, resp->body));
  }
  return std::move(resp->body);
}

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
  for (std::size_t i = 0; i < valid.size(); i += kMaxKeysPerDelete) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Delete><Quiet>true</Quiet>";
    for (std::size_t j = i; j < std::min(valid.size(), i + kMaxKeysPerDelete); ++j) {
      xml += "<Object><Key>" + XmlEscape(valid[j]) + "</Key></Object>";
    }
    xml += "</Delete>";
    auto sha = Hash(EVP_sha256(), xml);
    auto md5 = Hash(EVP_md5(), xml);
    if (!sha || !md5) return Fail("failed in computing digest");
    Request req;
    req.method = "POST";
    // The empty value is written out: the signature's canonical query is "delete=".
    req.url = base_url_ + "?delete=";
    req.body = xml;
    req.headers = {
        "Content-Type: application/xml",
        "Content-MD5: " + Base64(md5->bytes, md5->len),
        "x-amz-content-sha256: " + Hex(sha->bytes, sha->len),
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
    for (auto pos = body.find("<Error>"); pos != std::string_view::npos;
         pos = body.find("<Error>", pos + 1)) {
      auto end = body.find("</Error>", pos);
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

Status S3::DeleteArchivedEmails(std::span<const std::string> keys) { return Delete(keys); }
Status S3::DeleteAttachments(std::span<const std::string> keys) { return Delete(keys); }
Result<std::string> S3::ReadArchivedEmail(const std::string& key) { return Get(key); }
Result<std::string> S3::ReadAttachment(const std::string& key) { return Get(key); }

Result<Duration> S3::SaveAttachment(const std::string& key, std::string_view blob) {
  return Put(key, blob, false);
}

Result<Duration> S3::SaveEmail(const std::string& key, std::string_view blob) {
  return Put(key, blob, true);
}

}  // namespace korvid::storage::s3
