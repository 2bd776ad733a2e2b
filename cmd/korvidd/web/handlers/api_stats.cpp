// The statistics half of the "/api" group: the archive's all-time figures and those of one
// domain or mailbox, for monitoring scripts and the dashboard's charts.
#include <fmt/format.h>

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cmd/korvidd/web/app/respond.h"
#include "cmd/korvidd/web/handlers/handlers.h"
#include "cmd/korvidd/web/livestats/labels.h"
#include "corekit/emailutils/emailutils.h"
#include "corekit/logger/logger.h"
#include "corekit/strings.h"
#include "corekit/timeutils/timeutils.h"
#include "internal/backends/archiving_stats.h"

namespace korvid::web::handlers {

namespace {

using app::Ctx;
using logger::Esc;
using nlohmann::json;

// A series of /api/archiving_stats/last asks for at most this many periods (more than a year of
// hours, centuries of months): a bound on what one call makes the store read.
constexpr std::int64_t kMaxPeriods = 10000;

// nlohmann::json turns a list of pairs that each start with a string into an object. The key names
// are what callers read, so renaming one breaks their scripts.
json GlobalJSON(const backends::GlobalArchivingStats& s) {
  return {{"msgs", s.Msgs},
          {"msg_size", s.MsgSize},
          {"msg_archived_size", s.MsgArchivedSize},
          {"msg_saved_size", s.MsgSavedSize},
          {"attachments", s.Attachments},
          {"att_size", s.AttSize},
          {"att_archived_size", s.AttArchivedSize},
          {"att_saved_size", s.AttSavedSize}};
}

// The three times are left out when they are 0, so a caller never takes 0 for a real moment. The
// counts and sizes are written even when they are 0.
json StatsJSON(const backends::ArchivingStats& s) {
  json j;
  if (s.T != 0) j["time"] = s.T;
  j["num_sent"] = s.NumSent;
  j["num_received"] = s.NumReceived;
  j["sent_size"] = s.SentSize;
  j["received_size"] = s.ReceivedSize;
  if (s.FirstArchived != 0) j["first_archived"] = s.FirstArchived;
  if (s.LastArchived != 0) j["last_archived"] = s.LastArchived;
  j["num_archived"] = s.NumArchived;
  j["num_duplicated_atts"] = s.NumDuplicatedAtts;
  j["num_attachments"] = s.NumAttachments;
  j["msg_size"] = s.MsgSize;
  j["msg_archived_size"] = s.MsgArchivedSize;
  j["msg_saved_size"] = s.MsgSavedSize;
  j["att_size"] = s.AttSize;
  j["att_archived_size"] = s.AttArchivedSize;
  j["att_saved_size"] = s.AttSavedSize;
  return j;
}

// Accepts a decimal integer only if it fills the whole text: "12" gives 12 and "-5" gives -5,
// while "12x", "+5", an empty text and a number too large for 64 bits give nullopt. Blanks are not
// skipped, so callers trim first.
std::optional<std::int64_t> ParseInt(std::string_view text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Every value of the repeatable integer parameter `name`; nullopt when one is no integer.
std::optional<std::vector<std::int64_t>> QueryInts(const Ctx& ctx, std::string_view name) {
  // With no value for the parameter the result is an empty list, which is not an error.
  // "year=2023&year=2024" gives {2023, 2024}; one bad value discards the others too.
  std::vector<std::int64_t> out;
  for (const std::string& text : ctx.req.QueryAll(name)) {
    auto v = ParseInt(strings::Trim(text));
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// GET /api/archiving_stats/global
Status APIGlobalArchivingStats(Ctx& ctx) {
  auto stats = ctx.deps.archiving_stats->GetGlobalArchivingStats();
  if (!stats) {
    // The log gets the store's error; the caller gets only a fixed code.
    logger::Error("[API] Failed in getting global archiving stats: {}", stats.error());
    app::JSONError(ctx, "INTERNAL_SERVER_ERROR");
    return Ok();
  }
  app::JSONSuccessMap(ctx, {{"data", GlobalJSON(*stats)}});
  return Ok();
}

// GET /api/archiving_stats?account=...&year=...&month=...&day=...&hour=...
Status APIPerAccountArchivingStats(Ctx& ctx) {
  backends::QueryParams params;
  params.Account = strings::Lower(strings::Trim(ctx.req.Query("account").value_or("")));
  auto year = QueryInts(ctx, "year");
  auto month = QueryInts(ctx, "month");
  auto day = QueryInts(ctx, "day");
  auto hour = QueryInts(ctx, "hour");
  // One malformed value refuses the call, so a typing error cannot quietly widen the query.
  if (!year || !month || !day || !hour) {
    app::JSONError(ctx, "INVALID_PARAM");
    return Ok();
  }
  params.Year = std::move(*year);
  params.Month = std::move(*month);
  params.Day = std::move(*day);
  params.Hour = std::move(*hour);
  auto stats = ctx.deps.archiving_stats->QueryStats(params);
  if (!stats) {
    app::JSONError(ctx, stats.error().message());
    return Ok();
  }
  // Created as an array so that a query without results answers [] and not null.
  json data = json::array();
  for (const auto& s : *stats) data.push_back(StatsJSON(s));
  app::JSONSuccessMap(ctx, {{"data", std::move(data)}});
  return Ok();
}

// The domain or mailbox of /api/archiving_stats/last: "domain" when it is a domain name, else
// "mailbox" when it is one address; nullopt when neither.
std::optional<std::string> LastStatsAccount(const Ctx& ctx) {
  // The domain is tried first, so when both parameters are valid the mailbox is ignored. The
  // result is in lower case either way.
  const std::string domain(strings::Trim(ctx.req.Query("domain").value_or("")));
  if (emailutils::IsDomain(domain)) return strings::Lower(domain);
  const std::string mailbox(strings::Trim(ctx.req.Query("mailbox").value_or("")));
  if (emailutils::IsWholeEmail(mailbox)) return strings::Lower(mailbox);
  return std::nullopt;
}

// GET /api/archiving_stats/last?domain=...|mailbox=...&hour=N|day=N|month=N
Status APIStatsLast(Ctx& ctx) {
  auto account = LastStatsAccount(ctx);
  if (!account) {
    app::JSONError(ctx, "INVALID_ACCOUNT");
    return Ok();
  }
  // A parameter that is not given stays 0, which below means that no series was asked for.
  std::map<std::string_view, std::int64_t> counts;
  for (std::string_view name : {"hour", "day", "month"}) {
    counts[name] = 0;
    auto text = ctx.req.Query(name);
    if (!text) continue;
    auto v = ParseInt(strings::Trim(*text));
    // Only the upper bound is checked here: 10000 passes, 10001 is refused, and a negative number
    // goes on to the branch below.
    if (!v || *v > kMaxPeriods) {
      app::JSONError(ctx, "INVALID_PARAM");
      return Ok();
    }
    counts[name] = *v;
  }

  json data = json::object();
  json order = json::array();
  // The test is for "not 0", so a lone negative count enters this branch but selects no series.
  // "hour=-1" therefore answers with an empty "t" and no figures, and not with the figures of the
  // other branch.
  if (counts["hour"] != 0 || counts["day"] != 0 || counts["month"] != 0) {
    std::optional<livestats::Series> series;
    // The coarsest unit wins: "month=3&day=7" gives three months and ignores the days. The
    // constant is copied, and only the copy's count is changed.
    if (counts["month"] > 0) {
      series = livestats::kMonthly;
      series->count = counts["month"];
    } else if (counts["day"] > 0) {
      series = livestats::kDaily;
      series->count = counts["day"];
    } else if (counts["hour"] > 0) {
      series = livestats::kHourly;
      series->count = counts["hour"];
    }
    std::vector<std::string> labels;
    std::vector<std::int64_t> keys;
    if (series) {
      // API callers carry their token's account's zone; browsers their session's.
      const std::string zone = ctx.sess ? ctx.sess->Timezone : "";
      // deps.now, when set, replaces the system clock, which makes the periods repeatable.
      const std::int64_t now = ctx.deps.now ? ctx.deps.now() : timeutils::UnixNow();
      auto periods = livestats::GenStatsLabels(*series, zone, now);
      if (!periods) {
        logger::Error("[API] Failed in generating last stats: {}, {}", Esc{*account},
                      periods.error());
        app::JSONError(ctx, "INTERNAL_SERVER_ERROR");
        return Ok();
      }
      // The two lists run in parallel: labels[i] names the period whose key in the store is
      // keys[i].
      labels = std::move(periods->labels);
      keys = std::move(periods->keys);
    }
    if (!keys.empty()) {
      auto stats = ctx.deps.archiving_stats->GetPerAccountArchivingStats(*account, keys);
      if (!stats) {
        logger::Error("[API] Failed in getting last stats: {}, {}", Esc{*account}, stats.error());
        app::JSONError(ctx, "INTERNAL_SERVER_ERROR");
        return Ok();
      }
      // Holds pointers into *stats, so that vector must stay unchanged while the map is in use.
      std::map<std::int64_t, const backends::ArchivingStats*> by_key;
      for (const auto& s : *stats) by_key[s.T] = &s;
      for (std::size_t i = 0; i < labels.size(); ++i) {
        auto it = by_key.find(keys[i]);
        // The store may have no row for a period. Such a period still gets an entry, holding only
        // its "time", so the series has no gaps.
        data[labels[i]] = it != by_key.end() ? StatsJSON(*it->second) : json{{"time", keys[i]}};
        order.push_back(labels[i]);
      }
    }
  } else {
    // Without a count, no keys are passed. Each row then goes under its own time written as text.
    auto stats = ctx.deps.archiving_stats->GetPerAccountArchivingStats(*account, std::nullopt);
    if (!stats) {
      logger::Error("[API] Failed in getting last stats: {}, {}", Esc{*account}, stats.error());
      app::JSONError(ctx, "INTERNAL_SERVER_ERROR");
      return Ok();
    }
    for (const auto& s : *stats) {
      const std::string key = std::to_string(s.T);
      data[key] = StatsJSON(s);
      order.push_back(key);
    }
  }
  // A JSON object of this library sorts its keys, so the order of the periods would be lost; "t"
  // lists the labels in the order in which they were generated.
  data["t"] = std::move(order);
  app::JSONSuccessMap(ctx, {{"data", std::move(data)}});
  return Ok();
}

}  // namespace

// Adds the three handlers to the shared map. Assigning through [] replaces a handler already
// registered under the same name, so the names must be unique across the groups.
void RegisterAPIStats(app::HandlerMap& handlers) {
  handlers["APIGlobalArchivingStats"] = APIGlobalArchivingStats;
  handlers["APIPerAccountArchivingStats"] = APIPerAccountArchivingStats;
  handlers["APIStatsLast"] = APIStatsLast;
}

}  // namespace korvid::web::handlers
