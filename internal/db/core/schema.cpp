// The schema of the core database and its update scripts.
#include "internal/db/core/core.h"

namespace korvid::db::core {

namespace {

// The full version 5 layout. SetUpSchema runs it at every start, after the update scripts, hence
// IF NOT EXISTS throughout. A new file gets its tables from here alone, so a column added by a
// script must be listed here too, as pop3_server is here and in 5.sql. An existing table is left
// as it is: a column added only here would never reach an older file. Indexes rely on the scripts
// having run first: idx_api_tokens_account needs the account column that 3.sql adds. Columns
// without a default, such as exports.requester, must be given by every insert.
constexpr std::string_view kBase = R"sql(
CREATE TABLE IF NOT EXISTS settings (
  k TEXT NOT NULL DEFAULT '',
  v TEXT NOT NULL DEFAULT ''
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_settings_k ON settings (k);

CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL DEFAULT '',
  password TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT '',
  display_name TEXT NOT NULL DEFAULT '',
  email TEXT NOT NULL DEFAULT '',
  language TEXT NOT NULL DEFAULT '',
  timezone TEXT NOT NULL DEFAULT '',
  time_format TEXT NOT NULL DEFAULT '',
  otp_enabled INT NOT NULL DEFAULT FALSE,
  otp_secret TEXT NOT NULL DEFAULT '',
  otp_url TEXT NOT NULL DEFAULT '',
  active INT NOT NULL DEFAULT TRUE,
  last_login INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_accounts_username ON accounts (username);
CREATE INDEX IF NOT EXISTS idx_accounts_active ON accounts (active);

CREATE TABLE IF NOT EXISTS roles (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL DEFAULT '',
  display_name TEXT NOT NULL DEFAULT ''
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_roles_name ON roles (name);

CREATE TABLE IF NOT EXISTS end_users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL DEFAULT '',
  language TEXT NOT NULL DEFAULT 'en_US',
  timezone TEXT NOT NULL DEFAULT 'UTC',
  time_format TEXT NOT NULL DEFAULT 'yyyy-mm-dd HH:MM:SS',
  otp_enabled INT NOT NULL DEFAULT 0,
  otp_secret TEXT NOT NULL DEFAULT '',
  otp_url TEXT NOT NULL DEFAULT '',
  last_login INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_end_users_username ON end_users (username);

CREATE TABLE IF NOT EXISTS smtp_whitelists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  address TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL DEFAULT 'ip'
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_smtp_whitelists_address ON smtp_whitelists (address);
CREATE INDEX IF NOT EXISTS idx_smtp_whitelists_address_type ON smtp_whitelists (address, type);
CREATE INDEX IF NOT EXISTS idx_smtp_whitelists_type ON smtp_whitelists (type);

CREATE TABLE IF NOT EXISTS auth_config (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  auth_method TEXT NOT NULL DEFAULT 'none',
  imap_server TEXT NOT NULL DEFAULT '',
  imap_port INTEGER NOT NULL DEFAULT 993,
  imap_use_tls INTEGER NOT NULL DEFAULT 0,
  imap_use_ssl INTEGER NOT NULL DEFAULT 1,
  imap_not_verify_cert INTEGER NOT NULL DEFAULT 0,
  imap_timeout INTEGER NOT NULL DEFAULT 10,
  pop3_server TEXT NOT NULL DEFAULT '',
  pop3_port INTEGER NOT NULL DEFAULT 995,
  pop3_use_tls INTEGER NOT NULL DEFAULT 0,
  pop3_use_ssl INTEGER NOT NULL DEFAULT 1,
  pop3_not_verify_cert INTEGER NOT NULL DEFAULT 0,
  pop3_timeout INTEGER NOT NULL DEFAULT 10,
  activesync_endpoint TEXT NOT NULL DEFAULT ''
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_auth_config_auth_method ON auth_config (auth_method);

CREATE TABLE IF NOT EXISTS domains (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_domains_domain ON domains (domain);
CREATE INDEX IF NOT EXISTS idx_domains_domain_active ON domains (domain, active);
CREATE INDEX IF NOT EXISTS idx_domains_active ON domains (active);

CREATE TABLE IF NOT EXISTS api_tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account TEXT NOT NULL DEFAULT 'admin',
  token TEXT NOT NULL DEFAULT '',
  comment TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE INDEX IF NOT EXISTS idx_api_tokens_account ON api_tokens (account);
CREATE UNIQUE INDEX IF NOT EXISTS idx_api_tokens_token ON api_tokens (token);

CREATE TABLE IF NOT EXISTS fts_mappings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  version INTEGER NOT NULL,
  language TEXT NOT NULL DEFAULT 'standard',
  analyzer TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 0,
  has_error INTEGER NOT NULL DEFAULT 0,
  error_text TEXT NOT NULL DEFAULT ''
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_fts_mappings_version_language_analyzer
  ON fts_mappings (version, language, analyzer);
CREATE INDEX IF NOT EXISTS idx_fts_mappings_active_has_error ON fts_mappings (active, has_error);
CREATE INDEX IF NOT EXISTS idx_fts_mappings_has_error ON fts_mappings (has_error);

CREATE TABLE IF NOT EXISTS mailboxes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL DEFAULT '',
  domain TEXT NOT NULL DEFAULT '',
  active INTEGER NOT NULL DEFAULT 1
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_mailboxes_email ON mailboxes (email);
CREATE INDEX IF NOT EXISTS idx_mailboxes_domain ON mailboxes (domain);
CREATE INDEX IF NOT EXISTS idx_mailboxes_active ON mailboxes (active);

CREATE TABLE IF NOT EXISTS exports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  requester TEXT NOT NULL,
  search_params TEXT NOT NULL,
  total INTEGER NOT NULL DEFAULT 0,
  num_exported INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  finished INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE INDEX IF NOT EXISTS idx_exports_requester ON exports (requester);
CREATE INDEX IF NOT EXISTS idx_exports_finished ON exports (finished);
CREATE INDEX IF NOT EXISTS idx_exports_failed ON exports (failed);
CREATE INDEX IF NOT EXISTS idx_exports_created_at ON exports (created_at);
CREATE INDEX IF NOT EXISTS idx_exports_expires_at ON exports (expires_at);
)sql";

// Script N turns version N-1 into version N; each runs in one transaction with its version
// bump, so none holds BEGIN or COMMIT.
constexpr SqlScript kUpdates[] = {
    {"2.sql", R"sql(
ALTER TABLE auth_config ADD COLUMN activesync_endpoint TEXT NOT NULL DEFAULT '';
)sql"},
    {"3.sql", R"sql(
ALTER TABLE api_tokens ADD COLUMN account TEXT NOT NULL DEFAULT 'admin';
CREATE INDEX IF NOT EXISTS idx_api_tokens_account ON api_tokens (account);
CREATE TABLE IF NOT EXISTS settings (
  k TEXT NOT NULL DEFAULT '',
  v TEXT NOT NULL DEFAULT ''
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_settings_k ON settings (k);
)sql"},
    {"4.sql", R"sql(
ALTER TABLE accounts ADD COLUMN otp_url TEXT NOT NULL DEFAULT '';
ALTER TABLE end_users ADD COLUMN otp_url TEXT NOT NULL DEFAULT '';
)sql"},
    // Certificates of the POP3 server are verified unless an administrator opts out.
    {"5.sql", R"sql(
ALTER TABLE auth_config ADD COLUMN pop3_server TEXT NOT NULL DEFAULT '';
ALTER TABLE auth_config ADD COLUMN pop3_port INTEGER NOT NULL DEFAULT 995;
ALTER TABLE auth_config ADD COLUMN pop3_use_tls INTEGER NOT NULL DEFAULT 0;
ALTER TABLE auth_config ADD COLUMN pop3_use_ssl INTEGER NOT NULL DEFAULT 1;
ALTER TABLE auth_config ADD COLUMN pop3_not_verify_cert INTEGER NOT NULL DEFAULT 0;
ALTER TABLE auth_config ADD COLUMN pop3_timeout INTEGER NOT NULL DEFAULT 10;
)sql"},
};

}  // namespace

const StoreSchema kCoreSchema{
    .name = "settings", .target_version = 5, .updates = kUpdates, .base = kBase};

}  // namespace korvid::db::core
