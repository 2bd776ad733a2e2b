/*
 * Checks the report from the choice of the day to the message handed to the sender. The first
 * tests call the day and certificate functions directly. The fixture's tests write events and
 * statistics into temporary stores, collect them at a set time and look at the figures, the HTML,
 * the sent message or the log. Sending ends in a vector, so no mail server is needed. The last
 * test takes passwords through sealing and opening.
 */
#include "internal/report/report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "corekit/logger/logger.h"
#include "corekit/timeutils/civil.h"
#include "internal/db/core/core.h"
#include "internal/db/event/event.h"
#include "internal/db/smtp_queue/smtp_queue.h"
#include "internal/db/stats/archiving_stats.h"
#include "internal/db/stats/stats.h"
#include "internal/encomp/encomp.h"
#include "internal/report/password.h"

namespace korvid::report {
namespace {

namespace fs = std::filesystem;

// Unwraps a result or throws its message, so a failed preparation ends the test at once instead of
// running on without a value.
template <typename T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(*r);
}

// Unix seconds of a UTC date and time, by plain arithmetic without range checks. Being constexpr,
// it can also initialise the fixture's kNow.
constexpr std::int64_t Epoch(std::int64_t y, int mo, int d, int h, int mi, int s = 0) {
  return timeutils::internal::DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}
TimePoint At(std::int64_t unix_seconds) { return TimePoint(std::chrono::seconds(unix_seconds)); }

std::shared_ptr<const timeutils::Zone> Zone(std::string_view name) {
  return Must(timeutils::Zone::Load(name));
}

// The bounds and the hour keys are checked apart because they need not line up. In Kolkata the day
// starts at 18:30 UTC, yet its first key is hour 18, whose middle is exactly the inclusive start.
// Hour 18 of the next day has its middle on the exclusive end, so the last key is hour 17.
TEST(Yesterday, IsTheLocalDayBeforeAsHourlyBuckets) {
  struct Case {
    std::string zone;
    std::int64_t now;
    std::int64_t start, end;
    std::size_t hours;
    std::int64_t first_key, last_key;
    std::string label;
  };
  // The New York rows cover both clock changes. On Mar 10 midnight is 05:00 UTC and the next
  // midnight 04:00 UTC, which leaves 23 hours; on Nov 03 it moves from 04:00 to 05:00, which makes
  // 25.
  const std::vector<Case> cases = {
      {"UTC", Epoch(2024, 5, 17, 1, 1, 1), Epoch(2024, 5, 16, 0, 0), Epoch(2024, 5, 17, 0, 0), 24,
       2024051600, 2024051623, "May 16"},
      // East of UTC the report runs while the UTC date is still the day before.
      {"Asia/Tokyo", Epoch(2024, 5, 16, 16, 1, 1), Epoch(2024, 5, 15, 15, 0),
       Epoch(2024, 5, 16, 15, 0), 24, 2024051515, 2024051614, "May 16"},
      {"America/New_York", Epoch(2024, 3, 11, 5, 1, 1), Epoch(2024, 3, 10, 5, 0),
       Epoch(2024, 3, 11, 4, 0), 23, 2024031005, 2024031103, "Mar 10"},
      {"America/New_York", Epoch(2024, 11, 4, 6, 1, 1), Epoch(2024, 11, 3, 4, 0),
       Epoch(2024, 11, 4, 5, 0), 25, 2024110304, 2024110404, "Nov 03"},
      // Half an hour off UTC: each hourly bucket counts for the day that holds its middle.
      {"Asia/Kolkata", Epoch(2024, 5, 16, 19, 31, 1), Epoch(2024, 5, 15, 18, 30),
       Epoch(2024, 5, 16, 18, 30), 24, 2024051518, 2024051617, "May 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " " + c.label);
    const LocalDay day = Yesterday(*Zone(c.zone), At(c.now));
    EXPECT_EQ(day.start, c.start);
    EXPECT_EQ(day.end, c.end);
    // An assertion that stops the test, since front and back below need a key to be there.
    ASSERT_EQ(day.hour_keys.size(), c.hours);
    EXPECT_EQ(day.hour_keys.front(), c.first_key);
    EXPECT_EQ(day.hour_keys.back(), c.last_key);
    EXPECT_EQ(day.label, c.label);
  }
}

TEST(SSLInfo, ShowsTheEndOfValidityAndTheRenewalOfAutomaticCertificates) {
  sslcert::CertInfo cert;
  cert.dns_names = {"mail.example.org", "www.example.org"};
  cert.not_before = At(Epoch(2024, 5, 20, 8, 0));
  cert.not_after = At(Epoch(2024, 8, 18, 13, 4));
  // For configured files the shown domain is the certificate's list of names joined by a comma,
  // and the domain of the settings is not used.
  SSLInfo fixed = SSLInfoFrom({.fixed = true, .cert = cert, .domain = "ignored.example.org"});
  EXPECT_FALSE(fixed.IsAutocert);
  EXPECT_EQ(fixed.Domain, "mail.example.org, www.example.org");
  EXPECT_EQ(fixed.Before, "May 20");
  EXPECT_EQ(fixed.After, "Aug 18");
  EXPECT_EQ(fixed.Renew, "");
  // All other parts keep their defaults, so the sentence about the certificate comes from this
  // SSLInfo alone.
  const std::string html = RenderHTML(ReportData{.SSL = fixed});
  EXPECT_NE(html.find("SSL certificate will expires on Aug 18."), std::string::npos);
  EXPECT_EQ(html.find("May 20"), std::string::npos);

  SSLInfo automatic = SSLInfoFrom({.cert = cert, .domain = "mail.example.org"});
  EXPECT_TRUE(automatic.IsAutocert);
  EXPECT_EQ(automatic.Domain, "mail.example.org");
  EXPECT_EQ(automatic.After, "Aug 18");
  // Thirty days before Aug 18 13:04: 18 days lead back to Jul 31 and 12 more to Jul 19, at the
  // same time of day.
  EXPECT_EQ(automatic.Renew, "Jul 19, 2024 13:04");
  const std::string auto_html = RenderHTML(ReportData{.SSL = automatic});
  EXPECT_NE(auto_html.find("Renew At (UTC)"), std::string::npos);
  EXPECT_EQ(auto_html.find("will expires"), std::string::npos);

  // Half a state counts as no certificate: a domain without a certificate, then a certificate that
  // is neither configured nor tied to a domain. The empty Domain keeps both out of the HTML.
  EXPECT_EQ(SSLInfoFrom({.domain = "mail.example.org"}).Domain, "");
  EXPECT_EQ(SSLInfoFrom({.cert = cert}).Domain, "");
}

// Keeps the warnings logged during a test.
class CaptureLogger : public logger::Logger {
 public:
  // Lines below info level are dropped, so a debug message cannot become the last line, which the
  // tests compare.
  void Log(logger::Level level, std::string_view message) override {
    std::lock_guard lock(mu_);
    if (level >= logger::Level::kInfo) lines_.emplace_back(message);
  }
  Result<std::size_t> Write(std::string_view bytes) override { return bytes.size(); }
  bool Enabled(logger::Level) const override { return true; }
  // Returns a copy made under the lock, so the caller can read it while others log.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// Config seals with this key and the fixture's decrypt opens with it; the two must agree or
// sending fails before the message is built into a mail.
constexpr char kKey[] = "0123456789abcdef0123456789abcdef";

// Real stores on temporary files, a report time of 2024-05-17 01:01:01 in Tokyo (16:01:01 UTC
// the day before), and a sender that keeps what it is given.
class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run side by side out of each other's files.
    dir_ = fs::path(::testing::TempDir()) /
           ("report_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier run under the same process id would bring its old figures
    // along.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db::core::CoreOptions co;
    co.db_path = (dir_ / "settings.db").string();
    co.initial_admin_password_file = (dir_ / "initial_admin_password").string();
    core_ = Must(db::core::OpenCoreStore(co));
    stats_ = Must(db::OpenStatsStore((dir_ / "stats.db").string()));
    // Opens the same file as the store above: the SMTP counters and the archiving figures share
    // one database.
    archiving_ = Must(db::OpenArchivingStatsStore((dir_ / "stats.db").string()));
    events_ = Must(db::OpenEventStore((dir_ / "events.db").string()));
    queue_ = Must(db::OpenSMTPQueueStore((dir_ / "smtp_queue.db").string()));
    settings_ = std::make_unique<settings::FileSettingsStore>((dir_ / "settings.json").string(),
                                                              "/dev/log");
    if (auto s = settings_->CreateDefault(); !s) throw std::runtime_error(s.error().message());
    // The third domain gets no traffic in any test, to show that such a domain is left out.
    for (auto d : {"a.example.com", "b.example.com", "quiet.example.com"}) {
      Must(core_->HostedEmailDomainCreate(d));
    }
    // The stores are passed as plain pointers and stay owned by the fixture. The index and the
    // certificates are not set, so Collect has to manage with both null.
    sources_ = {.core = core_.get(),
                .stats = stats_.get(),
                .archiving_stats = archiving_.get(),
                .events = events_.get(),
                .smtp_queue = queue_.get(),
                .settings = settings_.get(),
                .disks =
                    [] {
                      // Deliberately not in order of use, so that the sorting shows; the
                      // percentages 50, 95 and 85 also reach each of the three cell classes.
                      return std::vector<hostinfo::DiskInfo>{
                          {"/", "20 GiB", "10 GiB", "10 GiB", 50},
                          {"/data", "1.5 TiB", "1.4 TiB", "80 GiB", 95},
                          {"/var", "100 GiB", "85 GiB", "15 GiB", 85}};
                    },
                .now = [] { return At(kNow); },
                .zone = Zone("Asia/Tokyo"),
                .decrypt = [](std::string_view blob) { return encomp::Decrypt(kKey, blob); },
                .send =
                    [this](const smtpclient::Composer& c, const smtpclient::SendOptions& o) {
                      // Stores copies and reports success, so a test can inspect the message after
                      // the sending function has returned.
                      sent_.push_back({c, o});
                      return Status();
                    }};
    // The old default has to be read before it is replaced, or TearDown could not put it back for
    // the tests that follow.
    previous_ = logger::Default();
    logger::SetDefault(capture_);
  }
  void TearDown() override {
    logger::SetDefault(previous_);
    fs::remove_all(dir_);
  }

  // Static, so the now function in sources_ can use it without capturing the fixture.
  static constexpr std::int64_t kNow = Epoch(2024, 5, 16, 16, 1, 1);

  // A message archived at `t` (UTC) from `from` to `to`, of `size` raw and `stored` bytes.
  void Archive(std::int64_t t, std::string from, std::vector<std::string> to, std::int64_t size,
               std::int64_t stored) {
    // The sender's domain is whatever follows the "@". The saved size is derived from the other
    // two, so the stored size should not exceed the raw one.
    backends::MessageAccounts m{.FromEmail = from,
                                .FromDomain = from.substr(from.find('@') + 1),
                                .EnvelopeTos = std::move(to),
                                .Date = {.unix_seconds = t, .utc_offset_seconds = 0}};
    backends::NewMessageStatistics s{
        .MsgSize = size, .MsgArchivedSize = stored, .MsgSavedSize = size - stored};
    if (auto st = archiving_->AddArchivedMessage(m, s); !st) {
      throw std::runtime_error(st.error().message());
    }
  }

  // Writes both records of a rejection: the event carries the reason, the statistics store the
  // bare count. The report shows a total and a list by reason, and they agree only when both are
  // written.
  void Reject(std::int64_t t, std::string reason) {
    tables::SMTPEvent e{.IP = "192.0.2.9", .Reply = "rejected", .Reason = reason, .Epoch = t};
    events_->LogSMTPEvent(e);
    stats_->IncreaseNumRejected({.unix_seconds = t});
  }

  // A configuration that can be used as it stands; tests spoil a single field of it to provoke one
  // particular refusal.
  tables::NotificationEmail Config() {
    return {.SMTPHost = "smtp.example.com",
            .SMTPPort = 587,
            .SMTPSecure = "tls",
            .SMTPUsername = "reports",
            .SMTPPassword = Must(SealPassword(
                "s3cret", [](std::string_view p) { return encomp::Encrypt(kKey, p); })),
            .DisplayName = "Korvid"};
  }

  struct Sent {
    smtpclient::Composer composer;
    smtpclient::SendOptions options;
  };

  fs::path dir_;
  std::unique_ptr<db::core::CoreDB> core_;
  std::unique_ptr<backends::StatsBackend> stats_;
  std::unique_ptr<backends::ArchivingStatsBackend> archiving_;
  std::unique_ptr<backends::EventBackend> events_;
  std::unique_ptr<backends::SMTPQueueBackend> queue_;
  std::unique_ptr<settings::FileSettingsStore> settings_;
  // Declared after the stores it points to, so it is destroyed before them.
  Sources sources_;
  std::vector<Sent> sent_;
  std::shared_ptr<CaptureLogger> capture_ = std::make_shared<CaptureLogger>();
  std::shared_ptr<logger::Logger> previous_;
};

TEST_F(ReportTest, FiguresOfTheLocalDayBefore) {
  // Yesterday in Tokyo is 2024-05-15 15:00 to 2024-05-16 15:00 UTC.
  const std::int64_t early = Epoch(2024, 5, 15, 16, 10);   // 01:10 in Tokyo
  const std::int64_t late = Epoch(2024, 5, 16, 14, 50);    // 23:50 in Tokyo
  const std::int64_t before = Epoch(2024, 5, 15, 14, 59);  // the day before yesterday
  const std::int64_t today = Epoch(2024, 5, 16, 15, 30);   // today in Tokyo, yesterday in UTC
  // One message between two hosted domains: it counts as sent for the first and received for the
  // second, and as archived for both.
  Archive(early, "ann@a.example.com", {"bob@b.example.com"}, 3000, 1000);
  Archive(early, "x@outside.example.net", {"bob@b.example.com", "cy@b.example.com"}, 2048, 1024);
  Archive(late, "y@outside.example.net", {"bob@b.example.com"}, 1536 * 1024, 1024 * 1024);
  Archive(before, "ann@a.example.com", {"z@outside.example.net"}, 100, 100);
  Archive(today, "ann@a.example.com", {"z@outside.example.net"}, 100, 100);
  for (std::int64_t t : {early, late, late}) stats_->IncreaseNumQueued({.unix_seconds = t});
  // Falls after midnight in Tokyo, so the expected count stays at the three above.
  stats_->IncreaseNumQueued({.unix_seconds = today});
  stats_->IncreaseNumDuplicated({.unix_seconds = late});
  stats_->IncreaseNumError({.unix_seconds = early});
  stats_->IncreaseNumRetry({.unix_seconds = early});
  Reject(early, "not_archiving_address");
  Reject(late, "not_archiving_address");
  Reject(late, "no_auth");
  Reject(before, "no_auth");
  Reject(today, "spam");

  const ReportData d = Collect(sources_, At(kNow));
  EXPECT_EQ(d.Now, "01:01:01");
  // The messages waiting in the queue now, of which there are none; the counter checked next is
  // yesterday's intake.
  EXPECT_EQ(d.NumQueued, 0);
  EXPECT_EQ(d.SMTPQueueInfo.NumQueued, 3u);
  EXPECT_EQ(d.SMTPQueueInfo.NumRejected, 3u);
  EXPECT_EQ(d.SMTPQueueInfo.NumDuplicated, 1u);
  EXPECT_EQ(d.SMTPQueueInfo.NumErrors, 1u);
  EXPECT_EQ(d.SMTPQueueInfo.NumRetries, 1u);
  ASSERT_EQ(d.SMTPQueueInfo.RejectCounters.size(), 2u);
  // The more frequent reason comes first, although the rejections are spread over the day.
  EXPECT_EQ(d.SMTPQueueInfo.RejectCounters[0].Reason, "not_archiving_address");
  EXPECT_EQ(d.SMTPQueueInfo.RejectCounters[0].Total, 2);
  EXPECT_EQ(d.SMTPQueueInfo.RejectCounters[1].Reason, "no_auth");
  EXPECT_EQ(d.SMTPQueueInfo.RejectCounters[1].Total, 1);

  ASSERT_EQ(d.GlobalArchivingInfo.size(), 2u);
  EXPECT_EQ(d.GlobalArchivingInfo[0].Title, "Yesterday (May 16)");
  EXPECT_EQ(d.GlobalArchivingInfo[0].ArchivedMessages, 3u);
  EXPECT_EQ(d.GlobalArchivingInfo[0].SizeRaw, "1.5 MiB");       // 3000 + 2048 + 1.5 MiB
  EXPECT_EQ(d.GlobalArchivingInfo[0].SizeArchived, "1.0 MiB");  // 1000 + 1024 + 1 MiB
  EXPECT_EQ(d.GlobalArchivingInfo[1].Title, "Total");
  // The total has no day limit: yesterday's three and the two messages just outside that day.
  EXPECT_EQ(d.GlobalArchivingInfo[1].ArchivedMessages, 5u);

  // Most archived first; a hosted domain without traffic is left out.
  ASSERT_EQ(d.DomainsStats.size(), 2u);
  EXPECT_EQ(d.DomainsStats[0].Domain, "b.example.com");
  EXPECT_EQ(d.DomainsStats[0].Archived, 3);
  // Recipients are counted, not messages: one, two and one make four, from three archived
  // messages.
  EXPECT_EQ(d.DomainsStats[0].Received, 4);
  EXPECT_EQ(d.DomainsStats[0].Sent, 0);
  EXPECT_EQ(d.DomainsStats[1].Domain, "a.example.com");
  EXPECT_EQ(d.DomainsStats[1].Archived, 1);
  EXPECT_EQ(d.DomainsStats[1].Sent, 1);
  // 3000 / 1024 is about 2.93; the messages of the neighbouring days, 100 bytes each, are not in
  // it.
  EXPECT_EQ(d.DomainsStats[1].SizeRaw, "2.9 KiB");

  ASSERT_EQ(d.Disks.size(), 3u);
  EXPECT_EQ(d.Disks[0].Mountpoint, "/data");
  EXPECT_EQ(d.Disks[2].Mountpoint, "/");

  const std::string html = RenderHTML(d);
  // Fragments with neighbouring cells also fix the column order: the archived size stands before
  // the raw one.
  for (std::string_view want :
       {"SMTP queue is empty (at 01:01:01).", "SMTP Queue", "SMTP Rejections",
        "<td>not_archiving_address</td><td>2</td>", "Server Archiving Info",
        "<td>Yesterday (May 16)</td><td>3</td><td>1.0 MiB</td><td>1.5 MiB</td>",
        "Domain Archiving Info", "<td>b.example.com</td><td>3</td><td>0</td><td>4</td>",
        "Full-Text Index (FTS) Database", "<td class=\"danger\">95%</td>",
        "<td class=\"warning\">85%</td>", "<td class=\"success\">50%</td>",
        "<td class=\"warning\">3</td>", "<td class=\"danger\">1</td>"}) {
    EXPECT_NE(html.find(want), std::string::npos) << want << "\n" << html;
  }
  EXPECT_LT(html.find("b.example.com"), html.find("a.example.com"));
  EXPECT_EQ(html.find("quiet.example.com"), std::string::npos);
}

TEST_F(ReportTest, ADayWithoutActivity) {
  // More than two weeks earlier, so it can appear in the total alone.
  Archive(Epoch(2024, 5, 1, 10, 0), "ann@a.example.com", {"bob@b.example.com"}, 500, 400);
  const ReportData d = Collect(sources_, At(kNow));
  EXPECT_EQ(d.GlobalArchivingInfo[0].ArchivedMessages, 0u);
  // Nothing archived gives an empty text instead of a size of zero, hence the two empty cells
  // looked for below.
  EXPECT_EQ(d.GlobalArchivingInfo[0].SizeRaw, "");
  EXPECT_EQ(d.GlobalArchivingInfo[0].SizeArchived, "");
  EXPECT_EQ(d.GlobalArchivingInfo[1].ArchivedMessages, 1u);
  EXPECT_EQ(d.GlobalArchivingInfo[1].SizeArchived, "400 B");
  EXPECT_TRUE(d.DomainsStats.empty());
  const std::string html = RenderHTML(d);
  EXPECT_NE(html.find("<td>Yesterday (May 16)</td><td>0</td><td></td><td></td>"), std::string::npos)
      << html;
  // Sections without rows are left out with their headings, not shown as empty tables.
  EXPECT_EQ(html.find("SMTP Rejections"), std::string::npos);
  EXPECT_EQ(html.find("Domain Archiving Info"), std::string::npos);
  EXPECT_EQ(html.find("a.example.com"), std::string::npos);
}

TEST_F(ReportTest, OutsideTextsAreEscaped) {
  // 10:00 in Tokyo on the reported day, so the reason does reach the table of rejections.
  Reject(Epoch(2024, 5, 16, 1, 0), "<script>alert(1)</script>");
  ReportData d = Collect(sources_, At(kNow));
  // Replaces the collected disks, whose mount points hold nothing to escape.
  d.Disks = {{"/mnt/<b>&x", "1 GiB", "1 GiB", "0 B", 100}};
  const std::string html = RenderHTML(d);
  // The template has no script element of its own, so a match could only come from the data.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(html.find("/mnt/&lt;b&gt;&amp;x"), std::string::npos);
}

TEST_F(ReportTest, SendsToTheValidAdministratorsThroughTheConfiguredServer) {
  // Of the five entries two remain: the one without an address and the one with a line break are
  // dropped, the repeated one is kept once, and the order is preserved.
  auto s = SendDailyArchivingReport(
      sources_,
      {"not an address", "root@example.com", "evil@example.com\r\nRCPT TO:<x@y.com>",
       "ops@example.org", "root@example.com"},
      Config());
  ASSERT_TRUE(s.has_value()) << s.error().message();
  ASSERT_EQ(sent_.size(), 1u);
  const auto& [c, o] = sent_[0];
  EXPECT_EQ(c.to, (std::vector<std::string>{"root@example.com", "ops@example.org"}));
  // The date is the local day of sending, May 17 in Tokyo, while it is still May 16 in UTC and the
  // figures are those of May 16.
  EXPECT_EQ(c.subject, "Korvid Daily Archiving Report (2024-05-17)");
  EXPECT_EQ(c.from_name, "Korvid");
  EXPECT_EQ(c.from_address, "reports");
  EXPECT_TRUE(c.text_body.empty());
  EXPECT_NE(c.html_body.find("Server Archiving Info"), std::string::npos);
  EXPECT_EQ(o.host, "smtp.example.com");
  EXPECT_EQ(o.port, "587");
  // The setting "tls" means an upgrade of a plain connection, not TLS from the first byte.
  EXPECT_TRUE(o.starttls);
  EXPECT_FALSE(o.implicit_tls);
  EXPECT_TRUE(o.verify_cert);
  // The configuration holds the sealed form; the sender gets the opened one.
  EXPECT_EQ(o.password, "s3cret");
  EXPECT_EQ(capture_->lines().back(), "Sent daily archiving report.");
}

TEST_F(ReportTest, RefusesAnUnusableConfigurationOrNoRecipient) {
  auto config = Config();
  config.SMTPPort = 0;
  auto s = SendDailyArchivingReport(sources_, {"root@example.com"}, config);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "invalid notification email config");
  s = SendDailyArchivingReport(sources_, {"root", "two words@example.com"}, Config());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "no recipients specified for daily archiving report");
  // A sealed password that does not open with the key is not sent.
  config = Config();
  // Four base64 characters pass the length check and decode, so the refusal comes from decrypting.
  config.SMTPPassword = "sealed:AAAA";
  s = SendDailyArchivingReport(sources_, {"root@example.com"}, config);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed in opening the notification password");
  // Covers all three refusals above: each returned before the sender was called.
  EXPECT_TRUE(sent_.empty());
  // A failed send is an error of its own.
  sources_.send = [](const smtpclient::Composer&, const smtpclient::SendOptions&) -> Status {
    return Fail("connection refused");
  };
  s = SendDailyArchivingReport(sources_, {"root@example.com"}, Config());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "failed in sending email of daily archiving report: connection refused");
}

