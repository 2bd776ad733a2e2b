// Indexing throughput of the full-text index: documents per second through BatchUpdate in
// batches of 300 for a generated corpus, beside a bare Xapian loop (TermGenerator, one commit
// per 300 documents) over the same texts in the same run, and index bytes per message.
//
//   bench_fts [messages=20000]
#include <unistd.h>
#include <xapian.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "internal/db/core/core.h"
#include "internal/db/db.h"
#include "internal/db/fts_queue/fts_queue.h"
#include "internal/fts/index/instance.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace idx = korvid::fts::index;

// Shared by both loops, so that they commit or submit equally often.
constexpr std::size_t kBatch = 300;

// One message in two forms: doc is what BatchUpdate receives, while the separate strings feed the
// bare Xapian loop. Corpus() fills both from the same values, and they must stay equal for the
// comparison to hold.
struct Message {
  std::string id;
  json doc;
  std::string subject, from, to, body;
};

// Pseudo-words with a skewed frequency, so that the vocabulary looks like mail text.
class Words {
 public:
  explicit Words(std::mt19937_64& rng) : rng_(rng) {
    const char* syl[] = {"ka", "lo", "mi", "ter", "an",  "sol", "ve", "ri",  "nu",  "per",
                         "da", "ex", "on", "qui", "sta", "ble", "mo", "zen", "tra", "is"};
    // Draws 8000 words of one to four syllables. Repeats are kept, so the number of distinct words
    // is lower, above all among the one-syllable ones, of which only 20 exist.
    for (int i = 0; i < 8000; ++i) {
      std::string w;
      int n = 1 + static_cast<int>(rng_() % 4);
      // The modulus must match the number of entries in syl.
      for (int j = 0; j < n; ++j) w += syl[rng_() % 20];
      words_.push_back(w);
    }
  }
  const std::string& Pick() {
    // Squaring a uniform number favours the front of the list.
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    // With u = 0.5 the index is 2000 of 8000, so half of the picks fall in the first quarter of
    // the list. The modulo keeps the index in range should the product round up to the size.
    return words_[static_cast<std::size_t>(u * u * words_.size()) % words_.size()];
  }
  // Joins n words with spaces, putting a full stop before words 12, 24 and so on, which makes
  // sentences of twelve words. Zero gives an empty string.
  std::string Text(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += (i % 12 == 0) ? ". " : " ";
      s += Pick();
    }
    return s;
  }

 private:
  // A reference, so the generator must outlive this object. Corpus() draws from the same one,
  // which means that adding or moving a single draw changes the messages that follow.
  std::mt19937_64& rng_;
  std::vector<std::string> words_;
};

