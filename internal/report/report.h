// The daily archiving report: what the administrators are mailed every night (and on demand from
// the notification settings): the SMTP queue, yesterday's intake and archiving figures, the
// all-time totals, yesterday's figures per hosted domain, the full-text index, the TLS
// certificate and the disks, as one HTML document sent through the configured SMTP server.
//
// "Yesterday" is the calendar day of the report's time zone (the host's) that ended before the
// report was built. The statistics store keeps hourly buckets keyed by UTC hour, so yesterday's
// counters and per-domain figures are the sum of the hourly buckets whose hour lies mostly in
// that local day (24 of them, 23 or 25 on the days clocks change); rejections are counted over
// the exact local day.
//
// Everything is read through the interfaces in Sources, which the daemon fills once. A part of
// the report that cannot be read is logged and left empty; only a configuration that cannot be
// used, no recipient, a template failure or a failed send are errors.
//
// Thread-safety: the functions keep no state; they may run on any thread, also at the same time
// (the nightly job and an administrator's test message).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/error.h"
#include "corekit/hostinfo/hostinfo.h"
#include "corekit/smtpclient/smtpclient.h"
#include "corekit/sslcert/sslcert.h"
#include "corekit/timeutils/tzfile.h"
#include "internal/backends/stores.h"
#include "internal/db/tables/notification_email.h"
#include "internal/fts/fts.h"
#include "internal/settings/settings.h"

namespace korvid::report {

using TimePoint = std::chrono::system_clock::time_point;

// One row of the "Server Archiving Info" table. Sizes are human-readable (binary units) and
// empty when no message was archived.
struct ArchivingInfo {
  std::string Title{};
  std::uint64_t ArchivedMessages = 0;
  std::string SizeRaw{};
  std::string SizeArchived{};
};

// One row of the "Domain Archiving Info" table: yesterday's figures of a hosted domain.
struct DomainArchivingInfo {
  std::string Domain{};
  std::int64_t Sent = 0;
  std::int64_t Received = 0;
  std::int64_t Archived = 0;
  std::string SizeRaw{};       // empty when nothing was archived
  std::string SizeArchived{};  // empty when nothing was archived
};

// Yesterday's counters of SMTP intake, and the rejections by reason when there were any.
struct QueueInfo {
  std::uint64_t NumQueued = 0;
  std::uint64_t NumRetries = 0;
  std::uint64_t NumRejected = 0;
  std::uint64_t NumDuplicated = 0;
  std::uint64_t NumErrors = 0;
  std::vector<tables::SMTPRejectCounter> RejectCounters{};
};

// The served certificate. Dates are UTC: Before and After as "May 16", Renew (automatic
// certificates only: end of validity minus 30 days) as "May 17, 2024 13:04". All empty when
// there is no certificate.
struct SSLInfo {
  bool IsAutocert = false;
  std::string Domain{};
  std::string Before{};
  std::string After{};
  std::string Renew{};
};

struct IndexInfo {
  std::uint64_t DocCount = 0;
  std::uint64_t CurOnDiskFiles = 0;
  std::string CurOnDiskBytes{};  // human-readable
};

struct ReportData {
  std::string Now{};  // local time of building, "13:04:05"
  std::int64_t NumQueued = 0;
  std::vector<hostinfo::DiskInfo> Disks{};  // highest used percentage first
  SSLInfo SSL{};
  QueueInfo SMTPQueueInfo{};
  std::vector<ArchivingInfo> GlobalArchivingInfo{};  // "Yesterday (May 16)", "Total"
  std::vector<DomainArchivingInfo> DomainsStats{};   // most archived first
  IndexInfo FTSStats{};
};

// Where the report's figures and settings come from; the daemon fills it once.
struct Sources {
  backends::CoreBackend* core = nullptr;  // hosted domains, the notification configuration
  backends::StatsBackend* stats = nullptr;
  backends::ArchivingStatsBackend* archiving_stats = nullptr;
  backends::EventBackend* events = nullptr;
  backends::SMTPQueueBackend* smtp_queue = nullptr;
  fts::FTS* index = nullptr;
  settings::SettingsStore* settings = nullptr;  // admin_emails, cert_domain
  std::shared_ptr<sslcert::Manager> certs{};    // may be null: no certificate
  // The disks; empty: hostinfo::GetDiskInfo.
  std::function<std::vector<hostinfo::DiskInfo>()> disks{};
  // The time of the report; empty: the system clock.
  std::function<TimePoint()> now{};
  // The report's time zone; null: UTC.
  std::shared_ptr<const timeutils::Zone> zone{};
  // Decrypts a sealed SMTP password (see password.h); empty: only unsealed ones can be used.
  std::function<Result<std::string>(std::string_view)> decrypt{};
  // Sends the message; empty: smtpclient::SendmailWithComposer.
  std::function<Status(const smtpclient::Composer&, const smtpclient::SendOptions&)> send{};
};

// The local calendar day before the one that holds `now`: its bounds in Unix seconds (start
// inclusive, end exclusive) and the hourly statistics keys (YYYYMMDDHH, UTC) that stand for it.
struct LocalDay {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::vector<std::int64_t> hour_keys{};
  std::string label{};  // "May 16"
};
LocalDay Yesterday(const timeutils::Zone& zone, TimePoint now);

// What the report shows of a certificate.
struct CertState {
  bool fixed = false;                       // certificate files are configured
  std::optional<sslcert::CertInfo> cert{};  // the fixed one, or the automatic one of `domain`
  std::string domain{};                     // the settings' cert_domain
};
SSLInfo SSLInfoFrom(const CertState& state);
CertState CertStateOf(const sslcert::Manager* certs, std::string_view cert_domain);

// Gathers the report's figures at `now`.
ReportData Collect(const Sources& sources, TimePoint now);

// The HTML document of the report; every value is escaped.
std::string RenderHTML(const ReportData& data);

// Builds the report and sends it to the valid addresses among `admin_emails`. Errors: "invalid
// notification email config", "no recipients specified for daily archiving report", and
// "failed in sending email of daily archiving report: <cause>".
Status SendDailyArchivingReport(const Sources& sources,
                                const std::vector<std::string>& admin_emails,
                                const tables::NotificationEmail& config,
                                std::stop_token cancel = {});

// The nightly job: reads the notification configuration and the settings, sends the report,
// and logs why it did not.
void DailyArchivingReport(const Sources& sources, std::stop_token cancel = {});

}  // namespace korvid::report
