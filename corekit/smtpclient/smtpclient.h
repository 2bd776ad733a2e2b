// Outgoing mail of the daemon (the daily report, test messages): a message composer and one send
// operation over libcurl's SMTP client.
//
//   smtpclient::Composer c;
//   c.from_name = "Korvid";
//   c.from_address = "reports@example.com";
//   c.to = {"admin@example.com"};
//   c.subject = "...";
//   c.html_body = "...";
//   auto s = smtpclient::SendmailWithComposer(c, {.host = "smtp.example.com", .port = "587",
//                                                 .starttls = true, .username = "...",
//                                                 .password = "..."});
//
// Every address that reaches a header or an SMTP command must be one plain address (IsMailbox:
// no CR, LF, space, control character or angle bracket, and valid as a whole); anything else is
// an error before a byte is sent. Header texts (names, subject, extra fields) lose their CR and
// LF, so no value can add a header field.
//
// Credentials are sent only over an encrypted connection (implicit TLS, or STARTTLS, which is
// then required) or to a server on the local host (a loopback address or "localhost"); asked to
// authenticate in clear to any other server, SendmailWithComposer fails before connecting. The
// password never appears in an error or a log line.
//
// Thread-safety: a Composer is a plain value; Bytes and SendmailWithComposer may be called from
// any number of threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corekit/error.h"

namespace korvid::smtpclient {

// The time-out of connecting when SendOptions::timeout is 0.
inline constexpr std::chrono::seconds kDefaultTimeout{15};

struct Attachment {
  std::string filename{};
  std::string content_type = "application/octet-stream";  // "type/subtype"
  std::string data{};
};

// What a message is made of. Bytes() builds its MIME text.
struct Composer {
  std::string from_name{};
  std::string from_address{};
  std::vector<std::string> to{};
  // Further recipients: cc is written as a header field, bcc only receives the message.
  std::vector<std::string> cc{};
  std::vector<std::string> bcc{};
  std::string subject{};
  std::string text_body{};
  std::string html_body{};
  // Empty: the time of building the message.
  std::optional<std::chrono::system_clock::time_point> date{};
  // Without angle brackets; empty: 32 random characters, "@" and MessageIDDomain().
  std::string message_id{};
  // Written after the standard fields, in order.
  std::vector<std::pair<std::string, std::string>> headers{};
  std::vector<Attachment> attachments{};

  // The message with CRLF line ends: From, To, Cc, Subject (RFC 2047 when not ASCII), Date,
  // Message-Id, MIME-Version, the extra fields, then the body: the text part, the HTML part or
  // both as alternatives, in a mixed part with the attachments when there are any.
  // "invalid sender address" / "invalid recipient address" / "invalid header name" errors.
  Result<std::string> Bytes() const;
};

// One plain address that may stand in a header field or an SMTP command as it is.
bool IsMailbox(std::string_view address);

// The domain of generated Message-IDs: the host's fully qualified name, else its host name, else
// "localhost" (whichever is first a usable domain text).
std::string MessageIDDomain();

struct SendOptions {
  std::string host{};  // a host name or an IP address (IPv6 without brackets)
  std::string port{};  // decimal
  std::chrono::milliseconds timeout{0};
  bool implicit_tls = false;  // TLS from the first byte (smtps)
  bool starttls = false;      // upgrade with STARTTLS, which the server must offer
  bool verify_cert = true;
  std::string username{};
  std::string password{};
  // Stops a send in progress ("ABORTED").
  std::stop_token cancel{};
};

// The envelope sender: the composer's address, else the user name; either without "@" gets "@"
// and the server's host ("@[address]" for an IP address). "no sender address" when both are
// empty, "invalid sender address" when the result is not IsMailbox.
Result<std::string> SenderAddress(std::string_view from_address, std::string_view username,
                                  std::string_view host);

// Sends the composed message: connects (waiting at most the time-out), TLS as asked, AUTH PLAIN
// when both user name and password are given, MAIL FROM the sender address, RCPT TO every
// recipient (to, cc, bcc), DATA, QUIT. The From field carries the sender address. Errors:
// "failed in building email message from composer: <cause>", the refusals above, or
// "failed in sending email through <host>:<port>: <cause>".
Status SendmailWithComposer(const Composer& composer, const SendOptions& options);

}  // namespace korvid::smtpclient
