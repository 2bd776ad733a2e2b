/*
 * Builds the daemon's file layout by joining text beneath one base directory, without touching the
 * disk. Paths takes the base from the environment variable named by kBaseDirEnv, or else the
 * default, and hands it to PathsUnder. The first call fixes the result, so later changes to the
 * environment have no effect.
 */
#include "internal/cfg/paths.h"

#include <cstdlib>

namespace korvid::cfg {

PathSet PathsUnder(const std::string& base) {
  auto at = [&](const char* rel) { return base + "/" + rel; };
  PathSet p;
  p.base = base;
  p.settings_file = at("settings.json");
  p.fts_dir = at("fts/email");
  p.archive_dir = at("archive");
  p.cert_file = at("cert.pem");
  p.key_file = at("key.pem");
  p.secret_key_file = at("secret.key");
  p.initial_admin_password_file = at("initial_admin_password");
  p.log_dir = at("log");
  p.log_file = at("log/korvidd.log");
  p.http_log_file = at("log/http.log");
  p.imap_log_file = at("log/imap.log");
  p.db_dir = at("db");
  p.settings_db = at("db/settings.db");
  p.smtp_queue_db = at("db/smtp_queue.db");
  p.restore_db = at("db/restore.db");
  p.stats_db = at("db/stats.db");
  p.events_db = at("db/events.db");
  p.web_db = at("db/web.db");
  p.fts_doc_queue_db = at("db/fts_doc_queue.db");
  p.messages_db = at("db/messages.db");
  p.attachments_db = at("db/attachments.db");
  p.autocert_dir = at("autocert");
  p.export_dir = at("export");
  p.brand_dir = at("brand");
  p.spool_dir = at("spool");
  return p;
}

const PathSet& Paths() {
  static const PathSet paths = [] {
    const char* env = std::getenv(kBaseDirEnv);
    // An empty variable counts as unset. Trailing slashes are then dropped, so "/srv/k//" becomes
    // "/srv/k", while a lone "/" stays.
    std::string base = (env != nullptr && *env != '\0') ? env : kDefaultBaseDir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    return PathsUnder(base);
  }();
  return paths;
}

}  // namespace korvid::cfg
