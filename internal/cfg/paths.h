// Where the daemon keeps its state.
//
// Every path derives from one base directory: /opt/korvid, or the value of the environment
// variable KORVID_BASE_DIR when it is set and not empty (tests, side-by-side installs). Nothing
// else moves it. The paths are computed once, on first use, and never change while the process
// runs; the returned reference may be read from any thread.
#pragma once

#include <string>

namespace korvid::cfg {

struct PathSet {
  std::string base;
  std::string settings_file;    // settings.json
  std::string fts_dir;          // fts/email
  std::string archive_dir;      // archive
  std::string cert_file;        // cert.pem
  std::string key_file;         // key.pem
  std::string secret_key_file;  // secret.key
  std::string initial_admin_password_file;
  std::string log_dir;
  std::string log_file;         // log/korvidd.log
  std::string http_log_file;    // log/http.log
  std::string imap_log_file;    // log/imap.log
  std::string db_dir;
  std::string settings_db;      // db/settings.db (the core database)
  std::string smtp_queue_db;
  std::string restore_db;
  std::string stats_db;
  std::string events_db;
  std::string web_db;
  std::string fts_doc_queue_db;
  std::string messages_db;
  std::string attachments_db;
  std::string autocert_dir;
  std::string export_dir;
  std::string brand_dir;
  std::string spool_dir;  // spool: SMTP messages being received, as unnamed files
};

inline constexpr const char* kDefaultBaseDir = "/opt/korvid";
inline constexpr const char* kBaseDirEnv = "KORVID_BASE_DIR";

const PathSet& Paths();

// Paths under an explicit base directory (tools and tests that open another tree).
PathSet PathsUnder(const std::string& base);

}  // namespace korvid::cfg
