// The POP3 sign-in check: whether the organisation's POP3 server accepts an end user's name and
// password (USER and PASS), for the web sign-in.
//
//   auto ok = pop3c::AuthAndQuit({.Host = "pop.example.org", .Port = 995, .UseSSL = true,
//                                 .Username = address, .Password = password});
//
// Answers true when the server accepted the password; the error INVALID_CREDENTIALS when it
// answered USER or PASS with -ERR; ERROR_CONNECTION when it could not be reached, the
// connection or its TLS failed, or it did not answer within Timeout (10 seconds when zero) at
// any step; any other surprise (no POP3 greeting, STLS refused, a reply past 8 KiB without a
// line end) is an error sentence. A name or password holding CR, LF or NUL is refused before
// anything is sent.
//
// TLS: UseSSL from the first byte, UseTLS by STLS (UseTLS wins when both are set), with the
// certificate verified against Host unless VerifyCert is false (see netconn.h). The password is
// never logged.
//
// Thread-safety: each call uses its own connection; any number may run at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "corekit/error.h"

namespace korvid::pop3c {

inline constexpr std::string_view kInvalidCredentials = "INVALID_CREDENTIALS";
inline constexpr std::string_view kErrorConnection = "ERROR_CONNECTION";

struct Config {
  std::string Host{};
  int Port = 0;  // 0: 995 with UseSSL, otherwise 110
  bool UseTLS = false, UseSSL = false, VerifyCert = true;
  std::chrono::seconds Timeout{0};  // 0: 10 seconds
  std::string Username{}, Password{};
  std::string LoginUser{};  // the name given to USER; empty: Username
  // PEM roots trusted in addition to the system's store; empty: the system's store alone.
  std::string CAFile{};
};

Result<bool> AuthAndQuit(const Config& config);

}  // namespace korvid::pop3c
