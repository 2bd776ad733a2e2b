/*
 * Counts message events in the SQLite statistics file and defines the schema of that file,
 * including the tables of the archiving statistics. An increase passes through the store to a
 * group committer, whose callback turns the moment into five time keys and adds the values to one
 * row per key. Reads skip the committer and query the table on a connection of their own. The
 * functions that build keys and write counters are free functions working on a given connection,
 * so they can also run inside another caller's write. The schema has to be set up before a store
 * is built, which the creating functions at the end take care of.
 */
#include "internal/db/stats/stats.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>

#include "corekit/logger/logger.h"
#include "internal/db/db.h"
#include "internal/db/group_commit.h"

namespace korvid::db {

using backends::StatsBackend;
using backends::StatsTime;
using tables::StatsCounter;

namespace {

using sqlutils::Database;

// The tables in the shape that the update scripts below lead to, so a column change has to be made
// in both places. The unique indexes are more than an optimisation: ON CONFLICT (t) in
// AddStatsCounters needs the one on counters.t. The partial index on mailboxes covers keys between
// 1000 and 9999, which are the yearly rows, since month, day and hour keys have more digits. IF
// NOT EXISTS lets the script meet tables that are already there.
constexpr std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS archiving (
  t INTEGER NOT NULL DEFAULT 0,
  msgs INTEGER NOT NULL DEFAULT 0,
  msg_size INTEGER NOT NULL DEFAULT 0,
  msg_archived_size INTEGER NOT NULL DEFAULT 0,
  msg_saved_size INTEGER NOT NULL DEFAULT 0,
  attachments INTEGER NOT NULL DEFAULT 0,
  att_size INTEGER NOT NULL DEFAULT 0,
  att_archived_size INTEGER NOT NULL DEFAULT 0,
  att_saved_size INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_archiving_t ON archiving (t);

CREATE TABLE IF NOT EXISTS counters (
  t INTEGER NOT NULL DEFAULT 0,
  queued INTEGER NOT NULL DEFAULT 0,
  retries INTEGER NOT NULL DEFAULT 0,
  errors INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0,
  duplicated INTEGER NOT NULL DEFAULT 0,
  rejected INTEGER NOT NULL DEFAULT 0,
  attachments INTEGER NOT NULL DEFAULT 0,
  duplicated_atts INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  size_archived INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_counters_t ON counters (t);

CREATE TABLE IF NOT EXISTS domains (
  domain TEXT NOT NULL,
  t INTEGER NOT NULL DEFAULT 0,
  num_received INTEGER NOT NULL DEFAULT 0,
  num_sent INTEGER NOT NULL DEFAULT 0,
  received_size INTEGER NOT NULL DEFAULT 0,
  sent_size INTEGER NOT NULL DEFAULT 0,
  num_archived INTEGER NOT NULL DEFAULT 0,
  num_attachments INTEGER NOT NULL DEFAULT 0,
  num_duplicated_atts INTEGER NOT NULL DEFAULT 0,
  msg_size INTEGER NOT NULL DEFAULT 0,
  msg_archived_size INTEGER NOT NULL DEFAULT 0,
  msg_saved_size INTEGER NOT NULL DEFAULT 0,
  att_size INTEGER NOT NULL DEFAULT 0,
  att_archived_size INTEGER NOT NULL DEFAULT 0,
  att_saved_size INTEGER NOT NULL DEFAULT 0,
  first_archived INTEGER NOT NULL DEFAULT 0,
  last_archived INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_domains_domain_t ON domains (domain, t);
CREATE INDEX IF NOT EXISTS idx_domains_t ON domains (t);
CREATE INDEX IF NOT EXISTS idx_domains_first_archived ON domains (first_archived);
CREATE INDEX IF NOT EXISTS idx_domains_last_archived ON domains (last_archived);

CREATE TABLE IF NOT EXISTS mailboxes (
  email TEXT NOT NULL,
  domain TEXT NOT NULL,
  t INTEGER NOT NULL DEFAULT 0,
  num_received INTEGER NOT NULL DEFAULT 0,
  num_sent INTEGER NOT NULL DEFAULT 0,
  received_size INTEGER NOT NULL DEFAULT 0,
  sent_size INTEGER NOT NULL DEFAULT 0,
  num_archived INTEGER NOT NULL DEFAULT 0,
  num_attachments INTEGER NOT NULL DEFAULT 0,
  num_duplicated_atts INTEGER NOT NULL DEFAULT 0,
  msg_size INTEGER NOT NULL DEFAULT 0,
  msg_archived_size INTEGER NOT NULL DEFAULT 0,
  msg_saved_size INTEGER NOT NULL DEFAULT 0,
  att_size INTEGER NOT NULL DEFAULT 0,
  att_archived_size INTEGER NOT NULL DEFAULT 0,
  att_saved_size INTEGER NOT NULL DEFAULT 0,
  first_archived INTEGER NOT NULL DEFAULT 0,
  last_archived INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_mailboxes_email_t ON mailboxes (email, t);
CREATE INDEX IF NOT EXISTS idx_mailboxes_domain ON mailboxes (domain);
CREATE INDEX IF NOT EXISTS idx_mailboxes_domain_email_year ON mailboxes (domain, email)
  WHERE t > 1000 AND t < 9999;
CREATE INDEX IF NOT EXISTS idx_mailboxes_t ON mailboxes (t);
CREATE INDEX IF NOT EXISTS idx_mailboxes_first_archived ON mailboxes (first_archived);
CREATE INDEX IF NOT EXISTS idx_mailboxes_last_archived ON mailboxes (last_archived);
)sql";

// Version 2: `counters` loses its id column; `archiving` becomes one row keyed by t = 0; the
// per-domain and per-mailbox totals become rows of the current year with the new columns.
constexpr std::string_view kUpdate2 = R"sql(
CREATE TABLE counters_new (
  t INTEGER NOT NULL DEFAULT 0,
  queued INTEGER NOT NULL DEFAULT 0,
  retries INTEGER NOT NULL DEFAULT 0,
  errors INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0,
  duplicated INTEGER NOT NULL DEFAULT 0,
  rejected INTEGER NOT NULL DEFAULT 0,
  attachments INTEGER NOT NULL DEFAULT 0,
  duplicated_atts INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  size_archived INTEGER NOT NULL DEFAULT 0
) STRICT;
INSERT INTO counters_new (t, queued, retries, errors, archived, duplicated, rejected,
                          attachments, duplicated_atts, size, size_archived)
  SELECT t, queued, retries, errors, archived, duplicated, rejected,
         attachments, duplicated_atts, size, size_archived
  FROM counters;
DROP TABLE counters;
ALTER TABLE counters_new RENAME TO counters;
CREATE UNIQUE INDEX IF NOT EXISTS idx_counters_t ON counters (t);

CREATE TABLE archiving_new (
  t INTEGER NOT NULL DEFAULT 0,
  msgs INTEGER NOT NULL DEFAULT 0,
  msg_size INTEGER NOT NULL DEFAULT 0,
  msg_archived_size INTEGER NOT NULL DEFAULT 0,
  msg_saved_size INTEGER NOT NULL DEFAULT 0,
  attachments INTEGER NOT NULL DEFAULT 0,
  att_size INTEGER NOT NULL DEFAULT 0,
  att_archived_size INTEGER NOT NULL DEFAULT 0,
  att_saved_size INTEGER NOT NULL DEFAULT 0
) STRICT;
INSERT INTO archiving_new (t, msgs, msg_size, msg_archived_size, msg_saved_size,
                           attachments, att_size, att_archived_size, att_saved_size)
  SELECT 0, msgs, msg_size, msg_archived_size, msg_saved_size,
         attachments, att_size, att_archived_size, att_saved_size
  FROM archiving ORDER BY rowid LIMIT 1;
DROP TABLE archiving;
ALTER TABLE archiving_new RENAME TO archiving;
CREATE UNIQUE INDEX IF NOT EXISTS idx_archiving_t ON archiving (t);

CREATE TABLE domains_new (
  domain TEXT NOT NULL,
  t INTEGER NOT NULL DEFAULT 0,
  num_received INTEGER NOT NULL DEFAULT 0,
  num_sent INTEGER NOT NULL DEFAULT 0,
  received_size INTEGER NOT NULL DEFAULT 0,
  sent_size INTEGER NOT NULL DEFAULT 0,
  num_archived INTEGER NOT NULL DEFAULT 0,
  num_attachments INTEGER NOT NULL DEFAULT 0,
  num_duplicated_atts INTEGER NOT NULL DEFAULT 0,
  msg_size INTEGER NOT NULL DEFAULT 0,
  msg_archived_size INTEGER NOT NULL DEFAULT 0,
  msg_saved_size INTEGER NOT NULL DEFAULT 0,
  att_size INTEGER NOT NULL DEFAULT 0,
  att_archived_size INTEGER NOT NULL DEFAULT 0,
  att_saved_size INTEGER NOT NULL DEFAULT 0,
  first_archived INTEGER NOT NULL DEFAULT 0,
  last_archived INTEGER NOT NULL DEFAULT 0
) STRICT;
INSERT INTO domains_new (domain, t, num_received, num_sent, received_size, sent_size,
                         first_archived, last_archived)
  SELECT domain, CAST(strftime('%Y', 'now') AS INTEGER), received, sent, received_size,
         sent_size, first_archived, last_archived
  FROM domains;
DROP TABLE domains;
ALTER TABLE domains_new RENAME TO domains;
CREATE UNIQUE INDEX IF NOT EXISTS idx_domains_domain_t ON domains (domain, t);
CREATE INDEX IF NOT EXISTS idx_domains_t ON domains (t);
CREATE INDEX IF NOT EXISTS idx_domains_num_received ON domains (num_received);
CREATE INDEX IF NOT EXISTS idx_domains_num_sent ON domains (num_sent);
CREATE INDEX IF NOT EXISTS idx_domains_received_size ON domains (received_size);
CREATE INDEX IF NOT EXISTS idx_domains_sent_size ON domains (sent_size);
CREATE INDEX IF NOT EXISTS idx_domains_first_archived ON domains (first_archived);
CREATE INDEX IF NOT EXISTS idx_domains_last_archived ON domains (last_archived);

CREATE TABLE mailboxes_new (
  email TEXT NOT NULL,
  domain TEXT NOT NULL,
  t INTEGER NOT NULL DEFAULT 0,
  num_received INTEGER NOT NULL DEFAULT 0,
  num_sent INTEGER NOT NULL DEFAULT 0,
  received_size INTEGER NOT NULL DEFAULT 0,
  sent_size INTEGER NOT NULL DEFAULT 0,
  num_archived INTEGER NOT NULL DEFAULT 0,
  num_attachments INTEGER NOT NULL DEFAULT 0,
  num_duplicated_atts INTEGER NOT NULL DEFAULT 0,
  msg_size INTEGER NOT NULL DEFAULT 0,
  msg_archived_size INTEGER NOT NULL DEFAULT 0,
  msg_saved_size INTEGER NOT NULL DEFAULT 0,
  att_size INTEGER NOT NULL DEFAULT 0,
  att_archived_size INTEGER NOT NULL DEFAULT 0,
  att_saved_size INTEGER NOT NULL DEFAULT 0,
  first_archived INTEGER NOT NULL DEFAULT 0,
  last_archived INTEGER NOT NULL DEFAULT 0
) STRICT;
INSERT INTO mailboxes_new (email, domain, t, num_received, num_sent, received_size, sent_size,
                           first_archived, last_archived)
  SELECT email, domain, CAST(strftime('%Y', 'now') AS INTEGER), received, sent, received_size,
         sent_size, first_archived, last_archived
  FROM mailboxes;
DROP TABLE mailboxes;
ALTER TABLE mailboxes_new RENAME TO mailboxes;
CREATE UNIQUE INDEX IF NOT EXISTS idx_mailboxes_email_t ON mailboxes (email, t);
CREATE INDEX IF NOT EXISTS idx_mailboxes_domain ON mailboxes (domain);
CREATE INDEX IF NOT EXISTS idx_mailboxes_t ON mailboxes (t);
CREATE INDEX IF NOT EXISTS idx_mailboxes_num_received ON mailboxes (num_received);
CREATE INDEX IF NOT EXISTS idx_mailboxes_num_sent ON mailboxes (num_sent);
CREATE INDEX IF NOT EXISTS idx_mailboxes_received_size ON mailboxes (received_size);
CREATE INDEX IF NOT EXISTS idx_mailboxes_sent_size ON mailboxes (sent_size);
CREATE INDEX IF NOT EXISTS idx_mailboxes_first_archived ON mailboxes (first_archived);
CREATE INDEX IF NOT EXISTS idx_mailboxes_last_archived ON mailboxes (last_archived);
)sql";

// Version 3: the yearly rows of a domain's mailboxes are listed through their own index.
constexpr std::string_view kUpdate3 = R"sql(
CREATE INDEX IF NOT EXISTS idx_mailboxes_domain_email_year ON mailboxes (domain, email)
  WHERE t > 1000 AND t < 9999;
)sql";

// The order matters: script 2 rebuilds mailboxes by copying, dropping and renaming, and dropping a
// table takes its indexes along, so the index of script 3 has to come later. Script 2 can succeed
// only once, as it reads the columns received and sent, which the rebuilt tables no longer have.
// It books old totals under the year in which it runs, leaves the new size and attachment columns
// at 0, and keeps only the first row of archiving.
constexpr SqlScript kUpdates[] = {
    {"2.sql", kUpdate2},
    {"3.sql", kUpdate3},
};

// The target version is that of the last script in kUpdates; a new script needs both changed, and
// the base schema with them.
const StoreSchema kSchema{
    .name = "stats", .target_version = 3, .updates = kUpdates, .base = kBaseSchema};

// The columns of `counters` that IncreaseStatsCounters may name.
constexpr std::string_view kCounterColumns[] = {
    "queued",   "retries",     "errors",          "archived", "duplicated",
    "rejected", "attachments", "duplicated_atts", "size",     "size_archived",
};

// Returns a pointer into the constant array, valid for the whole run, or null for an unknown name.
// Callers put the array's text into the SQL and not the name they were given. The match is exact,
// and the key column t is not in the list, so it cannot be named as a counter.
const std::string_view* FindCounterColumn(std::string_view name) {
  for (const std::string_view& c : kCounterColumns) {
    if (c == name) return &c;
  }
  return nullptr;
}

// The counter store on a shared database: writes go through the committer, reads go straight to a
// connection.
class StatsStore final : public StatsBackend {
 public:
  // The parameter is moved into db_ first, so the committer must be looked up through db_ and not
  // through the emptied parameter. That relies on db_ being declared before committer_.
  explicit StatsStore(std::shared_ptr<Database> database)
      : db_(std::move(database)), committer_(GroupCommitterFor(db_)) {}

  void IncreaseStatsCounters(StatsTime t,
                             const std::map<std::string, std::int64_t>& values) override {
    // Counters of concurrent sessions and workers share one commit (one disk sync).
    auto s = committer_->Run([&](sqlutils::Conn& conn) {
      // The callback holds t and values by reference, so both must still be alive when it runs.
      AddStatsCounters(conn, t, values);
      // Reports success even if a statement failed, because AddStatsCounters logs its own errors.
      // One bad counter therefore does not make the callback fail.
      return Ok();
    });
    // Only errors of the committer's run itself arrive here. The method returns nothing, so the
    // log is the sole trace of lost counts.
    if (!s) logger::Error("Failed in updating stats counters: {}", s.error());
  }

  // Fetches the rows of the given keys. Keys without a row are missing from the result, and the
  // query sets no order, so callers should match rows by T and not by position.
  Result<std::vector<StatsCounter>> GetStatsCounters(std::span<const std::int64_t> keys) override {
    std::vector<StatsCounter> rows;
    // No keys means an empty answer without touching the database.
    if (keys.empty()) return rows;
    std::string params;
    // One placeholder per key: three keys give "?, ?, ?". Only their number shapes the SQL text;
    // the values are bound below.
    for (std::size_t i = 0; i < keys.size(); ++i) params += i ? ", ?" : "?";
    auto conn = db_->Acquire();
    auto stmt = conn.Prepare(fmt::format(
        "SELECT t, queued, archived, duplicated, rejected, attachments, duplicated_atts, "
        "retries, errors, size, size_archived FROM counters WHERE t IN ({}) LIMIT ?",
        params));
    // From here on s carries the first error. Each later step checks it, so a failed prepare never
    // leads to a use of stmt.
    Status s = stmt ? Ok() : Fail(stmt.error());
    for (std::size_t i = 0; s && i < keys.size(); ++i) {
      s = stmt->Bind(static_cast<int>(i + 1), keys[i]);
    }
    // LIMIT takes the last placeholder, after those of the keys. For keys {0, 2024, 2024} that is
    // number 4, bound to 3. As t is unique, the repeated key still gives one row, so at most two
    // come back.
    if (s) s = stmt->Bind(static_cast<int>(keys.size() + 1), std::int64_t(keys.size()));
    while (s) {
      auto row = stmt->Step();
      if (!row) s = Fail(row.error());
      // Leaves the loop on an error as well as at the end of the rows, before any column is read.
      if (!row || !*row) break;
      // The numbers passed to u are positions in the SELECT list, not in the table: retries and
      // errors come after duplicated_atts there, at 7 and 8. Changing the list means changing
      // these too.
      auto u = [&](int col) { return static_cast<std::uint64_t>(stmt->ColumnInt64(col)); };
      rows.push_back(StatsCounter{.T = stmt->ColumnInt64(0),
                                  .Queued = u(1),
                                  .Archived = u(2),
                                  .Duplicated = u(3),
                                  .Rejected = u(4),
                                  .Attachments = u(5),
                                  .DuplicatedAtts = u(6),
                                  .Retries = u(7),
                                  .Errors = u(8),
                                  .Size = u(9),
                                  .SizeArchived = u(10)});
    }
    // Rows read before the error are discarded, so a caller never gets a partial answer. The cause
    // goes to the log and the caller sees only the general message.
    if (!s) {
      logger::Warn("[SQL] Failed in querying stats counters: {}", s.error());
      return Fail(std::string(kInternalServerError));
    }
    return rows;
  }

 private:
  // Must stay above committer_, whose initialiser reads it.
  const std::shared_ptr<Database> db_;
  const std::shared_ptr<GroupCommitter> committer_;  // counter increases
};

}  // namespace

// Adds the values to the row of each time key of t, creating rows that do not exist yet. It opens
// no transaction of its own, so the caller decides what is committed together. Errors are logged
// and not returned.
void AddStatsCounters(sqlutils::Conn& conn, StatsTime t,
                      const std::map<std::string, std::int64_t>& values) {
  // The SQL text is built only from the constant column names above; values are bound.
  std::vector<std::int64_t> bound;
  // Three pieces of the statement grow in step with bound. For {archived: 1, size: 1000} they
  // become ", archived, size", then ", ?, ?", then "archived = archived + excluded.archived, size
  // = size + excluded.size". The map is sorted by name, so the same set of counters gives the same
  // text each time.
  std::string columns, params, updates;
  for (const auto& [name, value] : values) {
    const std::string_view* column = FindCounterColumn(name);
    if (!column) {
      logger::Error("Failed in updating stats counters: unknown counter {}", logger::Esc{name});
      // An unknown name is skipped before anything is appended, so columns, placeholders and
      // values stay aligned and the known counters are still written.
      continue;
    }
    // Starts with a comma even for the first column, because t always stands before it in the
    // statement.
    columns += fmt::format(", {}", *column);
    params += ", ?";
    updates += fmt::format("{}{} = {} + excluded.{}", updates.empty() ? "" : ", ", *column, *column,
                           *column);
    bound.push_back(value);
  }
  // Without a known counter the statement would end in an empty SET and be invalid SQL.
  if (bound.empty()) return;
  // In the update part, excluded stands for the row that the INSERT tried to add, so an existing
  // row becomes its old value plus the new one. A missing row starts with the bound values, and
  // the columns not named take their default of 0.
  const std::string sql =
      fmt::format("INSERT INTO counters (t{}) VALUES (?{}) ON CONFLICT (t) DO UPDATE SET {}",
                  columns, params, updates);
  // A failed statement undoes only itself, so the other keys are still written.
  for (std::int64_t key : MakeTimeKeys(t).List()) {
    // The text is the same for every key, so the cached statement can serve all of them; just the
    // bound key differs.
    auto stmt = conn.PrepareCached(sql);
    Status s = stmt ? stmt->Bind(1, key) : Fail(stmt.error());
    for (std::size_t i = 0; s && i < bound.size(); ++i) {
      // Placeholder 1 is the time key and SQLite counts from 1, so bound[0] goes to number 2.
      s = stmt->Bind(static_cast<int>(i + 2), bound[i]);
    }
    if (s) s = stmt->Exec();
    if (!s) logger::Error("Failed in updating stats counter for date `{}`: {}", key, s.error());
  }
}

// Turns a moment into the keys of the rows it counts in. Each finer key appends two decimal digits
// to the coarser one: 1715953500 with an offset of 7200 is 17 May 2024, 15:45, giving 2024,
// 202405, 20240517 and 2024051715. For four-digit years the number of digits tells the
// granularities apart, so they can share the column t. Key 0 is the all-time row.
TimeKeys MakeTimeKeys(StatsTime t) {
  using namespace std::chrono;
  // Has to come first: a zero time is replaced as a whole, offset included, so that it counts as
  // now in UTC.
  if (t.IsZero()) t = StatsTime::NowUTC();
  // The calendar fields of the moment as read on its own clock.
  const sys_seconds local{seconds{t.unix_seconds + t.utc_offset_seconds}};
  // floor rounds down even before 1970, where a plain cast would round towards zero: one second
  // before the epoch belongs to 31 December 1969, hour 23.
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  // The calendar types convert only explicitly. Widening to 64 bits here matters for the hour key,
  // since 2024051715 is close to the 32-bit limit and later years pass it.
  const std::int64_t y = static_cast<int>(ymd.year());
  const std::int64_t m = static_cast<unsigned>(ymd.month());
  const std::int64_t d = static_cast<unsigned>(ymd.day());
  // The time since the start of the day is at least 0 and below 24 hours, so cutting it to whole
  // hours gives 0 to 23; 15:45 gives 15.
  const std::int64_t h = duration_cast<hours>(local - day).count();
  return TimeKeys{.all = 0,
                  .year = y,
                  .month = y * 100 + m,
                  .day = (y * 100 + m) * 100 + d,
                  .hour = ((y * 100 + m) * 100 + d) * 100 + h};
}

Result<std::unique_ptr<StatsBackend>> NewStatsStore(std::shared_ptr<Database> database) {
  // Checked first because the next line dereferences the pointer.
  if (!database) return Fail("no database");
  // The tables must exist at their current version before the store can run a statement, so a
  // failure here means no store is created.
  if (auto s = SetUpSchema(kSchema, *database); !s) return Fail(s.error());
  return std::make_unique<StatsStore>(std::move(database));
}

// Opens the file and builds the store on it. The store is built in a callback because the database
// handle exists only once the helper has opened the file.
Result<std::unique_ptr<StatsBackend>> OpenStatsStore(const std::string& path) {
  return OpenStoreFile(
      path, "failed in initializing sqlite database",
      [](std::shared_ptr<Database> database) { return NewStatsStore(std::move(database)); });
}

}  // namespace korvid::db
