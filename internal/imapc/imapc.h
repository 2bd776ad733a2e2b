// The IMAP client: end-user sign-in checks and restores in korvidd, whole-account reads in
// korvid-import.
//
// One Conn is one connection to the organisation's IMAP server, logged in with LOGIN:
//
//   imapc::Conn conn({.Host = "imap.example.org", .Port = 993, .UseSSL = true,
//                     .Timeout = 30s, .Username = user, .Password = password});
//   if (auto st = conn.ConnectWithoutClosing(); !st) ...  // INVALID_CREDENTIALS, ERROR_CONNECTION
//   conn.CMDAppend("INBOX", {}, date, message);
//   conn.Disconnect();
//
// Errors: "INVALID_CREDENTIALS" when the server refused the login (a tagged NO);
// "ERROR_CONNECTION" when the server cannot be reached, the connection or its TLS fails, or a
// call times out (the details go to the log, never to the caller as a wrong password); any other
// surprise (a BAD reply, a NO to a command after login, a malformed response) is a sentence that
// names the command. After ERROR_CONNECTION the connection is closed and only Disconnect is
// left to call.
//
// TLS: UseSSL runs TLS from the first byte, UseTLS upgrades with STARTTLS (UseTLS wins when both
// are set). The certificate is verified unless VerifyCert is false, against Host: a DNS name
// must be among the certificate's names (and is sent as SNI), an IP address among its IP
// addresses. Every read and write waits at most Timeout (30 seconds when zero).
//
// LOGIN sends user name and password as quoted strings, or as literals when they hold 8-bit
// bytes, '"' or '\' (non-synchronising when the server offers LITERAL+); a value with CR, LF
// or NUL is refused before anything is sent.
//
// Protocol log: with Debug, every line sent and received is appended to LogPath (created with
// mode 0600), except that LOGIN's arguments read "<redacted>" and literals of messages (FETCH
// bodies, APPEND data) are given by their size only.
//
// Mailbox names are UTF-8 at this interface and modified UTF-7 on the wire (mutf7.h).
//
// Thread-safety: a Conn is used by one thread at a time. korvid-import runs two fetches at
// once on one connection by pipelining: BeginUidFetch sends a command and returns a ticket,
// FinishUidFetch collects its answer; the server answers both in one stream, which the Conn
// sorts to the tickets by UID. Any other command may be run while tickets are outstanding,
// except Select and Examine, which would change what the UIDs mean.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "corekit/logger/logger.h"

namespace korvid::imapc {

inline constexpr std::string_view kInvalidCredentials = "INVALID_CREDENTIALS";
inline constexpr std::string_view kErrorConnection = "ERROR_CONNECTION";

struct Config {
  std::string Host{};
  std::uint16_t Port = 0;  // 0: 993 with UseSSL, otherwise 143
  bool UseTLS = false;     // STARTTLS
  bool UseSSL = false;     // TLS from the first byte
  bool VerifyCert = true;
  std::chrono::seconds Timeout{0};  // 0: 30 seconds
  std::string Username{}, Password{};
  std::string LoginUser{};  // the name given to LOGIN; empty: Username
  bool Debug = false;       // write the protocol log
  std::string LogPath{};    // the protocol log (imap.log in the log directory)
  // PEM roots trusted in addition to the system's store (a private certificate authority);
  // empty: the system's store alone.
  std::string CAFile{};
  // Where the connection's log lines go; null: logger::Default().
  std::shared_ptr<logger::Logger> Log{};
};

class Conn {
 public:
  explicit Conn(Config config);
  ~Conn();  // closes the connection without LOGOUT
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects (with TLS as configured) and logs in; the connection stays open. A failure closes
  // whatever was opened.
  Status ConnectWithoutClosing();

  // LOGOUT when logged in, otherwise only closes. Safe to call at any time, also twice.
  Status Disconnect();

  // Connects, logs in and disconnects: true when the login was accepted, INVALID_CREDENTIALS
  // when it was refused, ERROR_CONNECTION when the server could not be reached. A failure of
  // the LOGOUT after an accepted login is logged and still answers true.
  Result<bool> AuthAndQuit();

  // Appends `message` (lines ending in CR LF) to `mailbox` with the given flags ("\\Seen",
  // keywords) and internal date.
  Status CMDAppend(std::string_view mailbox, const std::vector<std::string>& flags,
                   std::chrono::system_clock::time_point internal_date, std::string_view message);

  struct Mailbox {
    std::string name{};  // UTF-8; a name the server did not encode correctly is kept as sent
    char delimiter = 0;  // 0 when the server has none (NIL)
    std::vector<std::string> attributes{};  // as sent: "\\HasNoChildren", "\\Noselect", ...
  };
  Result<std::vector<Mailbox>> List(std::string_view reference = "",
                                    std::string_view pattern = "*");

  struct Selected {
    std::uint32_t exists = 0;
    std::uint32_t uid_validity = 0;
    std::uint32_t uid_next = 0;  // 0 when the server did not say
  };
  Result<Selected> Examine(std::string_view mailbox);  // read-only
  Result<Selected> Select(std::string_view mailbox);

  // UID SEARCH with `criteria` as IMAP search keys ("ALL", "SINCE 1-Jan-2024"): printable
  // ASCII only. The UIDs in the server's order.
  Result<std::vector<std::uint32_t>> UidSearch(std::string_view criteria);

  struct Fetched {
    std::uint32_t uid = 0;
    std::uint64_t size = 0;  // RFC822.SIZE
    std::chrono::system_clock::time_point internal_date{};
    std::string body{};  // the whole message as the server holds it
  };
  // UID FETCH <uids> (UID RFC822.SIZE INTERNALDATE BODY.PEEK[]): never sets \Seen. Messages
  // that no longer exist are left out; the rest come in the order of `uids`.
  Result<std::uint64_t> BeginUidFetch(const std::vector<std::uint32_t>& uids);
  // Collects the answer of a ticket from BeginUidFetch; each ticket is finished once, in any
  // order.
  Result<std::vector<Fetched>> FinishUidFetch(std::uint64_t ticket);
  Result<std::vector<Fetched>> UidFetch(const std::vector<std::uint32_t>& uids);

  // The same with BODY.PEEK[HEADER]: `body` holds only the header block (with the empty line
  // that ends it), so that an importer learns a message's identity before it fetches the
  // message. Its tickets are finished with FinishUidFetch like any other.
  Result<std::uint64_t> BeginUidFetchHeaders(const std::vector<std::uint32_t>& uids);
  Result<std::vector<Fetched>> UidFetchHeaders(const std::vector<std::uint32_t>& uids);

 private:
  Result<std::uint64_t> BeginFetch(const std::vector<std::uint32_t>& uids, bool headers_only);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvid::imapc
