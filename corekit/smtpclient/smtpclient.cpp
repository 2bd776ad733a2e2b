// SendmailWithComposer on libcurl's SMTP client: one easy handle per message, the message fed
// from memory, the envelope given as MAIL FROM and RCPT TO options. libcurl does the dot
// stuffing of DATA, STARTTLS (required when asked for) and AUTH PLAIN.
#include "corekit/smtpclient/smtpclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>

#include "corekit/emailutils/emailutils.h"
#include "corekit/strings.h"

namespace korvid::smtpclient {

namespace {

// curl_global_init sets up process-wide state, so it runs once; threads that arrive meanwhile wait
// until it is done.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Host names, IPv4 and IPv6 addresses only: the host becomes part of libcurl's URL.
bool IsHostText(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // An address may contain colons. Other text must pass the character test below, which has no
  // ':', '/' or '@', so a host cannot bring its own port, path or user into the URL.
  if (emailutils::IsAnyIP(host)) return true;
  if (host.front() == '.' || host.front() == '-') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
  });
}

bool IsLocalHost(std::string_view host) {
  if (strings::EqualFold(host, "localhost") || strings::EqualFold(host, "localhost.")) return true;
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

struct Upload {
  std::string_view data;
  std::size_t pos = 0;
};

// Hands libcurl the next slice and moves pos past it; 0 means the end of the data. With 40000
// bytes and a buffer of 16384 the slices are 16384, 16384 and 7232.
std::size_t OnRead(char* buffer, std::size_t size, std::size_t nitems, void* userdata) {
  auto* up = static_cast<Upload*>(userdata);
  const std::size_t n = std::min(size * nitems, up->data.size() - up->pos);
  std::memcpy(buffer, up->data.data() + up->pos, n);
  up->pos += n;
  return n;
}

// libcurl calls this repeatedly during the transfer; a non-zero result makes it stop with
// CURLE_ABORTED_BY_CALLBACK.
int OnProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const std::stop_token*>(userdata);
  return cancel->stop_requested() ? 1 : 0;
}

}  // namespace

Result<std::string> SenderAddress(std::string_view from_address, std::string_view username,
                                  std::string_view host) {
  std::string sender(from_address.empty() ? username : from_address);
  if (sender.empty()) return Fail("no sender address");
  if (sender.find('@') == std::string::npos) {
    sender += emailutils::IsAnyIP(host) ? "@[" + std::string(host) + "]" : "@" + std::string(host);
  }
  // Tested after the domain is added, so the host's text is checked along with the user name.
  if (!IsMailbox(sender)) {
    for (char& c : sender) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    return Fail("invalid sender address: {}", sender);
  }
  return sender;
}

// Refuses unusable options, builds the message, then sets up and runs one transfer. The connection
// is opened only in curl_easy_perform, so an earlier return has sent nothing.
Status SendmailWithComposer(const Composer& composer, const SendOptions& options) {
  if (!IsHostText(options.host)) return Fail("invalid smtp host");
  int port = 0;
  const auto& p = options.port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The whole text must be the number: "587" passes, "587x" stops short of the end, "-1" and
  // "65536" are out of range, and a number too large for int sets ec.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 1 || port > 65535) {
    return Fail("invalid smtp port");
  }
  // With only one of the two given, the mail is sent without logging in, and the refusal below
  // does not apply.
  const bool authenticate = !options.username.empty() && !options.password.empty();
  if (authenticate && !options.implicit_tls && !options.starttls && !IsLocalHost(options.host)) {
    return Fail(
        "refusing to send credentials to {} over an unencrypted connection; use SSL or STARTTLS",
        options.host);
  }
  auto sender = SenderAddress(composer.from_address, options.username, options.host);
  if (!sender) return Fail(sender.error());
  // The copy carries the completed sender, so the From field and MAIL FROM agree.
  Composer message = composer;
  message.from_address = *sender;
  auto bytes = message.Bytes();
  if (!bytes) return Fail(bytes.error().Wrap("failed in building email message from composer"));

  GlobalInit();
  std::unique_ptr<CURL, EasyCleanup> handle(curl_easy_init());
  if (!handle) return Fail("failed in sending email: no curl handle");
  CURL* h = handle.get();
  // Brackets keep an IPv6 address apart from the port: "::1" and "25" give "[::1]:25".
  const std::string where =
      (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host) +
      ":" + options.port;
  // The URL's path is the name this client greets the server with (EHLO).
  const std::string url =
      std::string(options.implicit_tls ? "smtps://" : "smtp://") + where + "/" + MessageIDDomain();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Zero or a negative value selects the default of 15 s, passed on as 15000 ms.
  const auto timeout = options.timeout.count() > 0
                           ? options.timeout
                           : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultTimeout);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // A server that stops answering mid-session is given up after a few minutes.
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, 120L);
  // Limits the whole transfer, connecting included, to 10 minutes, even while data is still
  // moving.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 600L);
  // CURLUSESSL_ALL makes libcurl fail when the server offers no STARTTLS, where a weaker level
  // would go on in clear. With implicit TLS there is nothing left to upgrade.
  if (options.starttls && !options.implicit_tls) {
    curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  }
  // VERIFYPEER checks the certificate chain, and VERIFYHOST at 2 checks that the certificate names
  // the host; verify_cert switches both together.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options.verify_cert ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options.verify_cert ? 2L : 0L);
  if (authenticate) {
    curl_easy_setopt(h, CURLOPT_USERNAME, options.username.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, options.password.c_str());
    // Without this libcurl would choose among the mechanisms the server offers.
    curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  const std::string mail_from = "<" + *sender + ">";
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_slist* rcpts = nullptr;
  for (const auto* list : {&message.to, &message.cc, &message.bcc}) {
    // Bytes has already put these addresses through IsMailbox, so none holds an angle bracket or a
    // line end that could break the command. An address in two lists is named twice.
    for (const auto& rcpt : *list) rcpts = curl_slist_append(rcpts, ("<" + rcpt + ">").c_str());
  }
  // libcurl keeps a pointer to the list, not a copy, so the list must live through
  // curl_easy_perform.
  std::unique_ptr<curl_slist, SlistFree> rcpt_list(rcpts);
  if (!rcpt_list) return Fail("no recipient");
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt_list.get());
  Upload upload{.data = *bytes};
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  // Knowing the size, libcurl can announce it in MAIL FROM to a server that supports SIZE, which
  // may then refuse too large a message early.
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(bytes->size()));
  std::stop_token cancel = options.cancel;
  // Progress calls are off by default; without this line OnProgress would not run and cancel would
  // have no effect.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancel);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  const CURLcode rc = curl_easy_perform(h);
  // A requested stop gets its own fixed text, so callers can tell it from a failed delivery.
  if (rc == CURLE_ABORTED_BY_CALLBACK && cancel.stop_requested()) return Fail("ABORTED");
  if (rc != CURLE_OK) {
    // The error buffer is more specific than the code's general text, but libcurl does not fill it
    // for every failure.
    const std::string detail = error[0] != '\0' ? std::string(strings::TrimRight(error))
                                                : std::string(curl_easy_strerror(rc));
    return Fail("failed in sending email through {}: {}", where, detail);
  }
  return Ok();
}

}  // namespace korvid::smtpclient
