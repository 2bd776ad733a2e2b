// Indexing rate over the documents of a generated corpus: the daemon's index layer
// (Instance::BatchUpdate, batches of 300 as the indexing loop sends them) beside a bare Xapian
// loop (TermGenerator over the same texts, one commit per 300 documents), in the same run.
//
// The messages are parsed into full-text documents exactly as the indexer does (ParseFullMsg,
// FullMsgToFTSDoc); parsing is not timed. Documents are made and indexed 300 at a time, first
// by our layer and then by the bare loop, so both indexes grow side by side and the corpus is
// never held in memory. Prints one JSON object.
//
//   bench_indexrate --corpus DIR [--limit N] [--workdir DIR]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xapian.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "corekit/logger/logger.h"
#include "internal/db/core/core.h"
#include "internal/db/db.h"
#include "internal/db/fts_queue/fts_queue.h"
#include "internal/fts/index/instance.h"
#include "internal/parser/parser.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace idx = korvid::fts::index;

constexpr std::size_t kBatch = 300;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Flattens a header or body value to plain text. A string is returned as it is, and an array
// yields its string elements with a newline after each, so ["a", "b"] becomes "a\nb\n". Other
// elements are skipped, and any other type, null included, gives an empty string.
std::string Text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  std::string out;
  if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_string()) out += e.get<std::string>() + "\n";
    }
  }
  return out;
}

// The bare loop's document: the searchable texts of the message under one prefix each.
void IndexBare(Xapian::WritableDatabase& db, Xapian::TermGenerator& tg, const std::string& id,
               const json& doc) {
  Xapian::Document d;
  // The generator and d share one document, so terms added through tg land in d. Since tg is
  // reused between calls, this must come before the first index_text.
  tg.set_document(d);
  // value() returns a copy or the empty default, and binding it to a const reference keeps it
  // alive to the end of the function.
  const json& h = doc.value("Headers", json::object());
  static const std::pair<const char*, const char*> kFields[] = {
      {"From", "XF:"}, {"To", "XT:"}, {"Cc", "XC:"}, {"Subject", "XS:"}};
  for (const auto& [field, prefix] : kFields) {
    // The check is required, not just a shortcut: indexing a const json object with a key it lacks
    // is undefined.
    if (h.contains(field)) tg.index_text(Text(h[field]), 1, prefix);
  }
  if (doc.contains("Body")) tg.index_text(Text(doc["Body"]), 1, "XB:");
  if (doc.contains("Attachments")) {
    // An attachment without a name yields null here, which Text() turns into an empty string, so
    // no term is added.
    for (const auto& a : doc["Attachments"]) tg.index_text(Text(a.value("Name", json())), 1, "XA:");
  }
  // Only the subject is stored with the document, so the bare index size consists mostly of terms
  // and postings.
  d.set_data(h.contains("Subject") ? Text(h["Subject"]) : std::string());
  d.add_boolean_term("Q" + id);
  // Adds the document, or replaces the one already carrying this id term.
  db.replace_document("Q" + id, d);
}

