// Throughput of sealing blobs (gzip + PBKDF2 + AES-256-CBC), beside the bare cost of one
// PBKDF2-HMAC-SHA256 derivation measured in the same run with Nettle and with OpenSSL.
//
// Every blob needs one derivation of 10,000 iterations, which is the floor of the whole
// operation; the ratio column shows how much the rest (compression, cipher, copies) adds.
// Target: sealing a 20 KB message costs at most 1.4 times the bare Nettle derivation.
//
// For the large attachments it also prints the memory one call takes beyond the content it is
// given: the peak resident size during the call (VmHWM, reset before it) less the resident size
// before it. The sealed blob itself is part of that figure.
//
// Usage: bench_blobs [seconds per figure, default 1.5]
#include <malloc.h>
#include <nettle/pbkdf2.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/encomp/encomp.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvid::encomp::CompressAndEncrypt;
using korvid::encomp::DecompressAndDecrypt;

constexpr std::string_view kSecret = "5d0b1c0e8f2a4a7b9c3d6e1f0a2b4c6d8e0f1a3b5c7d9e1f";

// Mail-like text: lines of ordinary length made of words from a vocabulary of a few thousand,
// common words far more frequent than rare ones, so gzip sees about the ratio (2.5-3) it sees on
// real mail.
std::string MailText(std::size_t size, unsigned seed) {
  static const char* kSyllables[] = {"ba", "ce", "di",  "fo", "gu", "ha", "je", "ki", "lo", "mu",
                                     "na", "pe", "qui", "ro", "su", "ta", "ve", "wi", "xo", "ze",
                                     "an", "er", "in",  "on", "us", "st", "tr", "pl"};
  std::mt19937 rng(seed);
  std::vector<std::string> vocabulary;
  std::uniform_int_distribution<std::size_t> syllable(0, std::size(kSyllables) - 1);
  std::uniform_int_distribution<int> length(1, 4);
  for (int i = 0; i < 4000; ++i) {
    std::string w;
    for (int n = length(rng); n > 0; --n) w += kSyllables[syllable(rng)];
    vocabulary.push_back(w);
  }
  std::uniform_real_distribution<double> u(0, 1);
  std::uniform_int_distribution<int> number(0, 99999);
  std::string s =
      "From: Alice Example <alice@example.com>\r\nTo: bob@example.org\r\n"
      "Subject: Quarterly figures\r\nDate: Fri, 17 May 2024 13:45:00 +0200\r\n"
      "Message-ID: <20240517134500.12345@example.com>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  std::size_t line = 0;
  while (s.size() < size) {
    double x = u(rng);
    std::string w = x < 0.08 ? std::to_string(number(rng))
                             : vocabulary[static_cast<std::size_t>(x * x * x * 3999)];
    s += w;
    line += w.size() + 1;
    if (line > 70) {
      s += "\r\n";
      line = 0;
    } else {
      s += ' ';
    }
  }
  s.resize(size);
  return s;
}

std::string RandomBytes(std::size_t size) {
  std::mt19937_64 rng(42);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct Figure {
  double per_second = 0;
  double seconds_each = 0;
};

// Runs `op` repeatedly for about `budget` seconds (after one warm-up call).
Figure Measure(double budget, const std::function<void()>& op) {
  op();
  std::size_t n = 0;
  const auto start = Clock::now();
  std::chrono::duration<double> elapsed{0};
  do {
    op();
    ++n;
    elapsed = Clock::now() - start;
  } while (elapsed.count() < budget);
  return Figure{n / elapsed.count(), elapsed.count() / n};
}

// A field of /proc/self/status in kB, 0 when it cannot be read.
long StatusKb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::atol(line.c_str() + key.size() + 1);
    }
  }
  return 0;
}

// MB that `op` adds at its peak to the resident size, or -1 when the peak cannot be reset.
double PeakMbDuring(const std::function<void()>& op) {
  malloc_trim(0);
  if (!(std::ofstream("/proc/self/clear_refs") << "5")) return -1;
  const long before = StatusKb("VmRSS");
  op();
  return static_cast<double>(StatusKb("VmHWM") - before) / 1024;
}

