// The archiving statistics of stats.db: what the archive holds in numbers.
//
// Three tables sit beside the event counters of StatsBackend in the same file:
//   - `archiving`: one all-time row (t = 0) of archived messages and attachments with their
//     raw, stored and saved sizes;
//   - `domains` and `mailboxes`: the same figures per e-mail domain and per mailbox, plus what
//     each sent and received, in yearly, monthly, daily and hourly buckets (the time keys of
//     the statistics store). Summing the yearly rows (1000 < t < 9999) gives all-time figures.
// The indexer adds one archived message at a time; the dashboard, the statistics API, the daily
// report and the settings pages read them; a daily job drops hourly and daily buckets older than
// two years.
//
// Thread-safety: the daemon opens one store at start-up and shares it between indexer workers
// and readers; every method may be called from any thread. Each row change is one upsert, so
// parallel additions to one row add up under SQLite's locking. A message's rows are written in
// one transaction, which concurrent writers of stats.db share (group commit), but a failed row
// does not stop the others: a reader may see some rows of a message and not others.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "internal/backends/stats.h"
#include "internal/db/tables/archiving_stats_tables.h"

namespace korvid::backends {

using tables::ArchivingStats;
using tables::GlobalArchivingStats;
using tables::StatsDomain;
using tables::StatsMailbox;

// The figures of one archived message.
struct NewMessageStatistics {
  std::int64_t MsgSize = 0;          // raw message bytes
  std::int64_t MsgArchivedSize = 0;  // message blob plus attachment blobs newly stored for it
  std::int64_t MsgSavedSize = 0;     // MsgSize - MsgArchivedSize (may be negative)
  std::int64_t NumAttachments = 0;
  std::int64_t NumDuplicatedAtts = 0;  // of those, already stored
  std::int64_t AttSize = 0;            // decoded bytes of all attachments
  std::int64_t AttArchivedSize = 0;    // blob bytes of the attachments newly stored
  std::int64_t AttSavedSize = 0;       // AttSize - AttArchivedSize
};

// Who an archived message concerns, as the per-account statistics count it. Taken from the
// parsed message: FromEmail/FromDomain, EnvelopeTos (which the owner of an imported message
// replaces), Recipients, and the Date with the UTC offset of its header.
struct MessageAccounts {
  std::string FromEmail{};
  std::string FromDomain{};
  std::vector<std::string> EnvelopeTos{};
  std::vector<std::string> Recipients{};
  StatsTime Date{};
};

// The statistics API's query (from the request's "account", "year", "month", "day" and "hour"
// parameters).
struct QueryParams {
  std::string Account{};  // a domain or an e-mail address
  std::vector<std::int64_t> Year{}, Month{}, Day{}, Hour{};
};

struct MailboxStatsPage {
  std::int64_t Total = 0;  // distinct mailboxes of the domain
  std::vector<StatsMailbox> Mailboxes{};
};

struct EmailsPage {
  std::int64_t Total = 0;
  std::vector<std::string> Emails{};
};

class ArchivingStatsBackend {
 public:
  virtual ~ArchivingStatsBackend() = default;

  // Adds one message to the all-time row. NumDuplicatedAtts is not kept globally.
  virtual Status UpdateGlobalArchivingStats(const NewMessageStatistics& s) = 0;
  // The all-time row; a zero record when there is none. "INTERNAL_SERVER_ERROR" on failure.
  virtual Result<GlobalArchivingStats> GetGlobalArchivingStats() = 0;

  // Adds the message to the rows of its sender, its recipients (EnvelopeTos when there are
  // any, else Recipients) and their domains, at the year, month, day and hour of its Date.
  // A domain counts one reception per recipient in it. Failures are logged per row.
  virtual void UpdatePerAccountArchivingStats(const MessageAccounts& message,
                                              const NewMessageStatistics& s) = 0;

  // Records one archived message at once: its per-account rows (as
  // UpdatePerAccountArchivingStats), the all-time row (as UpdateGlobalArchivingStats) and the
  // event counters "archived", "size", "size_archived", "duplicated_atts" and "attachments" at
  // its Date, all in one transaction shared with concurrent callers (one disk sync instead of
  // three). A failed row is logged and leaves the others; the error of the commit is returned.
  virtual Status AddArchivedMessage(const MessageAccounts& message,
                                    const NewMessageStatistics& s) = 0;

  // Sums per time key for one domain or mailbox, over `keys` (ascending by key) or, without
  // keys (or with an empty list), over its yearly rows. "INVALID_ACCOUNT" when the account is
  // neither.
  virtual Result<std::vector<ArchivingStats>> GetPerAccountArchivingStats(
      std::string_view account, const std::optional<std::vector<std::int64_t>>& keys) = 0;

  // Sums per key of Year, Month, Day and Hour (repeats removed), ascending by key; without keys
  // one all-time row (t = 0), or nothing when the account has no yearly row.
  // "DOMAIN_OR_MAILBOX_IS_REQUIRED" when the account is neither a domain nor an address.
  virtual Result<std::vector<ArchivingStats>> QueryStats(const QueryParams& params) = 0;

  // An entry for every domain asked (a zero record with only the name when it has no rows),
  // summed over `keys` or the yearly rows. No domains: an empty map.
  virtual Result<std::map<std::string, StatsDomain>> GetDomainStatses(
      const std::vector<std::string>& domains,
      const std::optional<std::vector<std::int64_t>>& keys) = 0;

  // All-time sent and received figures of these addresses, ascending by address; addresses
  // without rows are absent.
  virtual Result<std::vector<StatsMailbox>> GetMailboxesStatsByEmails(
      const std::vector<std::string>& emails) = 0;

  // A page of the domain's mailboxes (all-time sent and received sizes, last archived),
  // ascending by address. A page below 1 counts as 1. Note the argument order.
  virtual Result<MailboxStatsPage> GetMailboxesStatsByDomain(std::string_view domain,
                                                             std::int64_t page,
                                                             std::int64_t per_page) = 0;
  virtual Result<EmailsPage> GetPagedEmailsUnderDomain(std::string_view domain,
                                                       std::int64_t per_page,
                                                       std::int64_t page) = 0;

  // Removes hourly and then daily buckets of every statistics table up to the day 24 months
  // before `now` (UTC). Monthly, yearly and all-time rows stay.
  virtual Status CleanupDB(std::chrono::system_clock::time_point now) = 0;
  Status CleanupDB() { return CleanupDB(std::chrono::system_clock::now()); }
};

}  // namespace korvid::backends
