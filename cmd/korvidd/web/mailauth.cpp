/*
 * Builds the function that checks an end user's mail password, choosing IMAP, POP3 or ActiveSync
 * by the AuthMethod of the configuration passed to each call. Each branch fills a client
 * configuration of its own and returns that client's result unchanged.
 */
#include "cmd/korvidd/web/mailauth.h"

#include <chrono>

#include "internal/activesync/activesync.h"
#include "internal/imapc/imapc.h"
#include "internal/pop3c/pop3c.h"

namespace korvid::web {

decltype(app::Deps::end_user_auth) MakeMailAuth(MailAuthOptions options) {
  // The options are captured by value because the returned function outlives this call's
  // parameter.
  return [options](const UserAuthConfig& c, std::string_view email,
                   std::string_view password) -> Result<bool> {
    if (c.AuthMethod == "imap") {
      imapc::Config config;
      config.Host = c.IMAPServer;
      config.Port = static_cast<std::uint16_t>(c.IMAPPort);
      config.UseTLS = c.IMAPUseTLS;
      config.UseSSL = c.IMAPUseSSL;
      // The setting is stored in the negative: IMAPNotVerifyCert = false means VerifyCert = true.
      config.VerifyCert = !c.IMAPNotVerifyCert;
      config.Timeout = std::chrono::seconds(c.IMAPTimeout);
      config.Username = std::string(email);
      config.Password = std::string(password);
      config.Debug = options.debug;
      config.LogPath = options.imap_log;
      imapc::Conn conn(std::move(config));
      return conn.AuthAndQuit();
    }
    if (c.AuthMethod == "pop3") {
      pop3c::Config config;
      config.Host = c.POP3Server;
      config.Port = static_cast<int>(c.POP3Port);
      config.UseTLS = c.POP3UseTLS;
      config.UseSSL = c.POP3UseSSL;
      config.VerifyCert = !c.POP3NotVerifyCert;
      config.Timeout = std::chrono::seconds(c.POP3Timeout);
      config.Username = std::string(email);
      config.Password = std::string(password);
      return pop3c::AuthAndQuit(config);
    }
    if (c.AuthMethod == "activesync") {
      activesync::Config config;
      config.Endpoint = c.ActiveSyncEndpoint;
      config.Username = std::string(email);
      config.Password = std::string(password);
      return activesync::AuthAndQuit(config);
    }
    // An unmatched method, an empty one included, is an error and not `false`, so callers can tell
    // it from a refused login.
    return Fail("INVALID_AUTH_METHOD");
  };
}

}  // namespace korvid::web
