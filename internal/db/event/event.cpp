/*
 * Records account events and SMTP outcomes in two SQLite tables and serves them back as filtered
 * pages, newest first. NewEventStore brings the schema up to date before it builds the store, so
 * the statements may rely on the current columns. Inserts go through a group committer, while
 * reads and the cleanup acquire a connection themselves. The logging and cleanup methods report
 * errors to the log alone; the page queries return them to the caller. One injected clock stamps
 * rows that arrive without a time and sets the cutoff for deletion.
 */
#include "internal/db/event/event.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "corekit/logger/logger.h"
#include "corekit/timeutils/timeutils.h"
#include "internal/db/db.h"
#include "internal/db/group_commit.h"

namespace korvid::db {

using backends::EventBackend;
using backends::EventPage;
using tables::Event;
using tables::SMTPEvent;
using tables::SMTPRejectCounter;

namespace {

using sqlutils::Database;
using sqlutils::Statement;

// Holds the layout that the updates below lead to, so a column change belongs both here and in a
// new update. IF NOT EXISTS leaves a table that is already there untouched, even when its columns
// differ. The indexes cover the columns that the page queries filter and sort by and that the
// cleanup compares.
constexpr std::string_view kBaseSchema = R"sql(
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event TEXT NOT NULL,
  account TEXT NOT NULL,
  content TEXT NOT NULL,
  search_params TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE INDEX IF NOT EXISTS idx_events_event ON events (event);
CREATE INDEX IF NOT EXISTS idx_events_account ON events (account);
CREATE INDEX IF NOT EXISTS idx_events_ip ON events (ip);
CREATE INDEX IF NOT EXISTS idx_events_created_at ON events (created_at);

CREATE TABLE IF NOT EXISTS smtp (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ip TEXT NOT NULL DEFAULT '',
  reply TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  msg TEXT NOT NULL DEFAULT '',
  huid TEXT NOT NULL DEFAULT '',
  message_id TEXT NOT NULL DEFAULT '',
  epoch INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE INDEX IF NOT EXISTS idx_smtp_ip ON smtp (ip);
CREATE INDEX IF NOT EXISTS idx_smtp_reply ON smtp (reply);
CREATE INDEX IF NOT EXISTS idx_smtp_reason ON smtp (reason);
CREATE INDEX IF NOT EXISTS idx_smtp_huid ON smtp (huid);
CREATE INDEX IF NOT EXISTS idx_smtp_message_id ON smtp (message_id);
CREATE INDEX IF NOT EXISTS idx_smtp_epoch ON smtp (epoch);
)sql";

// Version 2 brought the SMTP events table, at first with a subject column.
constexpr std::string_view kUpdate2 = R"sql(
CREATE TABLE IF NOT EXISTS smtp (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ip TEXT NOT NULL DEFAULT '',
  reply TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  msg TEXT NOT NULL DEFAULT '',
  huid TEXT NOT NULL DEFAULT '',
  message_id TEXT NOT NULL DEFAULT '',
  epoch INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE INDEX IF NOT EXISTS idx_smtp_ip ON smtp (ip);
CREATE INDEX IF NOT EXISTS idx_smtp_reply ON smtp (reply);
CREATE INDEX IF NOT EXISTS idx_smtp_reason ON smtp (reason);
CREATE INDEX IF NOT EXISTS idx_smtp_huid ON smtp (huid);
CREATE INDEX IF NOT EXISTS idx_smtp_message_id ON smtp (message_id);
CREATE INDEX IF NOT EXISTS idx_smtp_epoch ON smtp (epoch);
ALTER TABLE smtp ADD COLUMN subject TEXT NOT NULL DEFAULT '';
)sql";

// Version 3 keeps the whole search form as JSON in place of two separate columns.
constexpr std::string_view kUpdate3 = R"sql(
ALTER TABLE events ADD COLUMN search_params TEXT NOT NULL DEFAULT '';
ALTER TABLE events DROP COLUMN search_keyword;
ALTER TABLE events DROP COLUMN search_filter;
)sql";

// Removes the column that version 2 added, so an upgraded smtp table ends with the same columns as
// the base schema.
constexpr std::string_view kUpdate4 = R"sql(
ALTER TABLE smtp DROP COLUMN subject;
)sql";

// Each script takes a file from the version before its number to that number. The last number
// matches target_version below, so a new script means raising both.
constexpr SqlScript kUpdates[] = {
    {"2.sql", kUpdate2},
    {"3.sql", kUpdate3},
    {"4.sql", kUpdate4},
};

const StoreSchema kEventSchema{
    .name = "events",
    .target_version = 4,
    .updates = kUpdates,
    .base = kBaseSchema,
    .ignore_version_insert_error = true,
};