std::vector<Message> Corpus(std::size_t n) {
  std::mt19937_64 rng(42);
  Words words(rng);
  std::vector<Message> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Message m;
    // Ids count up from 1000000, so no two messages share one and neither index replaces a
    // document with a later one.
    const std::uint64_t huid = 1000000 + i;
    m.id = std::to_string(huid);
    m.subject = words.Text(4 + static_cast<int>(rng() % 6));
    const std::string user = words.Pick() + std::to_string(rng() % 500);
    m.from = "\"" + words.Pick() + " " + words.Pick() + "\" <" + user + "@example.com>";
    const std::string rcpt = words.Pick() + std::to_string(rng() % 500) + "@example.org";
    m.to = rcpt;
    // Between 80 and 379 words, about 230 on average.
    m.body = words.Text(80 + static_cast<int>(rng() % 300));
    json meta = {{"HUID", m.id},
                 {"FromEmail", user + "@example.com"},
                 {"FromDomain", "example.com"},
                 {"Recipients", {rcpt}},
                 {"RecipientDomains", {"example.org"}},
                 {"DateEpoch", 1700000000 + static_cast<std::int64_t>(i) * 60},
                 {"CreatedAt", 1700000000 + static_cast<std::int64_t>(i) * 60},
                 {"Size", 2000 + m.body.size()},
                 {"MessageIDHash", std::to_string(rng())},
                 {"HasThread", false},
                 {"IsInbound", true},
                 {"IsOutbound", false},
                 {"IsBulk", false}};
    json doc = {{"ID", m.id},
                {"Headers",
                 {{"From", m.from},
                  {"To", m.to},
                  {"Subject", {m.subject}},
                  {"X-Mailer", {"bench mailer 1.0"}},
                  {"Received", {"from mx.example.com by archive"}}}},
                {"Body", m.body}};
    // About one message in four gets a single attachment. The others carry HasAttachment as false
    // and have neither an Attachments nor an AttachmentNames key.
    const bool att = rng() % 4 == 0;
    meta["HasAttachment"] = att;
    if (att) {
      const std::string name = words.Pick() + ".pdf";
      doc["Attachments"] = json::array({{{"AUID", std::to_string(rng())},
                                         {"Name", name},
                                         {"MainContentType", "application"},
                                         {"SubContentType", "pdf"},
                                         {"Size", 50000}}});
      meta["AttachmentNames"] = {name};
    }
    // Has to come after the attachment fields are set, because meta is moved away here and later
    // changes to it would not reach the document.
    doc["Metadata"] = std::move(meta);
    m.doc = std::move(doc);
    out.push_back(std::move(m));
  }
  return out;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int Run(std::size_t n) {
  char tmpl[] = "/tmp/fts_bench.XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template must be a writable array
  // and the path is read only afterwards.
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string base = tmpl;
  fs::create_directories(base + "/db");
  setenv("KORVID_ADMIN_PASSWORD", "bench-password", 1);

  std::printf("generating %zu messages...\n", n);
  // The whole corpus is built and held in memory before the clock starts, so generating it is not
  // part of either rate.
  const auto corpus = Corpus(n);
  std::size_t text_bytes = 0;
  for (const auto& m : corpus) text_bytes += m.subject.size() + m.body.size();
  std::printf("corpus: %zu messages, %.1f KiB of subject+body text per message on average\n\n", n,
              text_bytes / 1024.0 / n);

  // Our layer, through BatchUpdate.
  korvid::db::core::CoreOptions o;
  o.db_path = base + "/db/settings.db";
  o.initial_admin_password_file = base + "/initial_admin_password";
  auto core = korvid::db::core::CoreDB::Open(o);
  // The comma operator drops the count fprintf returns and makes the result 1.
  if (!core) return std::fprintf(stderr, "core: %s\n", core.error().message().c_str()), 1;
  auto qdb = korvid::db::InitSQLiteDB(base + "/db/fts_doc_queue.db");
  if (!qdb) return 1;
  auto queue = korvid::db::NewFTSDocQueueStore(*qdb);
  if (!queue) return 1;
  auto inst = idx::InitInstance({base + "/fts/email"}, **core, **queue);
  if (!inst) return std::fprintf(stderr, "fts: %s\n", inst.error().message().c_str()), 1;

  auto t0 = Clock::now();
  // The last batch takes what is left: 1000 messages go in as 300, 300, 300 and 100.
  for (std::size_t i = 0; i < n; i += kBatch) {
    korvid::fts::DocMap batch;
    // The documents are copied into the batch while the clock runs, so this copying counts against
    // the BatchUpdate rate.
    for (std::size_t j = i; j < std::min(n, i + kBatch); ++j) batch[corpus[j].id] = corpus[j].doc;
    if (auto s = (*inst)->BatchUpdate(batch); !s) {
      std::fprintf(stderr, "BatchUpdate: %s\n", s.error().message().c_str());
      return 1;
    }
  }
  auto t1 = Clock::now();
  auto stats = (*inst)->Stats();
  if (!stats) return 1;
  const double ours = n / Seconds(t0, t1);
  std::printf("BatchUpdate (batches of %zu, all fields, stored JSON):\n", kBatch);
  std::printf("  %.0f documents/s  (%.2f s)\n", ours, Seconds(t0, t1));
  std::printf("  %.0f index bytes/message  (%llu docs, %llu files)\n\n",
              static_cast<double>(stats->CurOnDiskBytes) / n,
              static_cast<unsigned long long>(stats->DocCount),
              static_cast<unsigned long long>(stats->CurOnDiskFiles));
  (void)(*inst)->CloseIndex();

  // The floor: Xapian's own TermGenerator over the same texts, subject/from/to/body only.
  const std::string bare_dir = base + "/bare";
  double bare = 0;
  // Xapian reports errors by throwing, unlike the result objects checked above.
  try {
    Xapian::WritableDatabase db(bare_dir, Xapian::DB_CREATE);
    Xapian::TermGenerator tg;
    auto b0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      const Message& m = corpus[i];
      Xapian::Document d;
      // A Xapian document is a handle to shared contents, so the terms the generator adds show up
      // in d. It must be set again for each message, or the text would go to the previous one.
      tg.set_document(d);
      // The prefix keeps the fields apart: the same word in subject and body becomes two different
      // terms.
      tg.index_text(m.subject, 1, "XS:");
      tg.index_text(m.from, 1, "XF:");
      tg.index_text(m.to, 1, "XT:");
      tg.index_text(m.body, 1, "XB:");
      d.set_data(m.subject);
      d.add_boolean_term("Q" + m.id);
      // Replaces the document that holds this unique term, or adds a new one if none does. The
      // term must also be on d itself, which the line before sees to.
      db.replace_document("Q" + m.id, d);
      // Counting from i + 1 commits after message 300 (i = 299) rather than after the first.
      if ((i + 1) % kBatch == 0) db.commit();
    }
    // Writes the remainder when n is not a multiple of the batch size, and does so before the
    // clock stops, so that the cost is included.
    db.commit();
    auto b1 = Clock::now();
    bare = n / Seconds(b0, b1);
    db.close();
    // Read after the close, when nothing is left to be written to the directory.
    const auto usage = idx::DirectoryUsage(bare_dir);
    std::printf("bare Xapian loop (TermGenerator, 4 text fields, commit per %zu):\n", kBatch);
    std::printf("  %.0f documents/s  (%.2f s)\n", bare, Seconds(b0, b1));
    std::printf("  %.0f index bytes/message\n\n", static_cast<double>(usage.bytes) / n);
  } catch (const Xapian::Error& e) {
    std::fprintf(stderr, "xapian: %s\n", e.get_description().c_str());
    return 1;
  }
  std::printf("BatchUpdate runs at %.0f%% of the bare loop's rate\n", 100.0 * ours / bare);

  // The instance was given the core and the queue, so it is released before the core. The
  // directory is deleted last, once the databases in it are closed.
  inst->reset();
  core->reset();
  korvid::db::CloseSqliteDBs();
  fs::remove_all(base);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = 20000;
  if (argc > 1) n = static_cast<std::size_t>(std::strtoull(argv[1], nullptr, 10));
  // strtoull returns 0 for text that is not a number, so such an argument also falls back to the
  // default, and the divisions by n in Run() never see zero.
  if (n == 0) n = 20000;
  return Run(n);
}
