// A private Dovecot for tests of the mail-server clients, the end-user sign-in and
// korvid-import: IMAP (STARTTLS offered) and IMAPS, POP3 (STLS offered) and POP3S on 127.0.0.1 and
// high ports, with throw-away configuration, certificates and mail under a temporary directory.
//
//   static std::unique_ptr<testing::Dovecot> dovecot;   // one per test binary
//   void SetUpTestSuite() {
//     if (!testing::Dovecot::Installed()) return;        // each test then KORVID_REQUIREs it
//     auto d = testing::Dovecot::Start();
//     ASSERT_TRUE(d) << d.error().message();
//     dovecot = std::move(*d);
//     ASSERT_TRUE(dovecot->AddUser("alice@example.org", "secret"));
//   }
//   ... imapc::Config{.Host = dovecot->host(), .Port = dovecot->imaps_port(), .UseSSL = true,
//                     .CAFile = dovecot->ca_file(), ...}
//
// Users live in a passwd-file (SHA512-CRYPT hashes from `doveadm pw`), their mail in a maildir
// below the temporary directory (Maildir++ folders, "." as separator). Master users log in as
// "<user>*<master>" with the master's password. The server's certificate names "localhost" and
// 127.0.0.1 and is signed by a certificate authority made for this instance (ca_file()); failed
// logins are answered within a second, without Dovecot's growing delay per address. As root,
// Dovecot runs its login and mail processes as "nobody"; otherwise as the calling user.
//
// The instance is stopped by its PID when the object is destroyed (or by Stop), and dies with
// the test process if that ends first. Thread-safety: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corekit/error.h"
#include "tests/support/process.h"

namespace korvid::testing {

class Dovecot {
 public:
  // Whether dovecot and doveadm are installed (scripts/deps/mailclients.apt).
  static bool Installed();
  static Result<std::unique_ptr<Dovecot>> Start();

  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // Stops the server and waits for it; the directory stays until destruction.
  void Stop();

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t imap_port() const { return imap_port_; }
  std::uint16_t imaps_port() const { return imaps_port_; }
  std::uint16_t pop3_port() const { return pop3_port_; }
  std::uint16_t pop3s_port() const { return pop3s_port_; }
  // PEM of the authority that signed the server's certificate.
  const std::string& ca_file() const { return ca_file_; }
  // The temporary directory holding everything of this instance.
  const std::string& dir() const { return dir_; }

  // A user who logs in with `password`; its mailbox is created on first login.
  Status AddUser(const std::string& name, const std::string& password);
  Status AddMasterUser(const std::string& name, const std::string& password);
  // A mailbox (folder) of `user`, named in UTF-8, made by doveadm.
  Status CreateMailbox(const std::string& user, const std::string& mailbox);
  // The maildir of `user` (INBOX; folders are ".<name>" directories inside).
  std::string maildir(const std::string& user) const;
  // Dovecot's own log, for failure messages.
  std::string LogText() const;

 private:
  Dovecot() = default;
  Status Launch();
  Result<std::string> Hash(const std::string& password);
  Status AppendLine(const std::string& file, const std::string& line);

  std::string dir_, conf_, ca_file_, users_file_, masters_file_;
  std::uint16_t imap_port_ = 0, imaps_port_ = 0, pop3_port_ = 0, pop3s_port_ = 0;
  unsigned mail_uid_ = 0, mail_gid_ = 0;
  Child server_;
};

}  // namespace korvid::testing
