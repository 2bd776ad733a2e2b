// Throughput of the full-text analyzers on 2 KB documents, beside the bare ICU word-break
// pass over the same text measured in the same run (the floor of every text analyzer).
//
// The index writes about 1,000 documents of 2 KB per second, so an analyzer needs 2 MB/s on
// one core to keep up; the "x needed" column shows how far above that each one runs.
//
// Usage: bench_analysis [seconds per figure, default 1.5]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/fts/analysis/analysis.h"
#include "internal/fts/analysis/text.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace analysis = korvid::fts::analysis;

constexpr std::size_t kDocBytes = 2048;
// Decimal megabytes, the same unit MBps() returns, so row() can divide one by the other.
constexpr double kNeededMBps = 2.0;

// Documents of about kDocBytes made of the given pieces in random order, cut on a piece.
std::vector<std::string> Corpus(const std::vector<std::string>& pieces, std::string_view sep,
                                unsigned seed) {
  // Each caller passes its own fixed seed, so repeated runs of one build measure the same
  // documents.
  std::mt19937 rng(seed);
  // Both bounds are inclusive, hence the minus one. The list must not be empty, since 0 - 1 would
  // wrap to a huge index.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::vector<std::string> docs;
  for (int d = 0; d < 64; ++d) {
    std::string doc;
    // The size is tested before a whole piece is added, so a document ends at or slightly over the
    // limit and no UTF-8 sequence is split. An English one at 2047 bytes that draws "quarterly"
    // and a space ends at 2057.
    while (doc.size() < kDocBytes) {
      doc += pieces[pick(rng)];
      doc += sep;
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

std::vector<std::string> EnglishPieces() {
  const char* words[] = {
      "the",       "quarterly", "figures",   "running",  "meetings",  "were",      "shipped",
      "Invoice",   "attached",  "please",    "review",   "contracts", "before",    "Friday",
      "customer",  "requested", "changes",   "delivery", "schedule",  "warehouse", "Berlin",
      "approved",  "budget",    "2024",      "report",   "questions", "regarding", "payment",
      "accounts",  "managers",  "discussed", "planning", "projects",  "connected", "servers",
      "migration", "completed", "yesterday", "and",      "of",        "to",        "in",
      "for",       "with",      "on",        "is",       "we",        "you",       "Regards,",
      "Thanks!",   "e-mail",    "team's",    "(draft)",  "3.5%",      "o'clock",   "Kind"};
  return {std::begin(words), std::end(words)};
}

// The comma and the full stop are pieces of their own. With the empty separator, clauses therefore
// run together at random lengths, and "Invoice 2024" adds a change of script in mid-text.
std::vector<std::string> ChinesePieces() {
  return {"我来到北京清华大学",
          "请查收附件中的季度报告",
          "会议安排在下周三上午十点",
          "客户要求修改合同条款",
          "，",
          "。",
          "项目进度符合预期",
          "财务部门已经批准预算",
          "谢谢",
          "服务器迁移已经完成",
          "Invoice 2024",
          "发货时间推迟到月底"};
}

std::vector<std::string> JapanesePieces() {
  return {"私は東京に住んでいます。",           "添付の資料をご確認ください。",
          "会議は来週の水曜日です。",           "よろしくお願いいたします。",
          "お客様から変更の依頼がありました。", "サーバーの移行が完了しました。"};
}

// Runs fn over the whole corpus again and again until the time is up and returns the input bytes
// handled per second, in units of 1e6 bytes. What fn returns counts only towards the sink, not the
// rate.
double MBps(const std::vector<std::string>& docs, double seconds,
            const std::function<std::size_t(const std::string&)>& fn) {
  std::size_t bytes = 0;
  std::size_t sink = 0;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  // The clock is read once per pass over the documents, which keeps its cost out of the inner loop
  // but lets the last pass overrun the deadline.
  while (Clock::now() < deadline) {
    for (const std::string& doc : docs) {
      // The sum is read after the loop, which gives the results a visible use, so the optimizer
      // cannot discard them as dead.
      sink += fn(doc);
      bytes += doc.size();
    }
  }
  // Taken afresh because of the overrun. 20 passes over 131,072 bytes in 1.5 s give 1.75 MB/s,
  // which row() shows as 0.9 times the needed rate.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (sink == 0) std::printf("(no tokens)\n");
  return static_cast<double>(bytes) / elapsed / 1e6;
}

// Ends the program when the lookup fails, so callers need no check. The reference outlives the
// local result, so the analyzer has to be owned elsewhere.
const analysis::Analyzer& Get(std::string_view name) {
  auto a = analysis::GetAnalyzer(name);
  if (!a) {
    std::fprintf(stderr, "%s\n", a.error().message().c_str());
    std::exit(1);
  }
  return **a;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.5;
  // Done once before the first figure, so the setup time is in none of them.
  if (auto st = analysis::InitWordBreak(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  const auto english = Corpus(EnglishPieces(), " ", 1);
  const auto chinese = Corpus(ChinesePieces(), "", 2);
  const auto japanese = Corpus(JapanesePieces(), "", 3);

  // The callback only counts words and ignores their offsets, so it adds next to nothing to the
  // cost of the pass.
  auto bare = [](const std::string& doc) {
    std::size_t n = 0;
    analysis::ForEachWord(doc, [&](std::size_t, std::size_t) { ++n; });
    return n;
  };
  // The analyzer is looked up here, once, and the returned function keeps just its pointer, so the
  // lookup stays outside the timed loop.
  auto with = [](std::string_view name) {
    const analysis::Analyzer* a = &Get(name);
    return [a](const std::string& doc) { return a->Analyze(doc).size(); };
  };

  std::printf("%-34s %10s %12s %10s\n", "analysis of 2 KB documents", "MB/s", "x bare ICU",
              "x needed");
  auto row = [&](const char* label, double mbps, double floor) {
    std::printf("%-34s %10.1f %12.2f %10.1f\n", label, mbps, floor > 0 ? mbps / floor : 0.0,
                mbps / kNeededMBps);
  };
  // Each language's bare pass runs before its analyzers because their rows are divided by it. Its
  // own row therefore reads 1.00.
  const double bare_en = MBps(english, seconds, bare);
  row("bare ICU word break (English)", bare_en, bare_en);
  row("standard (English)", MBps(english, seconds, with("standard")), bare_en);
  row("en (English)", MBps(english, seconds, with("en")), bare_en);
  const double bare_zh = MBps(chinese, seconds, bare);
  row("bare ICU word break (Chinese)", bare_zh, bare_zh);
  row("standard (Chinese)", MBps(chinese, seconds, with("standard")), bare_zh);
  row("wordseg (Chinese)", MBps(chinese, seconds, with("wordseg")), bare_zh);
  const double bare_ja = MBps(japanese, seconds, bare);
  row("bare ICU word break (Japanese)", bare_ja, bare_ja);
  row("wordseg (Japanese)", MBps(japanese, seconds, with("wordseg")), bare_ja);
  row("wordseg (English)", MBps(english, seconds, with("wordseg")), bare_en);
  return 0;
}