// The same wall-clock moment 24 months before `now` (UTC). A day that does not exist in the
// target month (29 February) rolls over into the next month.
std::int64_t TwoYearsBefore(std::int64_t now) {
  using namespace std::chrono;
  // Splitting the moment into a day and a time of day lets the calendar step change the date
  // alone. floor rounds towards the past, so time_of_day stays within 0 to 86399 seconds even for
  // moments before 1970.
  const sys_seconds t{seconds{now}};
  const sys_days day = floor<days>(t);
  const seconds time_of_day = t - day;
  const year_month_day ymd{day};
  // Taking off years leaves month and day as they are, so 2028-02-29 becomes 2026-02-29, which is
  // no real date. The conversion to sys_days then counts 28 days on from 1 February and lands on
  // 2026-03-01.
  const year_month_day earlier{ymd.year() - years{2}, ymd.month(), ymd.day()};
  return (sys_days{earlier} + time_of_day).time_since_epoch().count();
}

// Reads by position, so the indexes must follow the column list that GetEvents gives to its
// FilteredQueries. A change of order in one place alone would put values into the wrong fields.
Event ReadEvent(const Statement& stmt) {
  Event e;
  e.ID = static_cast<std::uint64_t>(stmt.ColumnInt64(0));
  e.Event = stmt.ColumnText(1);
  e.Account = stmt.ColumnText(2);
  e.Content = stmt.ColumnText(3);
  e.SearchParams = stmt.ColumnText(4);
  e.IP = stmt.ColumnText(5);
  e.CreatedAt = stmt.ColumnInt64(6);
  return e;
}

// The same agreement on positions holds with the column list in GetLatestSMTPEvents, from id at 0
// to epoch at 7.
SMTPEvent ReadSMTPEvent(const Statement& stmt) {
  SMTPEvent e;
  e.ID = static_cast<std::uint64_t>(stmt.ColumnInt64(0));
  e.IP = stmt.ColumnText(1);
  e.Reply = stmt.ColumnText(2);
  e.Reason = stmt.ColumnText(3);
  e.Msg = stmt.ColumnText(4);
  e.HUID = stmt.ColumnText(5);
  e.MessageID = stmt.ColumnText(6);
  e.Epoch = stmt.ColumnInt64(7);
  return e;
}

// The count and page statements of a table listed newest first with up to two optional
// equality filters: four constant SQL texts, one per combination of filters in use.
class FilteredQueries {
 public:
  struct Texts {
    std::string count;
    std::string page;
  };

  // The table and column names are pasted into the SQL text, so they have to be fixed identifiers
  // from the code. Filter values travel as bound parameters instead.
  FilteredQueries(std::string_view table, std::string_view first, std::string_view second,
                  std::string_view columns, std::string_view order_by) {
    // Bit 0 of the mask stands for the first filter and bit 1 for the second, the same encoding
    // that For uses. With the filters account and event, mask 3 gives " WHERE account = :a AND
    // event = :b".
    for (int mask = 0; mask < 4; ++mask) {
      std::string where;
      if (mask & 1) where += fmt::format(" AND {} = :a", first);
      if (mask & 2) where += fmt::format(" AND {} = :b", second);
      // The first four characters are the leading " AND"; the space after it stays, so " AND
      // account = :a" becomes " WHERE account = :a".
      if (!where.empty()) where = " WHERE" + where.substr(4);
      texts_[mask].count = fmt::format("SELECT COUNT(*) FROM {}{}", table, where);
      texts_[mask].page =
          fmt::format("SELECT {} FROM {}{} ORDER BY {} DESC LIMIT :limit OFFSET :offset", columns,
                      table, where, order_by);
    }
  }

  // The reference points into this object and is valid as long as the object lives; the callers
  // keep theirs in function-local statics.
  const Texts& For(bool first, bool second) const {
    return texts_[(first ? 1 : 0) | (second ? 2 : 0)];
  }

 private:
  std::array<Texts, 4> texts_;
};

// Binds just the parameters that the chosen text contains, so the two flags must be the ones that
// were given to For. It serves the count and the page text alike because both use :a and :b;
// :limit and :offset exist only in the page text and are bound by the caller.
Status BindFilters(Statement& stmt, bool use_first, std::string_view first, bool use_second,
                   std::string_view second) {
  if (use_first) {
    if (auto s = stmt.Bind(":a", first); !s) return s;
  }
  if (use_second) {
    if (auto s = stmt.Bind(":b", second); !s) return s;
  }
  return Ok();
}

class EventStore final : public EventBackend {
 public:
  EventStore(std::shared_ptr<Database> database, NowFunc now)
      : db_(std::move(database)), committer_(GroupCommitterFor(db_)), now_(std::move(now)) {}

