/*
 * Keeps additive archiving statistics in SQLite and reads them back as sums. Each archived message
 * is spread over rows for its sender, its recipients and their domains, at a year, month, day and
 * hour key, plus one global row at key 0. Writes go through a group committer as upserts that add
 * to the stored row. Reads acquire a connection from the database and sum either the requested
 * keys or the yearly rows. Cleanup drops old hourly and daily rows, which leaves all-time figures
 * intact because those come from the yearly rows.
 */
#include "internal/db/stats/archiving_stats.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "corekit/timeutils/timeutils.h"
#include "internal/db/db.h"
#include "internal/db/group_commit.h"
#include "internal/db/stats/stats.h"

namespace korvid::db {

using backends::ArchivingStatsBackend;
using backends::EmailsPage;
using backends::MailboxStatsPage;
using backends::MessageAccounts;
using backends::NewMessageStatistics;
using backends::QueryParams;
using backends::StatsTime;
using tables::ArchivingStats;
using tables::GlobalArchivingStats;
using tables::StatsDomain;
using tables::StatsMailbox;

namespace {

using sqlutils::Conn;
using sqlutils::Database;
using sqlutils::Statement;

// A yearly key has four digits: summing these rows gives all-time figures.
constexpr std::string_view kYearly = "t > 1000 AND t < 9999";

// The thirteen counts and sizes that an update adds and a query sums, in ArchivingStats order.
constexpr std::string_view kSummedColumns[] = {
    "num_sent",          "num_received",        "sent_size",       "received_size",
    "num_archived",      "num_duplicated_atts", "num_attachments", "msg_size",
    "msg_archived_size", "msg_saved_size",      "att_size",        "att_archived_size",
    "att_saved_size",
};

// Builds the select list that ReadSums decodes by position. COALESCE is needed because SUM over no
// rows yields NULL in SQL. Each sum keeps its column's own name, for example
// "COALESCE(SUM(num_sent), 0) AS num_sent".
std::string SumList() {
  std::string out;
  for (std::string_view c : kSummedColumns) {
    out += fmt::format("{}COALESCE(SUM({}), 0) AS {}", out.empty() ? "" : ", ", c, c);
  }
  return out;
}

// Reads the thirteen sums starting at column `col` into `s`.
void ReadSums(const Statement& stmt, int col, ArchivingStats* s) {
  // Columns are read strictly by position, so these lines must follow the order of kSummedColumns:
  // adding, removing or moving a column there needs the same change here. SQLite integers are
  // signed 64-bit, hence the cast for the four unsigned fields.
  auto u = [&](int c) { return static_cast<std::uint64_t>(stmt.ColumnInt64(c)); };
  s->NumSent = u(col++);
  s->NumReceived = u(col++);
  s->SentSize = u(col++);
  s->ReceivedSize = u(col++);
  s->NumArchived = stmt.ColumnInt64(col++);
  s->NumDuplicatedAtts = stmt.ColumnInt64(col++);
  s->NumAttachments = stmt.ColumnInt64(col++);
  s->MsgSize = stmt.ColumnInt64(col++);
  s->MsgArchivedSize = stmt.ColumnInt64(col++);
  s->MsgSavedSize = stmt.ColumnInt64(col++);
  s->AttSize = stmt.ColumnInt64(col++);
  s->AttArchivedSize = stmt.ColumnInt64(col++);
  s->AttSavedSize = stmt.ColumnInt64(col++);
}

// Binds `values` from parameter `*index` on, advancing it.
template <typename T>
Status BindList(Statement& stmt, int* index, const std::vector<T>& values) {
  // Stops at the first failed bind. An empty list binds nothing and succeeds, leaving the index
  // where it was, so lists can be chained one after another in the order of their placeholders.
  for (const T& v : values) {
    Status s;
    if constexpr (std::is_same_v<T, std::string>) {
      s = stmt.Bind((*index)++, std::string_view(v));
    } else {
      s = stmt.Bind((*index)++, static_cast<std::int64_t>(v));
    }
    if (!s) return s;
  }
  return Ok();
}

// Merges the four key lists into one, keeping the first occurrence of each key. A single list is
// enough because keys of different granularity differ in their number of digits and share the
// column t. The linear search suits short lists.
std::vector<std::int64_t> Dedup(const QueryParams& p) {
  std::vector<std::int64_t> keys;
  for (const auto* list : {&p.Year, &p.Month, &p.Day, &p.Hour}) {
    for (std::int64_t k : *list) {
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
  }
  return keys;
}

// The key of the day 24 months before `now` (UTC), YYYYMMDD. A day that does not exist in the
// target month (29 February) rolls over into the next month.
std::int64_t CutoffDay(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  year_month_day ymd{floor<days>(now)};
  // Subtracting two years can produce a date that does not exist: 29 February 2024 becomes 29
  // February 2022. The conversion through sys_days below turns that into 1 March 2022, and the
  // result is 20220301.
  ymd = year_month_day{ymd.year() - years{2}, ymd.month(), ymd.day()};
  const year_month_day norm{sys_days{ymd}};
  return (static_cast<int>(norm.year()) * 100 + static_cast<unsigned>(norm.month())) * 100 +
         static_cast<unsigned>(norm.day());
}

// Implements the backend over one database handle and one committer. Methods that write messages
// run inside the committer's callback and use only the connection they are given, while queries
// and cleanup acquire their own.
class ArchivingStatsStore final : public ArchivingStatsBackend {
 public:
  explicit ArchivingStatsStore(std::shared_ptr<Database> database)
      : db_(std::move(database)), committer_(GroupCommitterFor(db_)) {}

  Status UpdateGlobalArchivingStats(const NewMessageStatistics& s) override {
    return committer_->Run([&](Conn& conn) { return AddGlobal(conn, s); });
  }

  // The global figures live in the single row with t = 0. If no message has been counted yet there
  // is no such row, the callback does not run, and the result is a default GlobalArchivingStats
  // rather than an error.
  Result<GlobalArchivingStats> GetGlobalArchivingStats() override {
    GlobalArchivingStats g;
    auto conn = db_->Acquire();
    auto s = conn.Query(
        "SELECT t, msgs, msg_size, msg_archived_size, msg_saved_size, attachments, att_size, "
        "att_archived_size, att_saved_size FROM archiving WHERE t = 0 LIMIT 1",
        [&](const Statement& st) {
          auto u = [&](int c) { return static_cast<std::uint64_t>(st.ColumnInt64(c)); };
          g = GlobalArchivingStats{.T = st.ColumnInt64(0),
                                   .Msgs = u(1),
                                   .MsgSize = u(2),
                                   .MsgArchivedSize = u(3),
                                   .MsgSavedSize = st.ColumnInt64(4),
                                   .Attachments = u(5),
                                   .AttSize = u(6),
                                   .AttArchivedSize = u(7),
                                   .AttSavedSize = st.ColumnInt64(8)};
        });
    if (!s) return SQLInternalError("Failed in getting global archiving stats: {}", s.error());
    return g;
  }

  // Returns nothing, so the caller cannot see a failure. Errors of single rows are logged inside
  // AddPerAccount; the check below covers a failure reported by the committer itself.
  void UpdatePerAccountArchivingStats(const MessageAccounts& m,
                                      const NewMessageStatistics& s) override {
    // One transaction (shared with concurrent callers): one disk sync for the message's rows.
    auto c = committer_->Run([&](Conn& conn) {
      AddPerAccount(conn, m, s);
      return Ok();
    });
    if (!c) logger::Error("Failed in updating archiving stats: {}", c.error());
  }

  // Does the work of both update methods plus the counters in one callback, so a message needs one
  // pass through the committer instead of several. Calling the separate update methods for the
  // same message as well would count it twice.
  Status AddArchivedMessage(const MessageAccounts& m, const NewMessageStatistics& s) override {
    return committer_->Run([&](Conn& conn) -> Status {
      AddPerAccount(conn, m, s);
      // A failed global row is logged and not returned, so the counters below are still added and
      // the account rows already written on this connection are kept.
      if (auto g = AddGlobal(conn, s); !g) {
        logger::Warn("[SQL] Failed in updating archiving stats: {}", g.error());
      }
      // The counters are filed under the message's own date, like the account rows, and not under
      // the time of archiving.
      AddStatsCounters(conn, m.Date,
                       {{"archived", 1},
                        {"size", s.MsgSize},
                        {"size_archived", s.MsgArchivedSize},
                        {"duplicated_atts", s.NumDuplicatedAtts},
                        {"attachments", s.NumAttachments}});
      return Ok();
    });
  }

  Result<std::vector<ArchivingStats>> GetPerAccountArchivingStats(
      std::string_view account, const std::optional<std::vector<std::int64_t>>& keys) override {
    // The form of the account decides the table, so an account that is neither a domain nor an
    // email address is refused before any connection is acquired.
    auto table = TableOf(account);
    if (!table) return Fail("INVALID_ACCOUNT");
    // An empty list of keys asks for the yearly rows, like no list.
    const bool with_keys = keys && !keys->empty();
    auto rows =
        SumsByKey(*table, account, with_keys ? *keys : std::vector<std::int64_t>{}, with_keys);
    if (!rows) return SQLInternalError("Failed in getting archiving stats: {}", rows.error());
    return rows;
  }

  // With keys, returns one entry per key that has a row. Without keys, returns a single all-time
  // entry, unlike GetPerAccountArchivingStats, which returns one entry per year: an account with
  // rows for 2023 and 2024 gives one summed entry here and two there.
  Result<std::vector<ArchivingStats>> QueryStats(const QueryParams& params) override {
    auto table = TableOf(params.Account);
    if (!table) return Fail("DOMAIN_OR_MAILBOX_IS_REQUIRED");
    const std::vector<std::int64_t> keys = Dedup(params);
    if (!keys.empty()) {
      auto rows = SumsByKey(*table, params.Account, keys, true);
      if (!rows) return SQLInternalError("Failed in querying stats: {}", rows.error());
      return rows;
    }
    const std::string_view column = *table == "domains" ? "domain" : "email";
    std::vector<ArchivingStats> out;
    auto conn = db_->Acquire();
    std::int64_t count = 0;
    auto c = conn.Query(
        fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ? AND {}", *table, column, kYearly),
        [&](const Statement& st) { count = st.ColumnInt64(0); }, params.Account);
    if (!c) return SQLInternalError("Failed in counting stats: {}", c.error());
    // An aggregate without GROUP BY yields one row even when nothing matches. Counting first lets
    // an unknown account give an empty list instead of one entry full of zeros.
    if (count == 0) return out;
    auto s = conn.Query(
        fmt::format("SELECT {} FROM {} WHERE {} = ? AND {}", SumList(), *table, column, kYearly),
        [&](const Statement& st) {
          ArchivingStats a;
          ReadSums(st, 0, &a);
          out.push_back(a);
        },
        params.Account);
    if (!s) return SQLInternalError("Failed in querying stats: {}", s.error());
    return out;
  }

  // Returns one map entry for every requested domain, whether or not it has rows. Without keys, or
  // with an empty key list, the yearly rows are summed.
  Result<std::map<std::string, StatsDomain>> GetDomainStatses(
      const std::vector<std::string>& domains,
      const std::optional<std::vector<std::int64_t>>& keys) override {
    std::map<std::string, StatsDomain> out;
    if (domains.empty()) return out;
    const bool with_keys = keys && !keys->empty();
    const std::string range = with_keys
                                  ? fmt::format("t IN ({})", sqlutils::Placeholders(keys->size()))
                                  : std::string(kYearly);
    // Parameters are bound in the order of the text: domains, then keys, then the limit. With
    // three domains and two keys these are parameters 1 to 3, 4 to 5 and 6. Grouping gives at most
    // one row per requested domain, so the limit cuts nothing off.
    const std::string sql = fmt::format(
        "SELECT domain, SUM(num_sent), SUM(sent_size), SUM(num_received), SUM(num_archived), "
        "SUM(received_size), SUM(msg_size), SUM(msg_archived_size), MIN(first_archived), "
        "MAX(last_archived) FROM domains WHERE domain IN ({}) AND {} GROUP BY domain "
        "ORDER BY domain LIMIT ?",
        sqlutils::Placeholders(domains.size()), range);
    auto conn = db_->Acquire();
    auto stmt = conn.Prepare(sql);
    // The status is carried through the steps below, each of which runs only if the previous ones
    // succeeded. The statement must not be dereferenced when preparing it failed, and the first
    // error is the one reported.
    Status s = stmt ? Ok() : Fail(stmt.error());
    int index = 1;
    if (s) s = BindList(*stmt, &index, domains);
    if (s && with_keys) s = BindList(*stmt, &index, *keys);
    if (s) s = stmt->Bind(index, static_cast<std::int64_t>(domains.size()));
    if (s) {
      s = stmt->ForEachRow([&](const Statement& st) {
        StatsDomain d;
        d.Domain = st.ColumnText(0);
        d.NumSent = static_cast<std::uint64_t>(st.ColumnInt64(1));
        d.SentSize = static_cast<std::uint64_t>(st.ColumnInt64(2));
        d.NumReceived = static_cast<std::uint64_t>(st.ColumnInt64(3));
        d.NumArchived = st.ColumnInt64(4);
        d.ReceivedSize = static_cast<std::uint64_t>(st.ColumnInt64(5));
        d.MsgSize = st.ColumnInt64(6);
        d.MsgArchivedSize = st.ColumnInt64(7);
        d.FirstArchived = st.ColumnInt64(8);
        d.LastArchived = st.ColumnInt64(9);
        // The actual move happens in the assignment, after the subscript has used d.Domain as the
        // map key, so the key is read while it is still intact.
        out[d.Domain] = std::move(d);
      });
    }
    if (!s) return SQLInternalError("Failed in getting domain stats: {}", s.error());
    // Domains without matching rows are added with zero figures, so callers can look up each
    // requested name. A name requested twice still has one entry.
    for (const std::string& d : domains) {
      if (!out.contains(d)) {
        StatsDomain zero;
        zero.Domain = d;
        out[d] = std::move(zero);
      }
    }
    return out;
  }

  // Returns yearly totals for the mailboxes that have rows, sorted by email. Unlike
  // GetDomainStatses it adds no zero entries, so the result can be shorter than the request and
  // must be matched by email, not by position.
  Result<std::vector<StatsMailbox>> GetMailboxesStatsByEmails(
      const std::vector<std::string>& emails) override {
    std::vector<StatsMailbox> out;
    if (emails.empty()) return out;
    auto conn = db_->Acquire();
    // Rows are grouped by email alone, so the domain needs an aggregate too; MIN picks one
    // definite value from the group.
    auto stmt = conn.Prepare(
        fmt::format("SELECT email, MIN(domain), SUM(num_sent), SUM(sent_size), SUM(num_received), "
                    "SUM(received_size), MIN(first_archived), MAX(last_archived) FROM mailboxes "
                    "WHERE email IN ({}) AND {} GROUP BY email ORDER BY email",
                    sqlutils::Placeholders(emails.size()), kYearly));
    Status s = stmt ? Ok() : Fail(stmt.error());
    int index = 1;
    if (s) s = BindList(*stmt, &index, emails);
    if (s) {
      s = stmt->ForEachRow([&](const Statement& st) {
        StatsMailbox m;
        m.Email = st.ColumnText(0);
        m.Domain = st.ColumnText(1);
        m.NumSent = static_cast<std::uint64_t>(st.ColumnInt64(2));
        m.SentSize = static_cast<std::uint64_t>(st.ColumnInt64(3));
        m.NumReceived = static_cast<std::uint64_t>(st.ColumnInt64(4));
        m.ReceivedSize = static_cast<std::uint64_t>(st.ColumnInt64(5));
        m.FirstArchived = st.ColumnInt64(6);
        m.LastArchived = st.ColumnInt64(7);
        out.push_back(std::move(m));
      });
    }
    if (!s) return SQLInternalError("Failed in getting stats of mailboxes: {}", s.error());
    return out;
  }

  // Returns one page of a domain's mailboxes together with the total over all pages. Only the two
  // sizes and the last archiving time are filled in besides email and domain; other figures of an
  // entry keep their defaults.
  Result<MailboxStatsPage> GetMailboxesStatsByDomain(std::string_view domain, std::int64_t page,
                                                     std::int64_t per_page) override {
    MailboxStatsPage out;
    auto total = CountMailboxes(domain);
    if (!total) {
      return SQLInternalError("Failed in counting mailboxes in domain: {}, {}", logger::Esc{domain},
                              total.error());
    }
    out.Total = *total;
    auto conn = db_->Acquire();
    auto s = conn.Query(
        fmt::format("SELECT email, SUM(sent_size), SUM(received_size), MAX(last_archived) "
                    "FROM mailboxes WHERE domain = ? AND {} GROUP BY email ORDER BY email "
                    "LIMIT ? OFFSET ?",
                    kYearly),
        [&](const Statement& st) {
          StatsMailbox m;
          m.Email = st.ColumnText(0);
          m.Domain = std::string(domain);
          m.SentSize = static_cast<std::uint64_t>(st.ColumnInt64(1));
          m.ReceivedSize = static_cast<std::uint64_t>(st.ColumnInt64(2));
          m.LastArchived = st.ColumnInt64(3);
          out.Mailboxes.push_back(std::move(m));
        },
        domain, per_page, Offset(page, per_page));
    if (!s) {
      return SQLInternalError("Failed in getting stats of mailboxes in domain: {}, {}",
                              logger::Esc{domain}, s.error());
    }
    return out;
  }

  // Takes per_page before page, the reverse of GetMailboxesStatsByDomain. Both are 64-bit
  // integers, so the compiler does not catch swapped arguments.
  Result<EmailsPage> GetPagedEmailsUnderDomain(std::string_view domain, std::int64_t per_page,
                                               std::int64_t page) override {
    EmailsPage out;
    auto total = CountMailboxes(domain);
    if (!total) {
      return SQLInternalError("Failed in counting emails under domain: {}, {}", logger::Esc{domain},
                              total.error());
    }
    out.Total = *total;
    auto conn = db_->Acquire();
    auto s = conn.Query(
        fmt::format("SELECT DISTINCT email FROM mailboxes WHERE domain = ? AND {} "
                    "ORDER BY email LIMIT ? OFFSET ?",
                    kYearly),
        [&](const Statement& st) { out.Emails.push_back(st.ColumnText(0)); }, domain, per_page,
        Offset(page, per_page));
    if (!s) {
      return SQLInternalError("Failed in getting emails under domain: {}, {}", logger::Esc{domain},
                              s.error());
    }
    return out;
  }

  Status CleanupDB(std::chrono::system_clock::time_point now) override {
    const std::int64_t day = CutoffDay(now);
    // For a cutoff day of 20240315 this deletes keys 1970000000 to 2024031524, which takes in all
    // hours of that day, and the next call deletes 19700000 to 20240315. Six-digit month keys,
    // four-digit year keys and the global key 0 lie below both ranges and survive. If the hourly
    // pass returns an error, the daily pass is not started.
    if (auto s = Cleanup("hourly", 1970000000, day * 100 + 24); !s) return s;
    return Cleanup("daily", 19700000, day);
  }

 private:
  // Ends in "SET " because UpsertSQL appends the assignments. The placeholders are the domain, the
  // key, the thirteen summed columns and two timestamps, seventeen in all. ON CONFLICT requires a
  // unique constraint on (domain, t).
  static constexpr std::string_view kDomainUpsert =
      "INSERT INTO domains (domain, t, num_sent, num_received, sent_size, received_size, "
      "num_archived, num_duplicated_atts, num_attachments, msg_size, msg_archived_size, "
      "msg_saved_size, att_size, att_archived_size, att_saved_size, first_archived, "
      "last_archived) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (domain, t) DO UPDATE SET ";
  // Same layout with the email in front, so eighteen placeholders. The conflict target is (email,
  // t): the domain is stored on the first insert and is not changed by later updates.
  static constexpr std::string_view kMailboxUpsert =
      "INSERT INTO mailboxes (email, domain, t, num_sent, num_received, sent_size, "
      "received_size, num_archived, num_duplicated_atts, num_attachments, msg_size, "
      "msg_archived_size, msg_saved_size, att_size, att_archived_size, att_saved_size, "
      "first_archived, last_archived) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (email, t) DO UPDATE SET ";

  // The first message inserts the row with msgs = 1, and each later one hits the conflict on t = 0
  // and adds to it. In the update, a bare column name is the stored value and "excluded" is the
  // value that the insert tried to write.
  static Status AddGlobal(Conn& conn, const NewMessageStatistics& s) {
    auto n = conn.Run(
        "INSERT INTO archiving (t, msgs, msg_size, msg_archived_size, msg_saved_size, "
        "attachments, att_size, att_archived_size, att_saved_size) "
        "VALUES (0, 1, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (t) DO UPDATE SET "
        "msgs = msgs + 1, msg_size = msg_size + excluded.msg_size, "
        "msg_archived_size = msg_archived_size + excluded.msg_archived_size, "
        "msg_saved_size = msg_saved_size + excluded.msg_saved_size, "
        "attachments = attachments + excluded.attachments, "
        "att_size = att_size + excluded.att_size, "
        "att_archived_size = att_archived_size + excluded.att_archived_size, "
        "att_saved_size = att_saved_size + excluded.att_saved_size",
        s.MsgSize, s.MsgArchivedSize, s.MsgSavedSize, s.NumAttachments, s.AttSize,
        s.AttArchivedSize, s.AttSavedSize);
    if (!n) return Fail(n.error());
    return Ok();
  }

  // The sender's, recipients' and their domains' rows of one message, on `conn` inside the
  // caller's transaction. A failed statement undoes only itself, so the other rows are still
  // written; failures are logged.
  void AddPerAccount(Conn& conn, const MessageAccounts& m, const NewMessageStatistics& s) {
    // The figures that are the same for every row this message touches. Sent and received figures
    // are left out here and set per account below.
    ArchivingStats tmpl;
    tmpl.NumArchived = 1;
    tmpl.NumAttachments = s.NumAttachments;
    tmpl.NumDuplicatedAtts = s.NumDuplicatedAtts;
    tmpl.MsgSize = s.MsgSize;
    tmpl.MsgArchivedSize = s.MsgArchivedSize;
    tmpl.MsgSavedSize = s.MsgSavedSize;
    tmpl.AttSize = s.AttSize;
    tmpl.AttArchivedSize = s.AttArchivedSize;
    tmpl.AttSavedSize = s.AttSavedSize;
    // A negative size would become a huge number when converted to unsigned, so it is treated as 0
    // in the sent and received sizes.
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(s.MsgSize, 0));

    // Figures are first gathered per domain and per mailbox, so each one is written once per key
    // and counts the message as archived once. A 100-byte message from a sender to two others in
    // the same domain gives that domain 1 sent, 2 received, sizes 100 and 200, but 1 archived and
    // a message size of 100.
    std::map<std::string, ArchivingStats> domains;
    std::map<std::string, StatsMailbox> mailboxes;
    if (!m.FromEmail.empty()) {
      ArchivingStats sent = tmpl;
      sent.NumSent = 1;
      sent.SentSize = size;
      domains[m.FromDomain] = sent;
      StatsMailbox mb;
      static_cast<ArchivingStats&>(mb) = sent;
      mb.Email = m.FromEmail;
      mb.Domain = m.FromDomain;
      mailboxes[m.FromEmail] = mb;
    }
    // The envelope recipients take precedence; the other list is used only when there are none.
    // The two are not merged.
    const auto& recipients = m.EnvelopeTos.empty() ? m.Recipients : m.EnvelopeTos;
    for (const std::string& address : recipients) {
      const std::string domain = emailutils::ExtractDomain(address);
      // try_emplace inserts the template only for a new domain. If the sender's domain is already
      // there, its sent figures are kept and the received ones are added to them.
      auto [d, fresh_domain] = domains.try_emplace(domain, tmpl);
      d->second.NumReceived += 1;
      d->second.ReceivedSize += size;
      auto [mb, fresh_mailbox] = mailboxes.try_emplace(address);
      if (fresh_mailbox) {
        static_cast<ArchivingStats&>(mb->second) = tmpl;
        mb->second.Email = address;
        mb->second.Domain = domain;
      }
      // Assigned rather than added, so an address listed twice still received the message once.
      // The domain figures above grow with each list entry. A sender who is also a recipient keeps
      // the sent figures in the same entry.
      mb->second.NumReceived = 1;
      mb->second.ReceivedSize = size;
    }

    // The message's date selects the rows, while the current time goes into first_archived and
    // last_archived. Mail imported late is therefore counted in its own period but stamped with
    // the time of archiving.
    const TimeKeys keys = MakeTimeKeys(m.Date);
    const std::int64_t bucket_keys[] = {keys.year, keys.month, keys.day, keys.hour};
    const std::int64_t now = timeutils::UnixNow();
    // Each entry is written at all four keys, so one domain and three mailboxes take sixteen
    // upserts. Queries rely on this: yearly totals are read from their own rows and not added up
    // from finer ones.
    for (const auto& [domain, st] : domains) {
      for (std::int64_t key : bucket_keys) {
        if (auto r = Upsert(conn, kDomainUpsert, {}, domain, key, st, now); !r) {
          logger::Error("Failed in updating domain archiving stats: {}, {}", logger::Esc{domain},
                        r.error());
        }
      }
    }
    for (const auto& [email, st] : mailboxes) {
      for (std::int64_t key : bucket_keys) {
        if (auto r = Upsert(conn, kMailboxUpsert, email, st.Domain, key, st, now); !r) {
          logger::Error("Failed in updating mailbox archiving stats: {}, {}", logger::Esc{email},
                        r.error());
        }
      }
    }
  }

  static std::string UpsertSQL(std::string_view head) {
    std::string sql(head);
    // Appends for example "num_sent = num_sent + excluded.num_sent, ". Each piece ends in a comma,
    // so a further assignment must follow the loop. first_archived is left out of the update,
    // which preserves the value from the first insert.
    for (std::string_view c : kSummedColumns) sql += fmt::format("{0} = {0} + excluded.{0}, ", c);
    sql += "last_archived = excluded.last_archived";
    return sql;
  }

  // One entry at one key. `email` is empty for a domain row.
  Status Upsert(Conn& conn, std::string_view head, std::string_view email, std::string_view domain,
                std::int64_t key, const ArchivingStats& st, std::int64_t now) {
    // The head is compared by its text and only selects one of the two statements built at
    // construction; any head other than kDomainUpsert gets the mailbox statement.
    const std::string& sql = head == kDomainUpsert ? domain_sql_ : mailbox_sql_;
    auto stmt = conn.PrepareCached(sql);
    if (!stmt) return Fail(stmt.error());
    int i = 1;
    Status s = Ok();
    // Binding the email shifts everything after it by one: the domain is parameter 1 for a domain
    // row and parameter 2 for a mailbox row.
    if (!email.empty()) s = stmt->Bind(i++, email);
    // The braced list in the loop below needs elements of one type, so the unsigned figures are
    // converted to signed 64-bit first.
    auto i64 = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
    if (s) s = stmt->Bind(i++, domain);
    // The order must match the column lists of both INSERT texts. The two trailing values are
    // first_archived and last_archived, equal on insert.
    for (std::int64_t v :
         {key, i64(st.NumSent), i64(st.NumReceived), i64(st.SentSize), i64(st.ReceivedSize),
          st.NumArchived, st.NumDuplicatedAtts, st.NumAttachments, st.MsgSize, st.MsgArchivedSize,
          st.MsgSavedSize, st.AttSize, st.AttArchivedSize, st.AttSavedSize, now, now}) {
      if (!s) break;
      s = stmt->Bind(i++, v);
    }
    if (s) s = stmt->Exec();
    return s;
  }

  // Table names are formatted into the SQL text, so they come from these fixed literals, while the
  // account itself is passed as a bound parameter.
  static std::optional<std::string_view> TableOf(std::string_view account) {
    if (emailutils::IsDomain(account)) return "domains";
    if (emailutils::IsEmail(account)) return "mailboxes";
    return std::nullopt;
  }

  // Pages count from 1, and anything lower is taken as page 1. Page 3 with 20 per page gives an
  // offset of 40.
  static std::int64_t Offset(std::int64_t page, std::int64_t per_page) {
    return (std::max<std::int64_t>(page, 1) - 1) * per_page;
  }

  // Sums per key over `keys` (when `with_keys`) or the yearly rows, ascending by key.
  Result<std::vector<ArchivingStats>> SumsByKey(std::string_view table, std::string_view account,
                                                const std::vector<std::int64_t>& keys,
                                                bool with_keys) {
    // Keys without a row are missing from the result, so it can be shorter than the key list. The
    // error is passed on unwrapped because the callers add their own context.
    std::vector<ArchivingStats> out;
    const std::string_view column = table == "domains" ? "domain" : "email";
    const std::string range = with_keys
                                  ? fmt::format("t IN ({})", sqlutils::Placeholders(keys.size()))
                                  : std::string(kYearly);
    auto conn = db_->Acquire();
    auto stmt =
        conn.Prepare(fmt::format("SELECT t, {} FROM {} WHERE {} = ? AND {} GROUP BY t "
                                 "ORDER BY t",
                                 SumList(), table, column, range));
    Status s = stmt ? stmt->Bind(1, account) : Fail(stmt.error());
    // Parameter 1 is the account, so the keys start at 2.
    int index = 2;
    if (s && with_keys) s = BindList(*stmt, &index, keys);
    if (s) {
      s = stmt->ForEachRow([&](const Statement& st) {
        ArchivingStats a;
        a.T = st.ColumnInt64(0);
        ReadSums(st, 1, &a);
        out.push_back(a);
      });
    }
    if (!s) return Fail(s.error());
    return out;
  }

  // A mailbox has a row for each year, hence DISTINCT. The yearly filter is the same as in the
  // page queries, so the total agrees with what they list.
  Result<std::int64_t> CountMailboxes(std::string_view domain) {
    std::int64_t total = 0;
    auto conn = db_->Acquire();
    auto s = conn.Query(
        fmt::format("SELECT COUNT(DISTINCT email) AS total FROM mailboxes "
                    "WHERE domain = ? AND {}",
                    kYearly),
        [&](const Statement& st) { total = st.ColumnInt64(0); }, domain);
    if (!s) return Fail(s.error());
    return total;
  }

  // Deletes the rows with low <= t <= high from every statistics table; the result is the
  // outcome of the last delete performed.
  Status Cleanup(std::string_view kind, std::int64_t low, std::int64_t high) {
    Status last = Ok();
    for (std::string_view table : {"archiving", "counters", "domains", "mailboxes"}) {
      auto conn = db_->Acquire();
      std::int64_t count = 0;
      auto c = conn.Query(
          fmt::format("SELECT COUNT(*) FROM {} WHERE t >= ? AND t <= ?", table),
          [&](const Statement& st) { count = st.ColumnInt64(0); }, low, high);
      if (!c) {
        logger::Error("Failed to cleanup {} stats: table={}, error={}", kind, table, c.error());
        continue;
      }
      // A table with nothing in range is skipped without a delete and leaves the result unchanged.
      // If this holds for all four tables, the result is Ok.
      if (count == 0) continue;
      auto n = conn.Run(fmt::format("DELETE FROM {} WHERE t >= ? AND t <= ?", table), low, high);
      if (!n) {
        logger::Error("Failed to cleanup {} stats: table={}, error={}", kind, table, n.error());
        last = Fail(n.error());
        continue;
      }
      last = Ok();
      std::int64_t remained = 0;
      (void)conn.Query(fmt::format("SELECT COUNT(*) FROM {}", table),
                       [&](const Statement& st) { remained = st.ColumnInt64(0); });
      logger::Info("Cleanup {} stats: {}, {} records. {} remained.", kind, table, *n, remained);
    }
    return last;
  }

  // Must stay declared before committer_: members are initialised in declaration order, and the
  // constructor builds the committer from db_.
  const std::shared_ptr<Database> db_;
  // Writes of a message's rows; shared with the counters store of the same file.
  const std::shared_ptr<GroupCommitter> committer_;
  const std::string domain_sql_ = UpsertSQL(kDomainUpsert);
  const std::string mailbox_sql_ = UpsertSQL(kMailboxUpsert);
};

}  // namespace

Result<std::unique_ptr<ArchivingStatsBackend>> NewArchivingStatsStore(
    std::shared_ptr<Database> database) {
  if (!database) return Fail("no database");
  // The counters store owns the file's schema; creating it brings the tables up to date.
  auto counters = NewStatsStore(database);
  if (!counters) return Fail(counters.error());
  return std::make_unique<ArchivingStatsStore>(std::move(database));
}

// Opening by path goes through NewArchivingStatsStore as well, so the tables are brought up to
// date in the same way as for an existing handle.
Result<std::unique_ptr<ArchivingStatsBackend>> OpenArchivingStatsStore(const std::string& path) {
  return OpenStoreFile(path, "failed in initializing sqlite database",
                       [](std::shared_ptr<Database> database) {
                         return NewArchivingStatsStore(std::move(database));
                       });
}

}  // namespace korvid::db
