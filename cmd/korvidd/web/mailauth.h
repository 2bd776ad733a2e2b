// The check of an end user's password at the organisation's mail server, by the method the
// administrator configured: a login over IMAP or POP3 (then closed), or an ActiveSync OPTIONS
// request with basic authentication. One connection per check, bounded by the configured
// time-out.
//
// Thread-safety: the returned function may be called from any number of threads at once.
#pragma once

#include <string>

#include "cmd/korvidd/web/app/context.h"

namespace korvid::web {

struct MailAuthOptions {
  bool debug = false;    // write the IMAP exchange (passwords redacted) to imap_log
  std::string imap_log;  // log/imap.log
};

// For app::Deps::end_user_auth.
decltype(app::Deps::end_user_auth) MakeMailAuth(MailAuthOptions options);

}  // namespace korvid::web