  // Events of concurrent sessions and handlers share commits.
  void LogEvent(const Event& event) override {
    // Zero means that no time was given. The event is const, so the chosen time goes into a local,
    // and it is taken before the insert is handed to the committer, so a wait there does not shift
    // it.
    const std::int64_t created_at = event.CreatedAt != 0 ? event.CreatedAt : now_();
    auto s = committer_->Run([&](sqlutils::Conn& conn) -> Status {
      // The caller's ID is not written: SQLite assigns one, and AUTOINCREMENT keeps it from
      // reusing the id of a deleted row.
      auto n = conn.Run(
          "INSERT INTO events (event, account, content, search_params, ip, created_at) "
          "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
          event.Event, event.Account, event.Content, event.SearchParams, event.IP, created_at);
      if (!n) return Fail(n.error());
      return Ok();
    });
    // The method returns nothing, so this log line is the only sign of a failed insert and the
    // caller carries on.
    if (!s) logger::Error("[SQL] Failed in creating log event: {}", s.error());
  }

  void LogSMTPEvent(SMTPEvent& event) override {
    // Unlike LogEvent, this writes the time into the caller's record, and does so before the
    // insert, so the record keeps the stamp even if the insert fails.
    if (event.Epoch == 0) event.Epoch = now_();
    auto s = committer_->Run([&](sqlutils::Conn& conn) -> Status {
      auto n = conn.Run(
          "INSERT INTO smtp (ip, reply, reason, msg, huid, message_id, epoch) "
          "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
          event.IP, event.Reply, event.Reason, event.Msg, event.HUID, event.MessageID, event.Epoch);
      if (!n) return Fail(n.error());
      return Ok();
    });
    if (!s) logger::Error("[SQL] Failed in logging smtp event: {}", s.error());
  }

  Result<EventPage<Event>> GetEvents(bool is_admin, std::string_view account,
                                     std::string_view event, std::int64_t limit,
                                     std::int64_t offset) override {
    // Without this check the query would filter on account = '' and return the rows whose account
    // is empty.
    if (!is_admin && account.empty()) return Fail("INVALID_ACCOUNT");
    // Each filter in use adds its own condition, so that its index can serve the query.
    const bool by_account = !is_admin;
    // An admin's account argument does not narrow the list and appears only in the error text. An
    // empty event means no filter on it.
    const bool by_event = !event.empty();
    // Built on the first call that reaches this line; C++ guarantees that concurrent first calls
    // initialise it once. Later calls with the same filters pass the very same text to
    // PrepareCached.
    static const FilteredQueries kQueries(
        "events", "account", "event", "id, event, account, content, search_params, ip, created_at",
        "created_at");
    const FilteredQueries::Texts& sql = kQueries.For(by_account, by_event);

    EventPage<Event> page;
    auto conn = db_->Acquire();
    auto count = conn.PrepareCached(sql.count);
    Status s =
        count ? BindFilters(*count, by_account, account, by_event, event) : Fail(count.error());
    // A failed prepare or bind hands its error on to total, so the one check below covers all
    // stages, and count is dereferenced only when it holds a statement.
    Result<std::int64_t> total = s ? count->StepInt() : Fail(s.error());
    if (!total) {
      return SQLInternalError("Failed in querying events: isAdmin={}, account={}, error={}",
                              is_admin, logger::Esc{account}, total.error());
    }
    // Counts the matches before limit and offset apply: with five matching rows, limit 2 and
    // offset 1, the caller gets a total of 5 and two rows.
    page.total = *total;
    if (page.total <= 0) return page;

    auto stmt = conn.PrepareCached(sql.page);
    s = stmt ? BindFilters(*stmt, by_account, account, by_event, event) : Fail(stmt.error());
    if (s) s = stmt->Bind(":limit", limit);
    if (s) s = stmt->Bind(":offset", offset);
    // Step gives an error, or false after the last row, and both end the loop. Only the error
    // changes s, which is how the check after the loop tells a broken read from a finished one;
    // rows read before an error are dropped with the page.
    while (s) {
      auto row = stmt->Step();
      if (!row) s = Fail(row.error());
      if (!row || !*row) break;
      page.rows.push_back(ReadEvent(*stmt));
    }
    if (!s) {
      return SQLInternalError("Failed in querying events: isAdmin={}, account={}, error={}",
                              is_admin, logger::Esc{account}, s.error());
    }
    return page;
  }

