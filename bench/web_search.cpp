// What the search pages cost on top of the index: the search fragment and the message body
// fragment over HTTP, beside the same searches called directly on the index, in the same run.
//
//   bench_web_search --base BASEDIR --url http://127.0.0.1:PORT [--user NAME] [--queries N]
//                    [--bodies N] [--limit N] [--daemon-pid PID] [--queries-out FILE]
//                    [--trace FILE]
//
// Reads the password of NAME (default "auditor") from the first line of standard input and
// signs in like a browser (the sign-in page's CSRF cookie, then the form). Opens the daemon's
// active index read-only, as bench_search --base does, so the daemon keeps running, and builds
// bench_search's query mix from it, without the kinds that restrict the owner (an auditor's
// page has no owner). Then, one request or call at a time, HTTP on one keep-alive connection:
//
//   search  POST /search/ssr/emails with the mix's form fields, beside SearchMessages with the
//           same forms in the same order, marking matched words as the daemon does; the
//           data-total of each page's result list is checked against the index's total, so
//           that both sides answer the same question.
//   body    GET /ssr/body/:huid?escaped_keyword=WORD for messages and words those searches
//           found, beside GetMessageBriefInfo with the same message and word.
//   floor   GET of a small static file over the same connection: what any request costs.
//
// Every request and call runs once untimed first, so both sides meet warm caches; then each
// page request is timed followed by its bare call, so that other work on the machine weighs
// on both alike. Prints p50/p99 of each side, per kind of search and overall, the ratio
// page/bare at p99 beside the target, the daemon's CPU time per request when its PID is given,
// and one final JSON line. --queries-out writes the page's queries for
// web_search_browser.mjs; --trace writes every timed latency, in order, to a file. Nothing is
// asserted; the exit status is 1 when a request failed or a total differed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/search_mix.h"
#include "bench/web_form.h"
#include "corekit/error.h"
#include "corekit/httpclient/httpclient.h"
#include "internal/cfg/paths.h"
#include "internal/fts/index/active_reader.h"
#include "internal/fts/index/index.h"
#include "internal/fts/index/search.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace idx = korvid::fts::index;
namespace httpclient = korvid::httpclient;
using korvid::Fail;
using korvid::Ok;
using korvid::Result;
using korvid::Status;
using korvid::bench::Fields;
using korvid::bench::FormEncode;
using korvid::bench::Kind;
using korvid::bench::MixQuery;
using korvid::bench::Percentile;
using korvid::bench::SearchPageFields;
using korvid::forms::SearchForm;

constexpr double kTargetRatio = 1.5;
constexpr const char* kSearchPath = "/search/ssr/emails";
constexpr const char* kBodyPath = "/ssr/body/";
constexpr const char* kFloorPath = "/static/js/otp.js";
constexpr std::size_t kShownProblems = 5;
// The zone the search page reads dates in for a caller who chose none.
constexpr const char* kPageTimezone = "UTC";

// The bare calls mark matched words as the daemon's index does (cfg::HighlightStartMark and
// its end mark: random per process, always of this form and length), so that both sides do
// the same highlighting work; without marks the index skips it.
idx::SearchOptions DaemonLikeOptions() {
  idx::SearchOptions o;
  o.marks = {"korvid-search-highlight-4f1c9a7e02-mark",
             "korvid-search-highlight-b83d5e6f17-endmark"};
  return o;
}

double Millis(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// CPU seconds a process has used so far (all threads); nullopt when it cannot be read.
std::optional<double> ProcessCpuSeconds(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  std::string field;
  for (std::size_t i = close + 2; i <= stat.size(); ++i) {
    if (i == stat.size() || stat[i] == ' ') {
      fields.push_back(std::move(field));
      field.clear();
    } else {
      field += stat[i];
    }
  }
  if (fields.size() < 13) return std::nullopt;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::strtod(fields[11].c_str(), nullptr) + std::strtod(fields[12].c_str(), nullptr)) /
         ticks;
}

