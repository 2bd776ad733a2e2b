/*
 * Checks how mail is composed and which sending options are refused, without needing a mail
 * server. Report() supplies a valid Composer, each composing test changes a few fields and calls
 * Bytes(), and the result is searched as text or split into header lines by the helpers.
 * SenderAddress is run over a table of inputs, and the Sendmail tests look at the error text,
 * because that text shows which check stopped the attempt.
 */
#include "corekit/smtpclient/smtpclient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

namespace korvid::smtpclient {
namespace {

// The header block of a message: everything before the first empty line.
std::string HeaderBlock(const std::string& message) {
  // The + 2 keeps the CRLF that ends the last header line, so every line in the block is
  // terminated. HeaderLines relies on this: its search for a CRLF then succeeds for the last line
  // too.
  return message.substr(0, message.find("\r\n\r\n") + 2);
}

// Header lines (unfolded) of a message, each "Name: value".
std::vector<std::string> HeaderLines(const std::string& message) {
  std::vector<std::string> lines;
  const std::string block = HeaderBlock(message);
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find("\r\n", pos);
    std::string line = block.substr(pos, end - pos);
    // A line that starts with a space or tab continues the field before it. "Subject: a", CRLF, "
    // b", CRLF becomes the single entry "Subject: a b". The check on lines keeps back() from being
    // called on an empty vector.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
      lines.back() += line;
    } else {
      lines.push_back(line);
    }
    pos = end + 2;
  }
  return lines;
}

// A composer that Bytes() accepts as it stands, so a refusal in a test comes from the field that
// test changed.
Composer Report() {
  Composer c;
  c.from_name = "Korvid Archive";
  c.from_address = "reports@example.com";
  c.to = {"admin@example.com", "ops@example.org"};
  c.subject = "Korvid Daily Archiving Report (2024-05-17)";
  c.html_body = "<html><body><p>SMTP queue is empty.</p></body></html>";
  return c;
}