  Result<EventPage<SMTPEvent>> GetLatestSMTPEvents(std::string_view reply, std::string_view reason,
                                                   std::int64_t limit,
                                                   std::int64_t offset) override {
    // Both filters depend on emptiness alone, so an empty reason lists rows with whatever reason,
    // not the rows whose reason is empty.
    const bool by_reply = !reply.empty();
    const bool by_reason = !reason.empty();
    static const FilteredQueries kQueries(
        "smtp", "reply", "reason", "id, ip, reply, reason, msg, huid, message_id, epoch", "epoch");
    const FilteredQueries::Texts& sql = kQueries.For(by_reply, by_reason);

    EventPage<SMTPEvent> page;
    auto conn = db_->Acquire();
    auto count = conn.PrepareCached(sql.count);
    Status s =
        count ? BindFilters(*count, by_reply, reply, by_reason, reason) : Fail(count.error());
    Result<std::int64_t> total = s ? count->StepInt() : Fail(s.error());
    if (!total) {
      return SQLInternalError("Failed in counting smtp events: {}", total.error());
    }
    page.total = *total;
    if (page.total <= 0) return page;

    auto stmt = conn.PrepareCached(sql.page);
    s = stmt ? BindFilters(*stmt, by_reply, reply, by_reason, reason) : Fail(stmt.error());
    if (s) s = stmt->Bind(":limit", limit);
    if (s) s = stmt->Bind(":offset", offset);
    while (s) {
      auto row = stmt->Step();
      if (!row) s = Fail(row.error());
      if (!row || !*row) break;
      page.rows.push_back(ReadSMTPEvent(*stmt));
    }
    if (!s) return SQLInternalError("Failed in querying smtp events: {}", s.error());
    return page;
  }

  std::vector<SMTPRejectCounter> CountSMTPRejections(std::int64_t start,
                                                     std::int64_t end) override {
    std::vector<SMTPRejectCounter> counters;
    auto conn = db_->Acquire();
    // Numbered parameters let each bound appear twice and be bound once. A bound of 0 or less
    // switches its condition off: start 31 with end 0 counts the rejections from epoch 31 onwards.
    Status s = conn.Query(
        "SELECT reason, COUNT(*) AS total FROM smtp "
        "WHERE reply = 'rejected' AND (?1 <= 0 OR epoch >= ?1) AND (?2 <= 0 OR epoch <= ?2) "
        "GROUP BY reason ORDER BY total DESC",
        [&](const Statement& st) {
          counters.push_back({.Reason = st.ColumnText(0), .Total = st.ColumnInt64(1)});
        },
        start, end);
    // An error is logged and the counters gathered so far are returned, which is an empty vector
    // if the query fails at the start.
    if (!s) logger::Error("[SQL] Failed in counting smtp rejections: {}", s.error());
    return counters;
  }

  void CleanupDB() override {
    // Computed once, so both tables are cut at the same moment.
    const std::int64_t cutoff = TwoYearsBefore(now_());
    auto conn = db_->Acquire();
    auto run = [&conn, cutoff](std::string_view sql) -> Status {
      auto stmt = conn.PrepareCached(sql);
      if (!stmt) return Fail(stmt.error());
      if (auto s = stmt->BindAll(cutoff); !s) return s;
      return stmt->Exec();
    };
    // The cutoff itself is included, so a row exactly 24 months old goes too. A failure here is
    // logged and the smtp delete still runs.
    if (auto s = run("DELETE FROM events WHERE created_at <= ?"); !s) {
      logger::Error("[SQL] Failed in cleaning up events: {}", s.error());
    }
    if (auto s = run("DELETE FROM smtp WHERE epoch <= ?"); !s) {
      logger::Error("[SQL] Failed in cleaning up smtp events: {}", s.error());
    }
  }

 private:
  // Must stay declared before committer_: members are initialised in declaration order, and the
  // constructor builds the committer from db_ after the argument has been moved into it.
  const std::shared_ptr<Database> db_;
  const std::shared_ptr<GroupCommitter> committer_;  // event inserts
  // NewEventStore replaces an empty function before it gets here, so the methods call this without
  // a check.
  const NowFunc now_;
};

}  // namespace

Result<std::unique_ptr<EventBackend>> NewEventStore(std::shared_ptr<Database> database,
                                                    NowFunc now) {
  if (!database) return Fail("no database");
  // Has to come before the move into the store below, which leaves the local pointer empty.
  if (auto s = SetUpSchema(kEventSchema, *database); !s) return Fail(s.error());
  if (!now) now = timeutils::UnixNow;
  return std::make_unique<EventStore>(std::move(database), std::move(now));
}

// Passes no clock, so a store opened by path runs on the system time.
Result<std::unique_ptr<EventBackend>> OpenEventStore(const std::string& path) {
  return OpenStoreFile(
      path, "failed in initializing event database",
      [](std::shared_ptr<Database> database) { return NewEventStore(std::move(database)); });
}

}  // namespace korvid::db
