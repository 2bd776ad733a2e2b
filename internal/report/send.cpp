// Sending the report: the checks before anything is built, the message, and the nightly job.
#include <algorithm>

#include "corekit/logger/logger.h"
#include "corekit/timeutils/civil.h"
#include "internal/report/password.h"
#include "internal/report/report.h"

namespace korvid::report {

namespace {

// Adds the zone's offset at that very instant and cuts the sum into whole days, which gives the
// date on a wall clock there. For instance 82800 seconds (23:00 UTC on 1970-01-01) with an offset
// of 7200 makes 90000, which falls in day 1, so 1970-01-02. The division must round down: second 0
// with an offset of -18000 is day -1, 1969-12-31, where truncation would give day 0.
std::string LocalDate(const timeutils::Zone& zone, TimePoint now) {
  const std::int64_t t = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  const auto d = timeutils::internal::CivilFromDays(
      timeutils::internal::FloorDiv(t + zone.OffsetAt(t), 86400));
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

}  // namespace

Status SendDailyArchivingReport(const Sources& sources,
                                const std::vector<std::string>& admin_emails,
                                const tables::NotificationEmail& config, std::stop_token cancel) {
  if (!config.Verify().empty()) return Fail("invalid notification email config");
  std::vector<std::string> recipients;
  for (const auto& address : admin_emails) {
    // An entry that is not a mailbox is dropped silently, so one bad address does not keep the
    // report from the others.
    if (!smtpclient::IsMailbox(address)) continue;
    // Compared exactly, so spellings that differ in case both stay; the first occurrence keeps its
    // place.
    if (std::find(recipients.begin(), recipients.end(), address) != recipients.end()) continue;
    recipients.push_back(address);
  }
  if (recipients.empty()) return Fail("no recipients specified for daily archiving report");
  auto password = OpenPassword(config.SMTPPassword, sources.decrypt);
  if (!password) return Fail(password.error());

  // Taken once, so that the date in the subject and the data in the body belong to the same
  // instant.
  const TimePoint now = sources.now ? sources.now() : std::chrono::system_clock::now();
  const auto utc = timeutils::Zone::Load("UTC");
  const timeutils::Zone& zone = sources.zone ? *sources.zone : **utc;

  smtpclient::Composer composer;
  composer.from_name = config.DisplayName;
  composer.from_address = config.SMTPUsername;
  composer.to = std::move(recipients);
  composer.subject = "Korvid Daily Archiving Report (" + LocalDate(zone, now) + ")";
  composer.html_body = RenderHTML(Collect(sources, now));

  // SMTPSecure is compared exactly; a value other than "ssl" or "tls" leaves both TLS flags false.
  const smtpclient::SendOptions options{.host = config.SMTPHost,
                                        .port = std::to_string(config.SMTPPort),
                                        .implicit_tls = config.SMTPSecure == "ssl",
                                        .starttls = config.SMTPSecure == "tls",
                                        .verify_cert = !config.SMTPVerifySSLCertificate,
                                        .username = config.SMTPUsername,
                                        .password = *password,
                                        .cancel = cancel};
  auto sent = sources.send ? sources.send(composer, options)
                           : smtpclient::SendmailWithComposer(composer, options);
  if (!sent) return Fail(sent.error().Wrap("failed in sending email of daily archiving report"));
  logger::Info("Sent daily archiving report.");
  return Ok();
}

// Returns nothing to its caller: a failure at any step ends as a logged warning.
void DailyArchivingReport(const Sources& sources, std::stop_token cancel) {
  auto config = sources.core->GetNotificationConfig();
  if (!config) {
    logger::Warn(
        "Skip sending daily archiving report due to fail in getting notification config: {}.",
        config.error());
    return;
  }
  // The outer Result tells whether the lookup worked, the optional inside it whether a config
  // exists, hence the double dereference further down.
  if (!config->has_value()) {
    logger::Warn("Skip sending daily archiving report due to no notification config.");
    return;
  }
  auto settings = sources.settings->Get();
  if (!settings) {
    logger::Warn("Skip sending daily archiving report due to failed in getting settings: {}.",
                 settings.error());
    return;
  }
  if (auto s = SendDailyArchivingReport(sources, settings->admin_emails, **config, cancel); !s) {
    logger::Warn("Failed in sending email notification: {}", s.error());
  }
}

}  // namespace korvid::report