void Die(const korvid::Error& e) {
  std::fprintf(stderr, "bench_blobs: %s\n", e.message().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  double budget = argc > 1 ? std::atof(argv[1]) : 1.5;
  if (budget <= 0) budget = 1.5;
  // Large buffers come from mmap and go back on free, so that each call's peak shows its own
  // buffers rather than pages an earlier call left in the heap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  const std::uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::uint8_t out[48];
  Figure nettle = Measure(budget, [&] {
    pbkdf2_hmac_sha256(kSecret.size(), reinterpret_cast<const std::uint8_t*>(kSecret.data()),
                       korvid::encomp::kPbkdf2Iterations, sizeof salt, salt, sizeof out, out);
  });
  Figure openssl = Measure(budget, [&] {
    PKCS5_PBKDF2_HMAC(kSecret.data(), static_cast<int>(kSecret.size()), salt, sizeof salt,
                      korvid::encomp::kPbkdf2Iterations, EVP_sha256(), sizeof out, out);
  });

  struct Case {
    const char* name;
    std::string content;
    const char* media_type;
  } cases[] = {
      {"message 20 KB (gzip)", MailText(20 * 1024, 1), ""},
      {"attachment 200 KB text (gzip)", MailText(200 * 1024, 2), "text/plain"},
      {"attachment 200 KB image (no gzip)", RandomBytes(200 * 1024), "image/jpeg"},
      {"attachment 40 MB text (gzip)", MailText(40 << 20, 3), "text/plain"},
      {"attachment 40 MB zip (no gzip)", RandomBytes(40 << 20), "application/zip"},
  };

  std::printf("PBKDF2-HMAC-SHA256, %d iterations, 48 bytes\n", korvid::encomp::kPbkdf2Iterations);
  std::printf("  %-36s %9.3f ms  %8.0f /s\n", "Nettle", nettle.seconds_each * 1e3,
              nettle.per_second);
  std::printf("  %-36s %9.3f ms  %8.0f /s   (%.2fx Nettle)\n", "OpenSSL",
              openssl.seconds_each * 1e3, openssl.per_second,
              openssl.seconds_each / nettle.seconds_each);
  std::printf("\n%-38s %9s %10s %9s %8s %10s\n", "operation", "ms/blob", "blobs/s", "MB/s", "ratio",
              "x Nettle");

  double message_ratio = 0;
  for (const auto& c : cases) {
    std::size_t stored = 0;
    std::string blob;
    Figure seal = Measure(budget, [&] {
      auto sealed = CompressAndEncrypt(kSecret, "1234567.eml", c.media_type, c.content);
      if (!sealed) Die(sealed.error());
      stored = sealed->blob.size();
      blob = std::move(sealed->blob);
    });
    bool compressed = korvid::encomp::DoCompress(c.media_type);
    Figure open = Measure(budget, [&] {
      auto plain = DecompressAndDecrypt(kSecret, compressed, blob);
      if (!plain || plain->size() != c.content.size()) Die(korvid::Error("round trip failed"));
    });
    double mb = static_cast<double>(c.content.size()) / 1e6;
    double ratio = static_cast<double>(c.content.size()) / static_cast<double>(stored);
    std::printf("seal %-33s %9.3f %10.0f %9.2f %8.2f %10.2f\n", c.name, seal.seconds_each * 1e3,
                seal.per_second, seal.per_second * mb, ratio,
                seal.seconds_each / nettle.seconds_each);
    std::printf("open %-33s %9.3f %10.0f %9.2f %8s %10.2f\n", c.name, open.seconds_each * 1e3,
                open.per_second, open.per_second * mb, "", open.seconds_each / nettle.seconds_each);
    if (compressed) {
      std::size_t gzip_size = 0;
      Figure gzip = Measure(budget, [&] {
        auto z = korvid::encomp::Compress("1234567.eml", c.media_type, c.content);
        if (!z) Die(z.error());
        gzip_size = z->data.size();
      });
      std::printf("  of which gzip -9 alone %-15s %9.3f %10.0f %9.2f %8.3f %10.2f  (%zu bytes)\n",
                  "", gzip.seconds_each * 1e3, gzip.per_second, gzip.per_second * mb,
                  static_cast<double>(c.content.size()) / static_cast<double>(gzip_size),
                  gzip.seconds_each / nettle.seconds_each, gzip_size);
    }
    if (c.content.size() >= (1u << 20)) {
      double seal_mb = PeakMbDuring([&] {
        auto sealed = CompressAndEncrypt(kSecret, "1234567.eml", c.media_type, c.content);
        if (!sealed) Die(sealed.error());
      });
      double open_mb = PeakMbDuring([&] {
        auto plain = DecompressAndDecrypt(kSecret, compressed, blob);
        if (!plain) Die(plain.error());
      });
      std::printf("  memory beyond the %.1f MB content: seal %.1f MB (with the %.1f MB blob), "
                  "open %.1f MB (with the opened content)\n",
                  static_cast<double>(c.content.size()) / (1 << 20), seal_mb,
                  static_cast<double>(blob.size()) / (1 << 20), open_mb);
    }
    if (message_ratio == 0) message_ratio = seal.seconds_each / nettle.seconds_each;
  }
  std::printf("\nsealing a 20 KB message: %.2fx the bare Nettle derivation (target <= 1.40): %s\n",
              message_ratio, message_ratio <= 1.4 ? "met" : "NOT met");
  return 0;
}
