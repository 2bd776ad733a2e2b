// Row records of the core database (settings.db): accounts, roles, end-user profiles, API
// tokens, hosted mailboxes, export requests and full-text mapping rows. Plain values, copied
// between modules; safe to share as copies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvid::tables {

// An administrator or auditor who signs in with a password.
struct Account {
  std::int64_t ID = 0;  // never written on insert
  std::string Username;
  std::string Password;  // Argon2id PHC string, never the password itself
  std::string Role;      // "admin" or "auditor"
  std::string DisplayName;
  std::string Email;
  std::string Language;
  std::string Timezone;
  std::string TimeFormat;
  bool OtpEnabled = false;
  std::string OtpSecret;
  std::string OtpURL;
  bool Active = true;
  std::int64_t LastLogin = 0;  // Unix seconds
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;

  friend bool operator==(const Account&, const Account&) = default;
};

struct Role {
  std::int64_t ID = 0;
  std::string Name;
  std::string DisplayName;

  friend bool operator==(const Role&, const Role&) = default;
};

// The preferences of an end user, who signs in against the organisation's mail server.
struct EndUserProfile {
  std::string Username;
  std::string Language = "en_US";
  std::string Timezone = "UTC";
  std::string TimeFormat = "yyyy-mm-dd HH:MM:SS";
  bool OtpEnabled = false;
  std::string OtpSecret;
  std::string OtpURL;
  std::int64_t LastLogin = 0;

  friend bool operator==(const EndUserProfile&, const EndUserProfile&) = default;
};

struct APIToken {
  std::int64_t ID = 0;
  std::string Account;
  std::string Token;
  std::string Comment;
  std::int64_t CreateAt = 0;  // column created_at

  friend bool operator==(const APIToken&, const APIToken&) = default;
};

// A known address of a hosted domain.
struct Mailbox {
  std::int64_t ID = 0;  // never written on insert
  std::string Email;
  std::string Domain;
  bool Active = true;

  friend bool operator==(const Mailbox&, const Mailbox&) = default;
};

// One export request and its progress.
struct Export {
  std::int64_t ID = 0;  // never written on insert
  std::string Requester;
  std::string SearchParams;  // the search form as JSON
  std::uint64_t Total = 0;
  std::int64_t NumExported = 0;
  std::int64_t Size = 0;
  bool Finished = false;
  bool Failed = false;
  std::string Error;
  std::int64_t CreatedAt = 0;
  std::int64_t ExpiresAt = 0;

  friend bool operator==(const Export&, const Export&) = default;
};

// Which index mapping (language and analyzer, by version) is in force or still to be dropped.
struct FTSMapping {
  std::int64_t ID = 0;
  std::int64_t Version = 0;
  std::string Language = "standard";
  std::string Analyzer;
  bool Active = false;
  bool HasError = false;
  std::string ErrorText;

  friend bool operator==(const FTSMapping&, const FTSMapping&) = default;
};

}  // namespace korvid::tables
