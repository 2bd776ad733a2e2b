// Waits until documents are searchable in a live full-text index, read-only, and reports when.
//
// The daemon commits each indexed batch; a reader that reopens the database sees it. This probe
// reopens the index every few milliseconds and checks for the document identifier terms it was
// given (or for a document count), so it measures when a search by that identifier would first
// find the message. It prints the CLOCK_MONOTONIC time of that moment, so that a caller can
// subtract the time of the SMTP reply taken on the same clock.
//
//   bench_probe --index DIR (--id HUID... | --count N) [--timeout S=600] [--interval-ms 5]
#include <xapian.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

double MonotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_probe --index DIR (--id HUID... | --count N) [--timeout S] "
               "[--interval-ms MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::vector<std::string> ids;
  long count = -1;
  double timeout = 600;
  int interval_ms = 5;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return Usage();
    if (a == "--index") {
      dir = argv[++i];
    } else if (a == "--id") {
      ids.emplace_back(argv[++i]);
    } else if (a == "--count") {
      count = std::atol(argv[++i]);
    } else if (a == "--timeout") {
      timeout = std::atof(argv[++i]);
    } else if (a == "--interval-ms") {
      interval_ms = std::atoi(argv[++i]);
    } else {
      return Usage();
    }
  }
  if (dir.empty() || (ids.empty() && count < 0) || interval_ms <= 0) return Usage();

  const double start = MonotonicSeconds();
  std::optional<Xapian::Database> db;
  std::size_t found = 0;
  Xapian::doccount docs = 0;
  while (MonotonicSeconds() - start < timeout) {
    try {
      if (!db) {
        db.emplace(dir);
      } else {
        db->reopen();
      }
      docs = db->get_doccount();
      while (found < ids.size() && db->term_exists("Q" + ids[found])) ++found;
      if (found == ids.size() && (count < 0 || docs >= static_cast<Xapian::doccount>(count))) {
        std::printf("{\"found\": true, \"mono\": %.6f, \"docs\": %u, \"waited_s\": %.3f}\n",
                    MonotonicSeconds(), docs, MonotonicSeconds() - start);
        return 0;
      }
    } catch (const Xapian::DatabaseModifiedError&) {
      // Overtaken by a commit while reading: reopen on the next round.
    } catch (const Xapian::DatabaseOpeningError&) {
      db.reset();  // not created yet
    } catch (const Xapian::Error& e) {
      std::fprintf(stderr, "bench_probe: %s\n", e.get_description().c_str());
      db.reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  std::printf("{\"found\": false, \"docs\": %u, \"ids_found\": %zu, \"waited_s\": %.3f}\n", docs,
              found, MonotonicSeconds() - start);
  return 1;
}