int Usage() {
  std::fprintf(stderr, "usage: bench_indexrate --corpus DIR [--limit N] [--workdir DIR]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus, workdir = "/tmp";
  // Negative means no limit.
  long limit = -1;
  // Arguments are taken in pairs of option and value. An option at the end without its value, such
  // as a closing --limit, leads to the usage text.
  for (int i = 1; i < argc; i += 2) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--corpus") {
      corpus = argv[i + 1];
    } else if (a == "--limit") {
      limit = std::atol(argv[i + 1]);
    } else if (a == "--workdir") {
      workdir = argv[i + 1];
    } else {
      return Usage();
    }
  }
  if (corpus.empty()) return Usage();
  // This logger shares standard output with the JSON result, so the level is set to error to keep
  // ordinary log lines out of it.
  korvid::logger::SetDefault(
      korvid::logger::NewStdoutLogger({korvid::logger::WithLevel("error")}).value());

  const std::string data_path = corpus + "/messages.bin";
  int fd = ::open(data_path.c_str(), O_RDONLY);
  struct stat st;
  // The order matters, as fstat needs a valid descriptor and st_size a successful fstat. An empty
  // file is refused because mmap rejects a length of zero.
  if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
    std::fprintf(stderr, "bench_indexrate: cannot open %s\n", data_path.c_str());
    return 1;
  }
  // Pages are read from disk when first touched, which happens while parsing, so that cost falls
  // in the untimed-for-indexing part. The mapping has to stay until the last message is parsed, as
  // the messages are views into it.
  void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return 1;
  const char* data = static_cast<const char*>(map);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  {
    std::ifstream in(corpus + "/index.txt");
    std::uint64_t off, len;
    // Each entry is a byte offset and a length into the mapped file. Reading ends at the first
    // pair that cannot be read as two numbers, or at the end of the file.
    while (in >> off >> len) {
      if (off + len > static_cast<std::uint64_t>(st.st_size)) return 1;
      spans.emplace_back(off, len);
      if (limit >= 0 && spans.size() >= static_cast<std::size_t>(limit)) break;
    }
  }

  std::string tmpl = workdir + "/bench_indexrate.XXXXXX";
  // mkdtemp fills in the X characters in place, so it needs the string's own writable buffer, and
  // base is copied only afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string base = tmpl;
  fs::create_directories(base + "/db");
  setenv("KORVID_ADMIN_PASSWORD", "bench-password", 1);
  korvid::db::core::CoreOptions o;
  o.db_path = base + "/db/settings.db";
  o.initial_admin_password_file = base + "/initial_admin_password";
  auto core = korvid::db::core::CoreDB::Open(o);
  auto qdb = korvid::db::InitSQLiteDB(base + "/db/fts_doc_queue.db");
  if (!core || !qdb) return 1;
  auto queue = korvid::db::NewFTSDocQueueStore(*qdb);
  if (!queue) return 1;
  auto inst = idx::InitInstance({base + "/fts/email"}, **core, **queue);
  if (!inst) {
    std::fprintf(stderr, "bench_indexrate: %s\n", inst.error().message().c_str());
    return 1;
  }

  double ours = 0, bare = 0, parse = 0;
  std::size_t docs = 0, failed = 0;
  try {
    Xapian::WritableDatabase bare_db(base + "/bare", Xapian::DB_CREATE);
    Xapian::TermGenerator tg;
    // Chinese, Japanese and Korean text has no spaces between words, so this flag makes the
    // generator index such runs as overlapping n-grams instead of one long term.
    tg.set_flags(Xapian::TermGenerator::FLAG_CJK_NGRAM);
    for (std::size_t i = 0; i < spans.size(); i += kBatch) {
      // Created anew in each round, so at most 300 parsed documents are held at a time.
      korvid::fts::DocMap batch;
      const auto p0 = Clock::now();
      for (std::size_t j = i; j < std::min(spans.size(), i + kBatch); ++j) {
        std::string_view raw(data + spans[j].first, spans[j].second);
        auto m = korvid::parser::ParseFullMsg(raw);
        // A message that cannot be parsed is counted and left out of both indexes, so a batch may
        // hold fewer than 300 documents.
        if (!m) {
          failed++;
          continue;
        }
        // Keyed by HUID, so if two messages in a batch have the same one, the later replaces the
        // earlier.
        batch[m->HUID.String()] = m->FullMsgToFTSDoc();
      }
      // Also ends the parsing interval. The readings p0, t0, t1 and t2 split a round into parsing,
      // our layer and the bare loop with no gap between them.
      const auto t0 = Clock::now();
      if (auto s = (*inst)->BatchUpdate(batch); !s) {
        std::fprintf(stderr, "bench_indexrate: %s\n", s.error().message().c_str());
        return 1;
      }
      const auto t1 = Clock::now();
      // Runs over the same batch, so both sides index the same documents. This relies on
      // BatchUpdate leaving the map as it was.
      for (const auto& [id, doc] : batch) IndexBare(bare_db, tg, id, doc);
      // Comes before t2 is taken, so the commit counts as part of the bare loop's time.
      bare_db.commit();
      const auto t2 = Clock::now();
      parse += Seconds(p0, t0);
      ours += Seconds(t0, t1);
      bare += Seconds(t1, t2);
      // Adds the map's size rather than the number of spans, so failed and duplicate messages are
      // not counted as indexed.
      docs += batch.size();
    }
    bare_db.close();
  } catch (const Xapian::Error& e) {
    std::fprintf(stderr, "bench_indexrate: xapian: %s\n", e.get_description().c_str());
    return 1;
  }
  auto stats = (*inst)->Stats();
  const auto bare_usage = idx::DirectoryUsage(base + "/bare");
  // Rates are documents over summed seconds: 600 documents in 0.5 s print as 1200.0. The parsing
  // rate counts indexed documents only, though its time includes failed messages. Bytes per
  // document fall back to 0 when there are no documents, or for our index when its statistics are
  // unavailable.
  std::printf(
      "{\"docs\": %zu, \"parse_failed\": %zu, \"index_docs_per_s\": %.1f, "
      "\"bare_xapian_docs_per_s\": %.1f, \"index_seconds\": %.3f, \"bare_seconds\": %.3f, "
      "\"parse_docs_per_s\": %.1f, \"index_bytes_per_doc\": %.0f, \"bare_bytes_per_doc\": %.0f}\n",
      docs, failed, docs / ours, docs / bare, ours, bare, docs / parse,
      stats && docs ? static_cast<double>(stats->CurOnDiskBytes) / docs : 0.0,
      docs ? static_cast<double>(bare_usage.bytes) / docs : 0.0);
  (void)(*inst)->CloseIndex();
  // The instance was opened on the core, so it is released first, and the files are removed only
  // after the databases are closed.
  inst->reset();
  core->reset();
  korvid::db::CloseSqliteDBs();
  fs::remove_all(base);
  ::munmap(map, static_cast<std::size_t>(st.st_size));
  ::close(fd);
  return 0;
}
