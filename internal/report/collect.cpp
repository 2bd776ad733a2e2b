// The figures of the daily report, gathered from the stores.
#include <algorithm>

#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "corekit/timeutils/civil.h"
#include "internal/report/report.h"

namespace korvid::report {

namespace {

namespace civil = timeutils::internal;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kHour = 3600;
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds down, so a time before the epoch with a fraction goes to the earlier second and not
// towards zero.
std::int64_t UnixSeconds(TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// "May 06" of a day count since the epoch.
std::string MonthDay(std::int64_t days) {
  const auto d = civil::CivilFromDays(days);
  return fmt::format("{} {:02}", kMonths[d.month - 1], d.day);
}

// Gives an empty text instead of a zero size when nothing was archived.
std::string SizeOrEmpty(bool archived, std::uint64_t bytes) {
  return archived ? strings::FormatIEC(bytes) : std::string();
}

// The per-domain sizes are signed; a plain cast would turn a negative one into a huge number.
std::uint64_t NonNegative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

}  // namespace

// Finds the local day before the one that holds `now`. At UTC+2, 22:30 UTC on May 16 is 00:30 on
// May 17, so the result is May 16, from 22:00 UTC on May 15 up to, but not including, 22:00 UTC on
// May 16.
LocalDay Yesterday(const timeutils::Zone& zone, TimePoint now) {
  const std::int64_t t = UnixSeconds(now);
  const std::int64_t today = civil::FloorDiv(t + zone.OffsetAt(t), kDay);
  LocalDay day;
  // Both midnights are converted on their own, so a day on which the clocks change comes out as 23
  // or 25 hours long.
  day.start = zone.LocalToUTC((today - 1) * kDay);
  day.end = zone.LocalToUTC(today * kDay);
  day.label = MonthDay(today - 1);
  // An hour belongs to the day that holds its middle, so that in zones offset by half an hour
  // each hourly bucket still counts for exactly one day.
  for (std::int64_t h = civil::FloorDiv(day.start, kHour) * kHour - kHour; h + kHour / 2 < day.end;
       h += kHour) {
    // At UTC+5:30 the day starts at 18:30 UTC. The scan begins at 17:00, whose middle is too
    // early, and takes 18:00, whose middle is exactly the start. The next day's 18:00 is left out
    // because its middle equals the end.
    if (h + kHour / 2 < day.start) continue;
    const std::int64_t days = civil::FloorDiv(h, kDay);
    const auto d = civil::CivilFromDays(days);
    const std::int64_t hour = (h - days * kDay) / kHour;
    // Packs the UTC date and hour into one decimal number: 07:00 on May 16, 2024 becomes
    // 2024051607.
    day.hour_keys.push_back(((d.year * 100 + d.month) * 100 + d.day) * 100 + hour);
  }
  return day;
}

// Without a certificate, or with neither a fixed one nor a configured domain, the result stays
// empty. A renewal time is given only for a certificate that is not fixed.
SSLInfo SSLInfoFrom(const CertState& state) {
  SSLInfo info;
  if (!state.cert) return info;
  const auto day_of = [](TimePoint t) { return civil::FloorDiv(UnixSeconds(t), kDay); };
  if (state.fixed) {
    info.Domain = strings::Join(state.cert->dns_names, ", ");
  } else if (!state.domain.empty()) {
    info.IsAutocert = true;
    info.Domain = state.domain;
    // Renewal is shown as 30 days before expiry, in UTC: a certificate that ends on August 14,
    // 2024 at 10:05 gives "Jul 15, 2024 10:05".
    const std::int64_t renew = UnixSeconds(state.cert->not_after) - 30 * kDay;
    const std::int64_t days = civil::FloorDiv(renew, kDay);
    const auto d = civil::CivilFromDays(days);
    const std::int64_t secs = renew - days * kDay;
    info.Renew = fmt::format("{} {:02}, {:04} {:02}:{:02}", kMonths[d.month - 1], d.day, d.year,
                             secs / kHour, secs / 60 % 60);
  } else {
    return info;
  }
  info.Before = MonthDay(day_of(state.cert->not_before));
  info.After = MonthDay(day_of(state.cert->not_after));
  return info;
}

// Gathers what SSLInfoFrom() needs. A null manager gives a state with just the domain, and a
// failed lookup is logged and leaves the certificate unset.
CertState CertStateOf(const sslcert::Manager* certs, std::string_view cert_domain) {
  CertState state;
  state.domain = std::string(cert_domain);
  if (certs == nullptr) return state;
  state.fixed = certs->HasFixedCert();
  std::string name = state.domain;
  if (state.fixed) {
    const auto domains = certs->CertDomains();
    name = domains.empty() ? "" : domains.front();
  }
  // Without a name there is nothing to look up, except for a fixed certificate, which is asked for
  // even if it lists no domains.
  if (name.empty() && !state.fixed) return state;
  auto cert = certs->Certificate(name);
  if (!cert) {
    logger::Warn("Failed in getting ssl certificate info: {}", cert.error());
  } else {
    state.cert = std::move(*cert);
  }
  return state;
}

// Builds the report from whatever is available. A source that is missing or returns an error
// leaves its figures at their defaults, and the remaining sections are still filled.
ReportData Collect(const Sources& sources, TimePoint now) {
  const auto utc = timeutils::Zone::Load("UTC");
  // The UTC zone stays in a local variable because `zone` may refer to it until the end of the
  // function.
  const timeutils::Zone& zone = sources.zone ? *sources.zone : **utc;
  ReportData data;

  const std::int64_t t = UnixSeconds(now);
  const std::int64_t local = t + zone.OffsetAt(t);
  // Seconds since local midnight, from 0 to 86399, also when the local time is negative, because
  // the division rounds down.
  const std::int64_t secs = local - civil::FloorDiv(local, kDay) * kDay;
  data.Now = fmt::format("{:02}:{:02}:{:02}", secs / kHour, secs / 60 % 60, secs % 60);
  if (sources.smtp_queue != nullptr) data.NumQueued = sources.smtp_queue->NumQueued();

  // The same hour keys select the overall and the per-domain counters, so both cover the same
  // hours.
  const LocalDay day = Yesterday(zone, now);
  ArchivingInfo yesterday{.Title = "Yesterday (" + day.label + ")"};
  if (sources.stats != nullptr) {
    auto rows = sources.stats->GetStatsCounters(day.hour_keys);
    if (!rows) {
      logger::Warn("Failed in getting stats counters of yesterday: {}", rows.error());
    } else if (!rows->empty()) {
      tables::StatsCounter sum;
      for (const auto& r : *rows) {
        sum.Queued += r.Queued;
        sum.Archived += r.Archived;
        sum.Duplicated += r.Duplicated;
        sum.Rejected += r.Rejected;
        sum.Retries += r.Retries;
        sum.Errors += r.Errors;
        sum.Size += r.Size;
        sum.SizeArchived += r.SizeArchived;
      }
      yesterday.ArchivedMessages = sum.Archived;
      yesterday.SizeRaw = SizeOrEmpty(sum.Archived > 0, sum.Size);
      yesterday.SizeArchived = SizeOrEmpty(sum.Archived > 0, sum.SizeArchived);
      // These are sums over yesterday's hours, unlike data.NumQueued above, which is what the
      // queue holds now.
      data.SMTPQueueInfo.NumQueued = sum.Queued;
      data.SMTPQueueInfo.NumRetries = sum.Retries;
      data.SMTPQueueInfo.NumRejected = sum.Rejected;
      data.SMTPQueueInfo.NumDuplicated = sum.Duplicated;
      data.SMTPQueueInfo.NumErrors = sum.Errors;
      // The events are queried only if the counters show a rejection.
      if (sum.Rejected > 0 && sources.events != nullptr) {
        // Both bounds of the count are inclusive.
        data.SMTPQueueInfo.RejectCounters =
            sources.events->CountSMTPRejections(day.start, day.end - 1);
      }
    }
  }
  // Added even when the counters could not be read, so yesterday comes first in the list and the
  // total second.
  data.GlobalArchivingInfo.push_back(std::move(yesterday));

  ArchivingInfo total{.Title = "Total"};
  if (sources.archiving_stats != nullptr) {
    auto global = sources.archiving_stats->GetGlobalArchivingStats();
    if (!global) {
      logger::Warn("Failed in getting global archiving info: {}", global.error());
    } else {
      total.ArchivedMessages = global->Msgs;
      total.SizeRaw = SizeOrEmpty(global->Msgs > 0, global->MsgSize);
      total.SizeArchived = SizeOrEmpty(global->Msgs > 0, global->MsgArchivedSize);
    }
  }
  data.GlobalArchivingInfo.push_back(std::move(total));

  if (sources.index != nullptr) {
    auto stats = sources.index->Stats();
    if (!stats) {
      logger::Warn("Failed in getting fts stats: {}", stats.error());
    } else {
      data.FTSStats = {.DocCount = stats->DocCount,
                       .CurOnDiskFiles = stats->CurOnDiskFiles,
                       .CurOnDiskBytes = strings::FormatIEC(stats->CurOnDiskBytes)};
    }
  }
  // Covers both a missing index and a failed query, so the report shows a zero size and not a
  // blank.
  if (data.FTSStats.CurOnDiskBytes.empty()) data.FTSStats.CurOnDiskBytes = strings::FormatIEC(0);

  std::string cert_domain;
  if (sources.settings != nullptr) {
    if (auto s = sources.settings->Get()) cert_domain = s->cert_domain;
  }
  data.SSL = SSLInfoFrom(CertStateOf(sources.certs.get(), cert_domain));

  if (sources.core != nullptr && sources.archiving_stats != nullptr) {
    auto domains = sources.core->AllHostedEmailDomains();
    if (!domains) {
      logger::Warn("Failed in getting hosted email domains: {}", domains.error());
    } else if (!domains->empty()) {
      auto stats = sources.archiving_stats->GetDomainStatses(*domains, day.hour_keys);
      if (!stats) {
        logger::Warn("Failed in getting per-domain archiving stats: {}", stats.error());
      } else {
        for (const auto& [name, s] : *stats) {
          // Hosted domains without mail in either direction yesterday are left out of the list.
          if (s.NumSent == 0 && s.NumReceived == 0) continue;
          const bool archived = s.NumArchived > 0;
          data.DomainsStats.push_back(
              {.Domain = name,
               .Sent = static_cast<std::int64_t>(s.NumSent),
               .Received = static_cast<std::int64_t>(s.NumReceived),
               .Archived = s.NumArchived,
               .SizeRaw = SizeOrEmpty(archived, NonNegative(s.MsgSize)),
               .SizeArchived = SizeOrEmpty(archived, NonNegative(s.MsgArchivedSize))});
        }
        // The map is ordered by name, so equal counts stay in name order.
        std::stable_sort(data.DomainsStats.begin(), data.DomainsStats.end(),
                         [](const auto& a, const auto& b) { return a.Archived > b.Archived; });
      }
    }
  }

  // A caller can supply its own disk list through `disks`; otherwise the host is asked.
  data.Disks = sources.disks ? sources.disks() : hostinfo::GetDiskInfo();
  // Puts the fullest disk first; disks with equal usage keep the order in which they were
  // reported.
  std::stable_sort(data.Disks.begin(), data.Disks.end(), [](const auto& a, const auto& b) {
    return a.UsedPercentage > b.UsedPercentage;
  });
  return data;
}

}  // namespace korvid::report