TEST(Composer, BuildsAnHTMLMessageWithCRLFAndAGeneratedMessageID) {
  Composer c = Report();
  // A fixed time keeps the message independent of the clock.
  c.date = std::chrono::system_clock::from_time_t(1715904000);
  auto bytes = c.Bytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  const std::string& m = *bytes;
  // Every line ends with CRLF.
  for (std::size_t i = m.find('\n'); i != std::string::npos; i = m.find('\n', i + 1)) {
    // Guards the m[i - 1] below: a line feed at index 0 has no character before it.
    ASSERT_GT(i, 0u);
    ASSERT_EQ(m[i - 1], '\r') << "bare LF at " << i;
  }
  const std::string headers = HeaderBlock(m);
  EXPECT_NE(headers.find("From: Korvid Archive <reports@example.com>\r\n"), std::string::npos)
      << headers;
  EXPECT_NE(headers.find("To: admin@example.com, ops@example.org\r\n"), std::string::npos);
  EXPECT_NE(headers.find("Subject: Korvid Daily Archiving Report (2024-05-17)\r\n"),
            std::string::npos);
  EXPECT_NE(headers.find("Date: "), std::string::npos);
  EXPECT_NE(headers.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  std::smatch id;
  // Group 1 is the 32-character random-looking part, group 2 the domain after the @, which is
  // compared with MessageIDDomain() below.
  ASSERT_TRUE(std::regex_search(headers, id, std::regex("Message-Id: <([0-9A-Za-z]{32})@([^>]+)>")))
      << headers;
  EXPECT_EQ(id[2].str(), MessageIDDomain());
  // Without this check an empty domain would pass the character check that follows, since
  // find_first_not_of returns npos for an empty string.
  EXPECT_FALSE(MessageIDDomain().empty());
  EXPECT_EQ(MessageIDDomain().find_first_not_of(
                "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-"),
            std::string::npos);
  EXPECT_NE(m.find("SMTP queue is empty."), std::string::npos);
}

// Line breaks in a display name, a subject or a header value must not start a new field. The texts
// may survive inside their own field, so the test looks at how unfolded lines begin and not at
// whether the words occur.
TEST(Composer, TextsFromOutsideAddNoHeaderField) {
  Composer c = Report();
  c.from_name = "Evil\r\nBcc: victim@example.net";
  c.subject = "Report\r\nX-Injected: yes";
  c.headers = {{"X-Korvid-Report", "daily\nX-Other: 1"}};
  auto bytes = c.Bytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  for (const auto& line : HeaderLines(*bytes)) {
    EXPECT_FALSE(line.starts_with("Bcc:")) << line;
    EXPECT_FALSE(line.starts_with("X-Injected:")) << line;
    EXPECT_FALSE(line.starts_with("X-Other:")) << line;
  }
  // The value is kept, not dropped: its line feed comes out as one space, so "daily\nX-Other: 1"
  // stays on the line of X-Korvid-Report.
  EXPECT_NE(bytes->find("X-Korvid-Report: daily X-Other: 1"), std::string::npos) << *bytes;
}

// With both a text and an HTML body plus an attachment, the message needs two multipart levels:
// alternative for the two bodies, mixed to add the file.
TEST(Composer, EncodesNonASCIISubjectAndBuildsAlternativesWithAttachments) {
  Composer c = Report();
  c.subject = "Tägliche Übersicht";
  c.text_body = "plain version";
  c.attachments = {{.filename = "figures.csv", .content_type = "text/csv", .data = "a,b\n1,2\n"}};
  auto bytes = c.Bytes();
  ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
  // "=?" opens a MIME encoded word, the form a header needs for characters outside ASCII.
  EXPECT_NE(HeaderBlock(*bytes).find("Subject: =?"), std::string::npos) << *bytes;
  EXPECT_NE(bytes->find("multipart/mixed"), std::string::npos);
  EXPECT_NE(bytes->find("multipart/alternative"), std::string::npos);
  EXPECT_NE(bytes->find("text/plain"), std::string::npos);
  EXPECT_NE(bytes->find("figures.csv"), std::string::npos);
  EXPECT_NE(bytes->find("YSxiCjEsMgo="), std::string::npos);  // base64 of the attachment
}

// Each bad address is tried in three places: IsMailbox itself, a recipient and the sender. This
// shows that Bytes() applies the rule to both ends of the message.
TEST(Composer, RefusesAddressesThatAreNotOnePlainAddress) {
  const std::vector<std::string> bad = {
      "",
      "no-at-sign",
      "two words@example.com",
      "<admin@example.com>",
      "admin@example.com\r\nRCPT TO:<x@example.net>",
      "admin@example.com>",
      "a@b.com, c@d.com",
  };
  for (const auto& address : bad) {
    EXPECT_FALSE(IsMailbox(address)) << address;
    Composer c = Report();
    c.to = {address};
    EXPECT_FALSE(c.Bytes().has_value()) << address;
    // Starts again from a valid report, so that the bad recipient set above cannot be the cause of
    // the second refusal.
    c = Report();
    c.from_address = address;
    EXPECT_FALSE(c.Bytes().has_value()) << address;
  }
  EXPECT_TRUE(IsMailbox("admin@example.com"));
  // A bracketed IP literal is a valid domain part, and SenderAddress produces this form for
  // numeric hosts.
  EXPECT_TRUE(IsMailbox("reports@[192.0.2.7]"));
  Composer c = Report();
  // A space is not allowed in a field name, so the whole message is refused instead of the name
  // being repaired.
  c.headers = {{"Bad Name", "x"}};
  EXPECT_FALSE(c.Bytes().has_value());
}

// The rows show the order of choice: a given sender wins over the user name, and whichever is used
// gets "@" and the server only if it has no domain yet. So "noreply" is completed with the
// server's name, not with the domain of the user name. A numeric host is put in brackets.
TEST(SenderAddress, CompletesAUserNameWithTheServer) {
  struct Case {
    std::string from, user, host, want;  // want empty: an error
  };
  const std::vector<Case> cases = {
      {"", "reports", "smtp.example.com", "reports@smtp.example.com"},
      {"", "reports", "192.0.2.25", "reports@[192.0.2.25]"},
      {"", "reports@example.com", "smtp.example.com", "reports@example.com"},
      {"noreply", "reports@example.com", "smtp.example.com", "noreply@smtp.example.com"},
      {"", "", "smtp.example.com", ""},
      {"", "bad user", "smtp.example.com", ""},
      {"", "reports\r\nRSET", "smtp.example.com", ""},
  };
  for (const auto& c : cases) {
    auto got = SenderAddress(c.from, c.user, c.host);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.user;
    } else {
      // ASSERT and not EXPECT, because *got on the next line needs a value.
      ASSERT_TRUE(got.has_value()) << c.user << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// Credentials never go in clear to another host: refused before any connection is made.
TEST(Sendmail, RefusesCredentialsInClearToARemoteServer) {
  SendOptions o{.host = "192.0.2.1", .port = "25", .username = "reports", .password = "secret"};
  auto s = SendmailWithComposer(Report(), o);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("unencrypted"), std::string::npos) << s.error().message();
  // The password must not leak into an error text, which may end up in a log.
  EXPECT_EQ(s.error().message().find("secret"), std::string::npos);
  // To the local host they may: the attempt fails only because nobody listens there.
  o.host = "127.0.0.1";
  // The test counts on nothing listening on this local port. The error then names host and port,
  // which proves that the attempt got past the credentials check.
  o.port = "1";
  s = SendmailWithComposer(Report(), o);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message().find("unencrypted"), std::string::npos) << s.error().message();
  EXPECT_NE(s.error().message().find("failed in sending email through 127.0.0.1:1"),
            std::string::npos)
      << s.error().message();
}

// Host and port must not carry characters with a meaning in a URL, such as "/" or "@". The port
// must be a number from 1 to 65535, so 0 and 65536 probe both edges.
TEST(Sendmail, RefusesHostsAndPortsThatWouldChangeTheURL) {
  for (const auto& [host, port] :
       std::vector<std::pair<std::string, std::string>>{{"smtp.example.com/evil", "25"},
                                                        {"user@smtp.example.com", "25"},
                                                        {"smtp.example.com", "25/x"},
                                                        {"smtp.example.com", "0"},
                                                        {"smtp.example.com", "65536"},
                                                        {"", "25"}}) {
    auto s = SendmailWithComposer(Report(), {.host = host, .port = port});
    ASSERT_FALSE(s.has_value()) << host << " " << port;
    // The common prefix tells a refusal of the options from a failed connection.
    EXPECT_TRUE(s.error().message().starts_with("invalid smtp")) << s.error().message();
  }
}

}  // namespace
}  // namespace korvid::smtpclient