// The steps build on each other: first no configuration, then one without recipients, then both.
// The job returns nothing, so its log line is the only sign of why no mail went out.
TEST_F(ReportTest, TheNightlyJobSendsOnlyWithAConfiguration) {
  DailyArchivingReport(sources_);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(capture_->lines().back(),
            "Skip sending daily archiving report due to no notification config.");

  ASSERT_TRUE(core_->UpdateNotificationConfig(Config()).has_value());
  DailyArchivingReport(sources_);
  // The default settings name no administrator.
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(capture_->lines().back(),
            "Failed in sending email notification: no recipients specified for daily archiving "
            "report");

  // Reads, changes and writes back the whole settings, so the other defaults are kept.
  auto s = Must(settings_->Get());
  s.admin_emails = {"root@example.com"};
  ASSERT_TRUE(settings_->Update(s).has_value());
  DailyArchivingReport(sources_);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].composer.to, std::vector<std::string>{"root@example.com"});
}

// If the cipher adds a fixed number of bytes, the lengths 1, 2 and 3 lead to blobs with each of
// the base64 paddings: none, one and two.
TEST(Password, SealedWithTheKeyAndOpenedBack) {
  auto encrypt = [](std::string_view p) { return encomp::Encrypt(kKey, p); };
  auto decrypt = [](std::string_view b) { return encomp::Decrypt(kKey, b); };
  for (const std::string& pw :
       std::vector<std::string>{"a", "ab", "abc", "pässwörd with spaces", std::string(100, 'x')}) {
    const std::string sealed = Must(SealPassword(pw, encrypt));
    EXPECT_TRUE(sealed.starts_with("sealed:"));
    // Very short passwords can occur in the sealed text by chance; "a" is already part of the
    // prefix.
    if (pw.size() > 3) {
      EXPECT_EQ(sealed.find(pw), std::string::npos);
    }
    EXPECT_EQ(Must(OpenPassword(sealed, decrypt)), pw);
  }
  // A password stored before sealing is used as it is.
  EXPECT_EQ(Must(OpenPassword("plain-old", decrypt)), "plain-old");
  // A key of the same length with other content, so the failure is due to the mismatch and not to
  // a malformed key.
  auto wrong_key = [](std::string_view b) {
    return encomp::Decrypt("fedcba9876543210fedcba9876543210", b);
  };
  EXPECT_FALSE(OpenPassword(Must(SealPassword("pw", encrypt)), wrong_key).has_value());
}

}  // namespace
}  // namespace korvid::report
