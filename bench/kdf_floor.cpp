// The key-derivation floor of archiving: how many blob keys this machine derives per second
// with every core busy. Each stored blob (a message, or an attachment stored for the first
// time) costs one PBKDF2-HMAC-SHA256 derivation of kPbkdf2Iterations with Nettle, so no
// archiver can store more blobs per second than this; the caller turns it into messages per
// second with the corpus's blobs per message.
//
// Runs one deriving thread per core for a fixed time and prints one JSON object.
//
//   bench_kdf [--seconds S=3] [--threads N=cores]
#include <nettle/pbkdf2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/encomp/encomp.h"

namespace {

using Clock = std::chrono::steady_clock;

// Derivations until `deadline`, on the calling thread.
long Derive(Clock::time_point deadline) {
  constexpr std::string_view kSecret = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a6978";
  std::uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t out[48];  // key and IV of one blob
  long n = 0;
  while (Clock::now() < deadline) {
    pbkdf2_hmac_sha256(kSecret.size(), reinterpret_cast<const std::uint8_t*>(kSecret.data()),
                       korvid::encomp::kPbkdf2Iterations, sizeof salt, salt, sizeof out, out);
    salt[0] = out[0];  // each derivation depends on the previous one
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--seconds") {
      seconds = std::atof(argv[i + 1]);
    } else if (a == "--threads") {
      threads = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: bench_kdf [--seconds S] [--threads N]\n");
      return 2;
    }
  }
  if (seconds <= 0 || threads <= 0) {
    std::fprintf(stderr, "usage: bench_kdf [--seconds S] [--threads N]\n");
    return 2;
  }
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<long> total{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&] { total += Derive(deadline); });
  for (auto& t : pool) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "{\"threads\": %d, \"iterations\": %d, \"derivations\": %ld, \"seconds\": %.3f, "
      "\"derivations_per_s\": %.1f}\n",
      threads, korvid::encomp::kPbkdf2Iterations, total.load(), elapsed, total.load() / elapsed);
  return 0;
}
