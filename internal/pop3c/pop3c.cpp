/*
 * Checks a user name and password by holding one POP3 dialogue: connect, TLS if configured,
 * greeting, USER, PASS, QUIT. The steps run strictly in this order over one connection, and the
 * first that fails ends the call with its error. Replies are judged by their "+OK" prefix alone.
 * Details of transport failures go to the log, while the caller mostly gets one of two fixed error
 * words, or a sentence for a server that behaves unexpectedly.
 */
#include "internal/pop3c/pop3c.h"

#include <fmt/format.h>

#include "corekit/logger/logger.h"
#include "corekit/netconn/netconn.h"
#include "corekit/strings.h"

namespace korvid::pop3c {
namespace {

using logger::Esc;

// RFC 1939 allows 512 bytes per reply; servers add longer texts, never this much.
constexpr std::size_t kMaxReply = 8 * 1024;
constexpr std::chrono::seconds kDefaultTimeout{10};

// The length 3 is given because a view made from the bare literal would end at its NUL and never
// look for that character.
bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Sorts a failed read: a reply over the limit gets a sentence of its own, and anything else, a
// timeout included, becomes the fixed connection error.
std::unexpected<Error> ConnectionError(const Error& e, std::string_view addr) {
  if (e.Is(netconn::kLineTooLong)) {
    return Fail("the POP3 server at {} sent a reply longer than {} bytes", addr, kMaxReply);
  }
  return Fail(std::string(kErrorConnection));
}

}  // namespace

Result<bool> AuthAndQuit(const Config& config) {
  const std::string& user = config.LoginUser.empty() ? config.Username : config.LoginUser;
  // Each command is one line, so a line break in a value would start a second command: "me\r\nDELE
  // 1" would send DELE as well. The check comes before the connection is opened.
  if (HasLineBreakOrNul(user) || HasLineBreakOrNul(config.Password)) {
    return Fail("POP3 user name or password holds CR, LF or NUL");
  }
  const bool starttls = config.UseTLS;
  // UseTLS wins when both flags are set. With Port 0 that also selects port 110, since 995 is only
  // for TLS from the first byte.
  const bool implicit_tls = config.UseSSL && !config.UseTLS;
  int port = config.Port == 0 ? (implicit_tls ? 995 : 110) : config.Port;
  if (port < 1 || port > 65535) return Fail("POP3 port {} is out of range", config.Port);
  const auto timeout =
      config.Timeout > std::chrono::seconds::zero() ? config.Timeout : kDefaultTimeout;
  const std::string addr = fmt::format("{}:{}", config.Host, port);
  if (user.empty()) {
    logger::Debug("[POP3] Connecting to {}.", addr);
  } else {
    logger::Debug("[POP3] Connecting to {} as user {}.", addr, Esc{user});
  }

  // The range check above keeps this cast from wrapping; 65646 would otherwise turn into port 110.
  auto dialed = netconn::Dial(config.Host, static_cast<std::uint16_t>(port), timeout);
  if (!dialed) {
    logger::Error("[POP3] Failed in connecting to server: {}, {}", addr, dialed.error().message());
    return Fail(std::string(kErrorConnection));
  }
  netconn::Conn& conn = **dialed;
  const netconn::TLSOptions tls{
      .server_name = config.Host, .verify = config.VerifyCert, .ca_file = config.CAFile};
  // Here the handshake has to come before the greeting is read, because the server sends nothing
  // in clear on such a port.
  if (implicit_tls) {
    if (auto st = conn.StartTLS(tls); !st) {
      logger::Error("[POP3] Failed in connecting to server: {}, {}", addr, st.error().message());
      return Fail(std::string(kErrorConnection));
    }
  }
  auto read = [&]() -> Result<std::string> {
    auto line = conn.ReadLine(kMaxReply);
    // The error is passed on unchanged, so that ConnectionError can still recognise a line that
    // was too long.
    if (!line) return std::unexpected(line.error());
    return std::string(strings::Trim(*line));
  };
  auto send = [&](std::string_view line) { return conn.Write(std::string(line) + "\r\n"); };

  auto greeting = read();
  if (!greeting) {
    logger::Error("[POP3] Failed in reading server welcome message: {}",
                  greeting.error().message());
    return ConnectionError(greeting.error(), addr);
  }
  if (!greeting->starts_with("+OK")) {
    logger::Error("[POP3] Not a POP3 server or invalid response: {}", Esc{*greeting});
    return Fail("the server at {} is not a POP3 server or refused the connection: {}", addr,
                logger::EscapeControl(*greeting));
  }
  logger::Debug("[POP3] Server welcome message: {}", Esc{*greeting});

  // The upgrade comes before USER and PASS so that both travel encrypted. A refusal or a failed
  // handshake ends the call; it does not go on in plain text.
  if (starttls) {
    if (auto st = send("STLS"); !st) {
      logger::Error("[POP3] Failed in sending STARTTLS command: {}", st.error().message());
      return Fail(std::string(kErrorConnection));
    }
    auto reply = read();
    if (!reply) {
      logger::Error("[POP3] Failed in reading server response after STLS: {}",
                    reply.error().message());
      return ConnectionError(reply.error(), addr);
    }
    logger::Debug("[POP3] Server response after STLS: {}", Esc{*reply});
    if (!reply->starts_with("+OK")) {
      logger::Error("[POP3] Server does not accept STARTTLS: {}", Esc{*reply});
      return Fail("the POP3 server at {} does not accept STLS: {}", addr,
                  logger::EscapeControl(*reply));
    }
    if (auto st = conn.StartTLS(tls); !st) {
      logger::Error("[POP3] TLS handshake failed: {}", st.error().message());
      return Fail(std::string(kErrorConnection));
    }
  }

  if (auto st = send("USER " + user); !st) {
    logger::Error("[POP3] Failed in sending username: {}", st.error().message());
    return Fail(std::string(kErrorConnection));
  }
  auto reply = read();
  if (!reply) {
    logger::Error("[POP3] Failed in reading server response: {}", reply.error().message());
    return ConnectionError(reply.error(), addr);
  }
  logger::Debug("[POP3] Server response 3: {}", Esc{*reply});
  // Any reply but "+OK" counts as wrong credentials, here and after PASS, so the caller cannot
  // tell an unknown name from a wrong password.
  if (!reply->starts_with("+OK")) return Fail(std::string(kInvalidCredentials));

  if (auto st = send("PASS " + config.Password); !st) {
    // Only the transport's message is logged, not the line that was being sent, which holds the
    // password.
    logger::Error("[POP3] Failed in sending password: {}", st.error().message());
    return Fail(std::string(kErrorConnection));
  }
  reply = read();
  if (!reply) {
    logger::Error("[POP3] Failed in reading server response: {}", reply.error().message());
    return ConnectionError(reply.error(), addr);
  }
  logger::Debug("[POP3] Server response 4: {}", Esc{*reply});
  if (!reply->starts_with("+OK")) return Fail(std::string(kInvalidCredentials));

  logger::Info("[POP3] Authentication succeeds: {}.", Esc{user});
  // Ends the dialogue cleanly; the answer no longer matters.
  if (send("QUIT")) (void)read();
  return true;
}

}  // namespace korvid::pop3c