// The value of cookie `name` in a Set-Cookie header value.
std::optional<std::string> SetCookieValue(std::string_view header, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  if (!header.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = header.substr(prefix.size());
  return std::string(rest.substr(0, rest.find(';')));
}

// A signed-in browser of the web server: its cookies and the CSRF token its forms carry, and
// one libcurl client whose single connection is kept alive between requests.
//
// Thread-safety: one thread at a time; the benchmark sends one request after the other so that
// every request meets the same open connection.
class WebSession {
 public:
  static Result<std::unique_ptr<WebSession>> SignIn(std::string base_url, std::string_view user,
                                                    std::string_view password) {
    auto client = httpclient::Client::New({.connect_timeout = std::chrono::seconds(10),
                                           .timeout = std::chrono::seconds(120),
                                           .user_agent = "korvid-bench"});
    if (!client) return Fail(client.error());
    std::unique_ptr<WebSession> s(new WebSession(std::move(base_url), std::move(*client)));
    if (auto st = s->Login(user, password); !st) return Fail(st.error());
    return s;
  }

  Result<httpclient::Response> Get(const std::string& target, bool fragment) {
    httpclient::Request r{.method = "GET", .url = base_ + target};
    r.headers = Headers(fragment);
    return Send(r);
  }

  // Posts `fields` and the CSRF token; a fragment is asked for as htmx asks, a page as a
  // browser does (htmx requests get HX-Redirect where a page gets a redirect).
  Result<httpclient::Response> PostForm(const std::string& path, Fields fields, bool fragment) {
    fields.emplace_back("csrf_token", csrf_);
    const std::string body = FormEncode(fields);
    httpclient::Request r{.method = "POST", .url = base_ + path, .body = body};
    r.headers = Headers(fragment);
    r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    return Send(r);
  }

 private:
  WebSession(std::string base_url, std::unique_ptr<httpclient::Client> client)
      : base_(std::move(base_url)), client_(std::move(client)) {}

  std::vector<std::pair<std::string, std::string>> Headers(bool fragment) const {
    std::vector<std::pair<std::string, std::string>> h;
    std::string cookie = "csrf_token=" + csrf_;
    if (!session_.empty()) cookie += "; session_id=" + session_;
    h.emplace_back("Cookie", std::move(cookie));
    if (fragment) h.emplace_back("HX-Request", "true");  // as htmx sends it
    return h;
  }

  // Sends `r` and keeps the cookies the answer sets.
  Result<httpclient::Response> Send(const httpclient::Request& r) {
    auto res = client_->Do(r);
    if (!res) return Fail(res.error());
    const std::string set = res->Header("set-cookie");
    if (auto v = SetCookieValue(set, "csrf_token"); v && !v->empty()) csrf_ = *v;
    if (auto v = SetCookieValue(set, "session_id"); v) session_ = *v;
    return res;
  }

  Status Login(std::string_view user, std::string_view password) {
    auto page = Get("/", false);
    if (!page) return Fail(page.error().Wrap("failed in reading the sign-in page"));
    if (csrf_.empty()) return Fail("the sign-in page set no CSRF cookie");
    auto r = PostForm("/", {{"username", std::string(user)}, {"password", std::string(password)}},
                      false);
    if (!r) return Fail(r.error().Wrap("failed in signing in"));
    const std::string where = r->Header("location");
    if (session_.empty() || r->status / 100 != 3) {
      // The location carries the message code (never a secret); nothing else is shown.
      return Fail("signing in as {} failed: status {}, sent to {}", user, r->status, where);
    }
    // The landing page's answer carries the CSRF cookie this session's forms use.
    auto landing = Get(where.empty() || where.front() != '/' ? "/search" : where, false);
    if (!landing) return Fail(landing.error().Wrap("failed in reading the page after sign-in"));
    return Ok();
  }

  const std::string base_;
  const std::unique_ptr<httpclient::Client> client_;
  std::string csrf_;
  std::string session_;
};

// A message to read and the word to mark in it.
struct BodyQuery {
  std::string huid;
  std::string keyword;
};

// One timed pass: a latency per request, in the order sent, and what went wrong.
struct Pass {
  std::vector<double> ms;
  std::size_t errors = 0;
  std::vector<std::string> problems;  // the first few, for the report
  double daemon_cpu_s = 0;            // over the pass, when the daemon's PID is known
  std::uint64_t bytes = 0;            // response bodies

  void Problem(std::string text) {
    ++errors;
    if (problems.size() < kShownProblems) problems.push_back(std::move(text));
  }
};

struct Options {
  std::string base, url, user = "auditor", daemon_pid, queries_out, trace;
  std::size_t queries = 300, bodies = 200;
  std::int64_t limit = 50;
};

// The searches an auditor's search page can ask: the mix without its owner kinds, each form
// with the page's page size (a deep page kept as deep in the results), its dates widened to
// whole days as the page's date picker gives them, and the time zone the page reads them in
// for a session without one of its own (the form has no time zone field).
std::vector<Kind> PageKinds(const std::vector<Kind>& mix, std::int64_t limit) {
  std::vector<Kind> out;
  for (const Kind& k : mix) {
    if (!k.owners.empty()) continue;
    Kind page = k;
    for (SearchForm& f : page.forms) {
      if (f.Page > 1) f.Page = std::max<std::int64_t>(1, f.Page * f.Limit / limit);
      f.Limit = limit;
      if (!f.DateStart.empty()) f.DateStart = f.DateStart.substr(0, 10) + " 00:00";
      if (!f.DateEnd.empty()) f.DateEnd = f.DateEnd.substr(0, 10) + " 23:59";
      f.Timezone = kPageTimezone;
    }
    out.push_back(std::move(page));
  }
  return out;
}

class Bench {
 public:
  Bench(Options o, idx::SearchFunc search, WebSession& web)
      : o_(std::move(o)), search_(std::move(search)), web_(web) {}

  int Run(const std::vector<Kind>& mix_kinds) {
    kinds_ = PageKinds(mix_kinds, o_.limit);
    if (kinds_.empty()) return std::fprintf(stderr, "bench_web_search: no query fits\n"), 1;
    for (std::size_t i = 0; i < o_.queries; ++i) queries_.push_back(QueryAt(kinds_, i));
    if (!o_.queries_out.empty()) {
      if (auto s = WriteQueries(); !s) {
        return std::fprintf(stderr, "bench_web_search: %s\n", s.error().message().c_str()), 1;
      }
    }

    // Untimed: every request and call once; the bare pass also finds the bodies to read.
    std::printf("warming up: %zu searches each way\n", queries_.size());
    std::fflush(stdout);
    totals_.assign(queries_.size(), 0);
    {
      Pass ignored;
      for (std::size_t i = 0; i < queries_.size(); ++i) BareSearch(i, true, ignored);
    }
    PickBodies();
    search_page_ = Answers(kSearchPath, [&] {
      return web_.PostForm(kSearchPath, SearchPageFields(queries_.front().form), true);
    });
    body_page_ = !bodies_.empty() && Answers(kBodyPath, [&] {
      return web_.Get(kBodyPath + bodies_.front().huid, true);
    });
    {
      Pass ignored;
      for (std::size_t i = 0; i < queries_.size(); ++i) {
        if (search_page_) PageSearch(i, ignored);
        Floor(i, ignored);
      }
      for (std::size_t i = 0; i < bodies_.size(); ++i) {
        if (body_page_) PageBody(i, ignored);
        BareBody(i, ignored);
      }
    }

    // Each page request is followed by its bare call, so that whatever else the machine does
    // meanwhile weighs on both sides alike.
    std::printf("timing: %zu searches, %zu bodies, one at a time, page and bare in turn\n",
                queries_.size(), bodies_.size());
    std::fflush(stdout);
    Passes p;
    Interleaved(
        queries_.size(), search_page_, [&](std::size_t i, Pass& x) { PageSearch(i, x); },
        [&](std::size_t i, Pass& x) { BareSearch(i, false, x); }, p.page_search, p.bare_search);
    Interleaved(
        bodies_.size(), body_page_, [&](std::size_t i, Pass& x) { PageBody(i, x); },
        [&](std::size_t i, Pass& x) { BareBody(i, x); }, p.page_body, p.bare_body);
    const auto cpu0 = DaemonCpu();
    for (std::size_t i = 0; i < queries_.size(); ++i) Floor(i, p.floor);
    if (auto cpu1 = DaemonCpu(); cpu0 && cpu1) p.floor.daemon_cpu_s = *cpu1 - *cpu0;
    if (!o_.trace.empty()) {
      if (auto s = WriteTrace(p); !s) {
        std::fprintf(stderr, "bench_web_search: %s\n", s.error().message().c_str());
      }
    }
    return Report(p);
  }

 private:
  std::optional<double> DaemonCpu() const {
    if (o_.daemon_pid.empty()) return std::nullopt;
    return ProcessCpuSeconds(o_.daemon_pid);
  }

  // Runs page(i) (when the page is there) and then bare(i) for i < n; the daemon's CPU time
  // over the loop is the page pass's, since the bare calls run in this process.
  template <typename P, typename B>
  void Interleaved(std::size_t n, bool with_page, P&& page, B&& bare,
                   std::optional<Pass>& page_pass, Pass& bare_pass) {
    if (with_page) page_pass.emplace();
    const auto cpu0 = DaemonCpu();
    for (std::size_t i = 0; i < n; ++i) {
      if (page_pass) page(i, *page_pass);
      bare(i, bare_pass);
    }
    if (auto cpu1 = DaemonCpu(); page_pass && cpu0 && cpu1) page_pass->daemon_cpu_s = *cpu1 - *cpu0;
  }

  // SearchMessages for query i; with `record`, keeps its total and a message it found.
  void BareSearch(std::size_t i, bool record, Pass& p) {
    SearchForm form = queries_[i].form;
    const auto a = Clock::now();
    auto r = idx::SearchMessages(search_, "", form, options_);
    p.ms.push_back(Millis(a, Clock::now()));
    if (!r) return p.Problem("search " + std::to_string(i) + ": " + r.error().message());
    if (!record) return;
    totals_[i] = r->Total;
    if (!r->Messages.empty()) {
      const auto& m = r->Messages[(i / kinds_.size()) % r->Messages.size()];
      found_.push_back({m.HUID, form.Keyword});  // trimmed by the search
    }
  }

  // The bodies to read: the messages the searches found, each with the search's keyword,
  // in the searches' order, repeated up to the number asked for.
  void PickBodies() {
    for (std::size_t i = 0; i < o_.bodies && !found_.empty(); ++i) {
      bodies_.push_back(found_[i % found_.size()]);
    }
  }

  void PageSearch(std::size_t i, Pass& p) {
    Fields fields = SearchPageFields(queries_[i].form);
    const auto a = Clock::now();
    auto r = web_.PostForm(kSearchPath, std::move(fields), true);
    p.ms.push_back(Millis(a, Clock::now()));
    if (!r) return p.Problem("search " + std::to_string(i) + ": " + r.error().message());
    p.bytes += r->body.size();
    if (r->status != 200) {
      return p.Problem("search " + std::to_string(i) + ": status " + std::to_string(r->status));
    }
    const auto total = korvid::bench::ResultListTotal(r->body);
    if (total != totals_[i]) {
      p.Problem("search " + std::to_string(i) + " " + queries_[i].form.JSON() + ": page total " +
                (total ? std::to_string(*total) : std::string("missing")) + ", index total " +
                std::to_string(totals_[i]));
    }
  }

  void PageBody(std::size_t i, Pass& p) {
    const BodyQuery& b = bodies_[i];
    std::string target = kBodyPath + b.huid;
    if (!b.keyword.empty()) target += "?" + FormEncode({{"escaped_keyword", b.keyword}});
    const auto a = Clock::now();
    auto r = web_.Get(target, true);
    p.ms.push_back(Millis(a, Clock::now()));
    if (!r) return p.Problem("body " + b.huid + ": " + r.error().message());
    p.bytes += r->body.size();
    if (r->status != 200) {
      return p.Problem("body " + b.huid + ": status " + std::to_string(r->status));
    }
    // The reading pane names its message; the error fragment, also a 200, does not.
    if (r->body.find("data-huid=\"" + b.huid + "\"") == std::string::npos) {
      p.Problem("body " + b.huid + ": no reading pane for it in the answer");
    }
  }

  void BareBody(std::size_t i, Pass& p) {
    const BodyQuery& b = bodies_[i];
    const auto a = Clock::now();
    auto r = idx::GetMessageBriefInfo(search_, b.huid, "", b.keyword, options_);
    p.ms.push_back(Millis(a, Clock::now()));
    if (!r) p.Problem("body " + b.huid + ": " + r.error().message());
  }

  void Floor(std::size_t, Pass& p) {
    const auto a = Clock::now();
    auto r = web_.Get(kFloorPath, false);
    p.ms.push_back(Millis(a, Clock::now()));
    if (!r) return p.Problem(std::string(kFloorPath) + ": " + r.error().message());
    if (r->status != 200) p.Problem(std::string(kFloorPath) + ": " + std::to_string(r->status));
  }

  struct Passes {
    std::optional<Pass> page_search, page_body;  // none when the page is not in the build
    Pass bare_search, bare_body, floor;
  };

  // Whether the page behind `path` is there: the first answer is not 501 (a route whose
  // handler no area binds) or 404. A missing page is reported and its figures left out.
  template <typename F>
  bool Answers(const char* path, F&& request) {
    auto r = request();
    if (!r) {
      std::printf("  %s: %s\n", path, r.error().message().c_str());
      return true;  // counted with the timed requests' problems
    }
    if (r->status == 501 || r->status == 404) {
      std::printf("  %s answers %ld: that page is not in this build; its figures are left out\n",
                  path, r->status);
      return false;
    }
    return true;
  }

  // Every timed request and call, one line each in the order sent: side, number, kind (for
  // searches) and milliseconds; for looking at the tail of a run.
  Status WriteTrace(const Passes& p) const {
    std::ofstream f(o_.trace, std::ios::trunc);
    auto lines = [&](const char* side, const Pass& pass, bool search) {
      for (std::size_t i = 0; i < pass.ms.size(); ++i) {
        f << side << ' ' << i << ' ' << (search ? kinds_[queries_[i].kind].name : "-") << ' '
          << pass.ms[i] << '\n';
      }
    };
    if (p.page_search) lines("page_search", *p.page_search, true);
    lines("bare_search", p.bare_search, true);
    if (p.page_body) lines("page_body", *p.page_body, false);
    lines("bare_body", p.bare_body, false);
    lines("floor", p.floor, false);
    f.close();
    if (!f) return Fail("failed in writing {}", o_.trace);
    return Ok();
  }

  // The page's queries as the browser benchmark reads them: kind and form fields, in order.
  Status WriteQueries() const {
    nlohmann::json out = nlohmann::json::array();
    for (const MixQuery& q : queries_) {
      nlohmann::json fields = nlohmann::json::array();
      for (const auto& [name, value] : SearchPageFields(q.form)) fields.push_back({name, value});
      out.push_back({{"kind", kinds_[q.kind].name}, {"fields", std::move(fields)}});
    }
    std::ofstream f(o_.queries_out, std::ios::trunc);
    f << out.dump() << "\n";
    f.close();
    if (!f) return Fail("failed in writing {}", o_.queries_out);
    return Ok();
  }

  static void Problems(const char* what, const Pass& p) {
    if (p.errors == 0) return;
    std::printf("  %s: %zu problem(s), e.g.\n", what, p.errors);
    for (const auto& t : p.problems) std::printf("    %s\n", t.c_str());
  }

  static std::string Cell(const std::optional<double>& v) {
    if (!v) return "n/a";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", *v);
    return buf;
  }

  static nlohmann::json Json(const std::optional<double>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  }

  int Report(const Passes& p) {
    const auto pct = [](const std::optional<Pass>& pass, double q) -> std::optional<double> {
      if (!pass) return std::nullopt;
      return Percentile(pass->ms, q);
    };
    const auto ratio = [](std::optional<double> a, double b) -> std::optional<double> {
      if (!a || b <= 0) return std::nullopt;
      return *a / b;
    };
    std::printf("\n  %-18s %5s %9s %9s %9s %9s %10s\n", "search kind", "n", "page_p50", "page_p99",
                "bare_p50", "bare_p99", "p99_ratio");
    for (std::size_t k = 0; k < kinds_.size(); ++k) {
      std::vector<double> page, bare;
      for (std::size_t i = 0; i < queries_.size(); ++i) {
        if (queries_[i].kind != k) continue;
        if (p.page_search) page.push_back(p.page_search->ms[i]);
        bare.push_back(p.bare_search.ms[i]);
      }
      std::optional<double> p50, p99;
      if (p.page_search) p50 = Percentile(page, 0.5), p99 = Percentile(page, 0.99);
      const double b99 = Percentile(bare, 0.99);
      std::printf("  %-18s %5zu %9s %9s %9.2f %9.2f %10s\n", kinds_[k].name.c_str(), bare.size(),
                  Cell(p50).c_str(), Cell(p99).c_str(), Percentile(bare, 0.5), b99,
                  Cell(ratio(p99, b99)).c_str());
    }
    const auto s50 = pct(p.page_search, 0.5), s99 = pct(p.page_search, 0.99);
    const double bs50 = Percentile(p.bare_search.ms, 0.5);
    const double bs99 = Percentile(p.bare_search.ms, 0.99);
    const auto b50 = pct(p.page_body, 0.5), b99 = pct(p.page_body, 0.99);
    const double bb50 = Percentile(p.bare_body.ms, 0.5);
    const double bb99 = Percentile(p.bare_body.ms, 0.99);
    const double f50 = Percentile(p.floor.ms, 0.5), f99 = Percentile(p.floor.ms, 0.99);
    const auto sr = ratio(s99, bs99), br = ratio(b99, bb99);
    std::printf("  %-18s %5zu %9s %9s %9.2f %9.2f %10s   target at most %.1f\n", "search, overall",
                queries_.size(), Cell(s50).c_str(), Cell(s99).c_str(), bs50, bs99, Cell(sr).c_str(),
                kTargetRatio);
    std::printf("  %-18s %5zu %9s %9s %9.2f %9.2f %10s   target at most %.1f\n", "body fragment",
                bodies_.size(), Cell(b50).c_str(), Cell(b99).c_str(), bb50, bb99, Cell(br).c_str(),
                kTargetRatio);
    std::printf("  %-18s %5zu %9.2f %9.2f   (GET %s over the same connection)\n", "HTTP floor",
                p.floor.ms.size(), f50, f99, kFloorPath);
    const auto cpu = [](const std::optional<Pass>& pass) -> std::optional<double> {
      if (!pass || pass->ms.empty()) return std::nullopt;
      return 1000 * pass->daemon_cpu_s / static_cast<double>(pass->ms.size());
    };
    const auto bytes = [](const std::optional<Pass>& pass) -> std::optional<double> {
      if (!pass || pass->ms.empty()) return std::nullopt;
      return static_cast<double>(pass->bytes) / static_cast<double>(pass->ms.size());
    };
    if (!o_.daemon_pid.empty()) {
      std::printf("  daemon CPU per request (ms): search %s, body %s, floor %s\n",
                  Cell(cpu(p.page_search)).c_str(), Cell(cpu(p.page_body)).c_str(),
                  Cell(cpu(p.floor)).c_str());
    }
    std::printf("  response bytes, mean: search %s, body %s\n", Cell(bytes(p.page_search)).c_str(),
                Cell(bytes(p.page_body)).c_str());
    std::size_t problems = p.bare_search.errors + p.bare_body.errors + p.floor.errors;
    if (p.page_search) Problems("page searches", *p.page_search), problems += p.page_search->errors;
    Problems("bare searches", p.bare_search);
    if (p.page_body) Problems("page bodies", *p.page_body), problems += p.page_body->errors;
    Problems("bare bodies", p.bare_body);
    Problems("floor", p.floor);

    nlohmann::json out = {
        {"web_search_p50_ms", Json(s50)},
        {"web_search_p99_ms", Json(s99)},
        {"bare_search_p50_ms", bs50},
        {"bare_search_p99_ms", bs99},
        {"web_search_p99_ratio", Json(sr)},
        {"web_body_p50_ms", Json(b50)},
        {"web_body_p99_ms", Json(b99)},
        {"bare_body_p50_ms", bb50},
        {"bare_body_p99_ms", bb99},
        {"web_body_p99_ratio", Json(br)},
        {"http_floor_p50_ms", f50},
        {"http_floor_p99_ms", f99},
        {"target_p99_ratio", kTargetRatio},
        {"searches", queries_.size()},
        {"bodies", bodies_.size()},
        {"limit", o_.limit},
        {"search_page", search_page_},
        {"body_page", body_page_},
        {"page_search_problems", p.page_search ? p.page_search->errors : 0},
        {"page_body_problems", p.page_body ? p.page_body->errors : 0},
        {"problems", problems},
        {"web_search_bytes_mean", Json(bytes(p.page_search))},
        {"web_body_bytes_mean", Json(bytes(p.page_body))},
    };
    if (!o_.daemon_pid.empty()) {
      out["daemon_cpu_ms_per_search"] = Json(cpu(p.page_search));
      out["daemon_cpu_ms_per_body"] = Json(cpu(p.page_body));
      out["daemon_cpu_ms_per_floor"] = Json(cpu(p.floor));
    }
    std::printf("%s\n", out.dump().c_str());
    return problems == 0 ? 0 : 1;
  }

  const Options o_;
  const idx::SearchFunc search_;
  const idx::SearchOptions options_ = DaemonLikeOptions();
  WebSession& web_;
  std::vector<Kind> kinds_;
  std::vector<MixQuery> queries_;
  std::vector<std::uint64_t> totals_;  // the index's total of each query
  std::vector<BodyQuery> found_;       // one message found by each search, with its keyword
  std::vector<BodyQuery> bodies_;
  bool search_page_ = false;  // the search fragment is in this build
  bool body_page_ = false;    // and the body fragment
};

int Usage() {
  std::fprintf(stderr,
               "usage: bench_web_search --base BASEDIR --url http://HOST:PORT [--user NAME]\n"
               "                        [--queries N] [--bodies N] [--limit N] "
               "[--daemon-pid PID]\n"
               "                        [--queries-out FILE] [--trace FILE]\n"
               "       the password of NAME (default auditor) is the first line of standard "
               "input\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    if (a == "--base") {
      o.base = v;
    } else if (a == "--url") {
      o.url = v;
    } else if (a == "--user") {
      o.user = v;
    } else if (a == "--queries") {
      o.queries = std::strtoull(v, nullptr, 10);
    } else if (a == "--bodies") {
      o.bodies = std::strtoull(v, nullptr, 10);
    } else if (a == "--limit") {
      o.limit = std::strtoll(v, nullptr, 10);
    } else if (a == "--trace") {
      o.trace = v;
    } else if (a == "--queries-out") {
      o.queries_out = v;
    } else if (a == "--daemon-pid") {
      o.daemon_pid = v;
      if (o.daemon_pid.find_first_not_of("0123456789") != std::string::npos) return Usage();
    } else {
      return Usage();
    }
  }
  if (o.base.empty() || o.url.empty() || o.queries == 0 || o.limit <= 0) return Usage();
  while (!o.url.empty() && o.url.back() == '/') o.url.pop_back();

  std::string password;
  if (!std::getline(std::cin, password) || password.empty()) {
    std::fprintf(stderr, "bench_web_search: no password on standard input\n");
    return 2;
  }
  if (!password.empty() && password.back() == '\r') password.pop_back();

  const korvid::cfg::PathSet paths = korvid::cfg::PathsUnder(o.base);
  auto index = idx::OpenActiveIndexReadOnly(paths.settings_db, paths.fts_dir);
  if (!index) {
    return std::fprintf(stderr, "bench_web_search: %s\n", index.error().message().c_str()), 1;
  }
  const idx::SearchFunc search = idx::SearcherOf(**index);
  korvid::bench::Mix mix(search);
  if (auto s = mix.Prepare(); !s) {
    return std::fprintf(stderr, "bench_web_search: %s\n", s.error().message().c_str()), 1;
  }
  std::printf("index %s: %llu messages\n", (*index)->dir().c_str(),
              static_cast<unsigned long long>(mix.docs()));

  auto web = WebSession::SignIn(o.url, o.user, password);
  std::fill(password.begin(), password.end(), '\0');
  if (!web) return std::fprintf(stderr, "bench_web_search: %s\n", web.error().message().c_str()), 1;

  Bench bench(o, search, **web);
  const int rc = bench.Run(mix.kinds());
  (void)(*index)->Close();
  return rc;
}
