// Search latency of the e-mail index for a fixed mix of message searches.
//
//   bench_search --build DIR --messages N
//       Generates N deterministic messages (English and German text from a skewed vocabulary,
//       about 2,000 people in a few domains, threads, list mail, dates over five years, a third
//       with attachments), parses each into its full-text document and indexes them 300 per
//       batch into a new index in DIR. Prints documents per second and index bytes per message.
//
//   bench_search (--index DIR | --base BASEDIR) [--queries N] [--daemon-pid PID]
//       Opens the index read-only (with --base: the daemon's active index, so the daemon may
//       keep running), reads a sample of its documents to pick the words, people, dates and
//       file types of the queries, then runs N searches through SearchMessages, first on one
//       thread and then on four. Prints p50/p99/max per kind of query and overall, the peak
//       resident memory of this process (and of PID when given), and one final JSON line.
//
// The queries come from the index's own documents, so the mix also fits indexes this program
// did not build. Every query asks for 20 messages sorted by date; the sort order alternates
// except for the two kinds that fix it. The caches are warm: each kind runs once before timing.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench/search_mix.h"
#include "corekit/strings.h"
#include "internal/cfg/paths.h"
#include "internal/forms/search_form.h"
#include "internal/fts/analysis/languages.h"
#include "internal/fts/index/active_reader.h"
#include "internal/fts/index/index.h"
#include "internal/fts/index/mapping.h"
#include "internal/fts/index/search.h"
#include "internal/parser/parser.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace idx = korvid::fts::index;
namespace strings = korvid::strings;
using korvid::bench::Kind;
using korvid::bench::Mix;
using korvid::bench::MixQuery;
using korvid::bench::Percentile;
using korvid::bench::QueryAt;
using korvid::forms::SearchForm;

// Build() flushes whenever this many documents have piled up and once more for the remainder, so
// 1,000 parsed messages go in as three batches of 300 and one of 100.
constexpr std::size_t kBatch = 300;
// The generator seeds its message stream with this value and its two vocabularies and its people
// with the next three, so the four random streams stay separate and repeatable. Changing it
// changes the whole corpus and makes figures from earlier builds incomparable.
constexpr std::uint64_t kSeed = 20240917;
// 2020-01-01 00:00 UTC and five years of seconds.
constexpr std::int64_t kFirstDate = 1577836800;
// 36525 * 864 is 365.25 days of 86,400 seconds without fractions: 31,557,600 seconds a year,
// 157,788,000 for the five years.
constexpr std::int64_t kDateSpan = 5 * 36525 * 864;
// "CreatedAt" of every generated document, so that builds are byte-for-byte repeatable.
constexpr std::int64_t kCreatedAt = 1735689600;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

double Millis(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// ---------------------------------------------------------------------------------------------
// Corpus

// clang-format off
const char* const kEnglish[] = {
    "the", "to", "and", "of", "a", "in", "is", "for", "that", "you", "it", "on", "with", "we",
    "this", "be", "are", "as", "have", "will", "please", "can", "from", "at", "not", "our", "your",
    "by", "all", "if", "meeting", "project", "report", "thanks", "team", "time", "next", "week",
    "new", "would", "could", "should", "review", "update", "attached", "customer", "contract",
    "invoice", "budget", "schedule", "call", "about", "know", "let", "me", "us", "send", "need",
    "today", "tomorrow", "monday", "friday", "quarter", "sales", "order", "delivery", "price",
    "offer", "proposal", "draft", "final", "version", "document", "file", "question", "answer",
    "issue", "problem", "solution", "support", "service", "account", "payment", "approval",
    "manager", "office", "client", "partner", "agenda", "minutes", "presentation", "deadline",
    "status", "progress", "results", "numbers", "figures", "plan", "strategy", "market", "product",
    "release", "launch", "feedback", "comments", "changes", "server", "access", "password",
    "system", "network", "backup", "security", "policy", "travel", "hotel", "flight", "conference",
    "workshop", "training", "holiday", "vacation", "confirm", "discuss", "prepare", "share",
    "check", "follow", "remind", "forward", "regards", "best", "kind", "morning", "afternoon",
    "evening", "soon", "possible", "available", "important", "urgent", "details", "information",
    "request", "response", "shipment", "warehouse", "supplier", "purchase", "estimate", "forecast",
    "revenue", "costs", "tax", "audit", "legal", "compliance", "signature", "agreement", "terms",
    "conditions", "renewal", "license", "software", "hardware", "laptop", "printer", "migration",
    "database", "website", "campaign", "newsletter", "survey", "candidate", "interview", "position",
    "salary", "benefits", "lunch", "dinner", "coffee", "birthday", "party", "building", "parking",
    "maintenance", "repair", "insurance", "claim", "receipt", "expense", "reimbursement",
    "quotation", "tender", "milestone", "risk", "board", "director", "shareholder", "annual",
    "monthly", "weekly", "daily",
};

const char* const kGerman[] = {
    "der", "die", "und", "in", "den", "von", "zu", "das", "mit", "sich", "des", "auf", "für", "ist",
    "im", "dem", "nicht", "ein", "eine", "als", "auch", "es", "an", "werden", "aus", "er", "hat",
    "dass", "sie", "nach", "wird", "bei", "einer", "um", "noch", "wie", "bitte", "danke", "vielen",
    "dank", "grüße", "freundlichen", "liebe", "hallo", "besprechung", "termin", "projekt",
    "bericht", "angebot", "rechnung", "vertrag", "kunde", "kunden", "lieferung", "bestellung",
    "preis", "zahlung", "unterlagen", "anhang", "anbei", "woche", "montag", "freitag", "morgen",
    "heute", "nächste", "quartal", "umsatz", "planung", "abstimmung", "rückmeldung", "frage",
    "fragen", "antwort", "problem", "lösung", "unterstützung", "abteilung", "geschäftsführung",
    "mitarbeiter", "kollegen", "team", "entwurf", "version", "änderungen", "freigabe",
    "genehmigung", "unterschrift", "vereinbarung", "bedingungen", "kündigung", "verlängerung",
    "lizenz", "software", "server", "zugang", "passwort", "sicherheit", "datenschutz", "schulung",
    "reise", "hotel", "flug", "konferenz", "urlaub", "krankmeldung", "gehalt", "bewerbung",
    "stelle", "vorstellung", "protokoll", "tagesordnung", "sitzung", "ergebnis", "ergebnisse",
    "zahlen", "ziele", "strategie", "markt", "produkt", "einführung", "kampagne", "lieferant",
    "einkauf", "lager", "versand", "kosten", "steuer", "prüfung", "buchhaltung", "mahnung",
    "gutschrift", "beleg", "spesen", "abrechnung", "frist", "dringend", "wichtig", "informationen",
    "details", "anfrage", "bestätigung", "rückfrage", "erinnerung", "weiterleitung", "gespräch",
    "anruf", "telefonat", "jahresabschluss", "bilanz", "prognose", "budget", "investition",
    "risiko", "versicherung", "schaden", "reparatur", "wartung", "gebäude", "büro", "parkplatz",
    "mittagessen", "feier", "geburtstag", "straße", "größe", "müller", "übersicht", "ändern",
    "prüfen", "schicken", "senden", "besprechen", "vorbereiten", "klären", "melden",
};

const char* const kFirstNames[] = {
    "James", "Mary", "John", "Patricia", "Robert", "Jennifer", "Michael", "Linda", "William",
    "Elizabeth", "David", "Barbara", "Richard", "Susan", "Joseph", "Jessica", "Thomas", "Sarah",
    "Charles", "Karen", "Daniel", "Nancy", "Matthew", "Lisa", "Anthony", "Betty", "Mark",
    "Margaret", "Paul", "Sandra", "Steven", "Ashley", "Andrew", "Emily", "Peter", "Anna", "Jürgen",
    "Ursula", "Klaus", "Monika", "Stefan", "Sabine", "Andreas", "Petra", "Wolfgang", "Claudia",
    "Frank", "Susanne", "Markus", "Birgit", "Tobias", "Katrin", "Jörg", "Jana", "Lukas", "Lena",
    "Felix", "Hannah", "Maximilian", "Sophie",
};

const char* const kLastNames[] = {
    "Smith", "Johnson", "Williams", "Brown", "Jones", "Garcia", "Miller", "Davis", "Wilson",
    "Anderson", "Taylor", "Thomas", "Moore", "Jackson", "Martin", "Lee", "Thompson", "White",
    "Harris", "Clark", "Lewis", "Walker", "Hall", "Young", "King", "Wright", "Scott", "Green",
    "Baker", "Adams", "Müller", "Schmidt", "Schneider", "Fischer", "Weber", "Meyer", "Wagner",
    "Becker", "Schulz", "Hoffmann", "Schäfer", "Koch", "Bauer", "Richter", "Klein", "Wolf",
    "Schröder", "Neumann", "Schwarz", "Zimmermann", "Braun", "Krüger", "Hofmann", "Hartmann",
};

// clang-format on

const char* const kDomains[] = {"example.com",     "example.org",      "example.net",
                                "mail.example.de", "corp.example.com", "partner.example.org"};

// A transliteration of umlauts for mailbox names, which stay ASCII.
std::string AsciiName(std::string_view s) {
  // Walks the UTF-8 bytes: the German letters are two bytes that begin with 0xC3, so the second
  // byte picks the replacement. "Jörg" becomes "joerg". Other characters led by 0xC3 turn into an
  // underscore.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The bounds test lets the switch below step to the second byte without running past the end.
    if (c == 0xC3 && i + 1 < s.size()) {
      switch (static_cast<unsigned char>(s[++i])) {
        case 0xA4:
          out += "ae";
          break;
        case 0xB6:
          out += "oe";
          break;
        case 0xBC:
          out += "ue";
          break;
        case 0x84:
          out += "Ae";
          break;
        case 0x96:
          out += "Oe";
          break;
        case 0x9C:
          out += "Ue";
          break;
        case 0x9F:
          out += "ss";
          break;
        default:
          out += '_';
          break;
      }
      continue;
    }
    out += static_cast<char>(c);
  }
  // Lowercasing comes last so that the "Ae", "Oe" and "Ue" replacements are folded together with
  // the plain letters.
  return strings::Lower(out);
}

// Picks ranks 0..n-1 with probability proportional to 1/(rank+1).
class Zipf {
 public:
  // Builds the cumulative distribution by summing the weights and then dividing by the total. For
  // n = 3 the weights 1, 0.5 and 0.333 add up to 1.833, which gives 0.545, 0.818 and 1. Needs n of
  // at least 1, since Pick() has to return a valid rank.
  explicit Zipf(std::size_t n) {
    cdf_.reserve(n);
    double sum = 0;
    for (std::size_t r = 0; r < n; ++r) cdf_.push_back(sum += 1.0 / static_cast<double>(r + 1));
    for (double& c : cdf_) c /= sum;
  }
  std::size_t Pick(std::mt19937_64& rng) const {
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1). The
    // standard fixes the output of mt19937_64 but not that of its distribution classes, so doing
    // the arithmetic here gives the same picks with every standard library.
    const double u = static_cast<double>(rng() >> 11) * 0x1.0p-53;
    // The first entry not below u is the rank: with the three entries 0.545, 0.818 and 1, u = 0.6
    // picks rank 1. The last entry is the sum divided by itself, exactly 1, so the search finds an
    // entry and the clamp below is only a backstop.
    auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u);
    return std::min<std::size_t>(it - cdf_.begin(), cdf_.size() - 1);
  }

 private:
  std::vector<double> cdf_;
};

// The words of one language: its common words in rough order of frequency, then a long tail
// of made-up words in the language's sound.
class Vocabulary {
 public:
  // The distribution must cover exactly as many ranks as words_ ends up with, because Pick() uses
  // the rank as an index without a check. Both sizes are n_common + tail.
  Vocabulary(const char* const* common, std::size_t n_common, std::vector<std::string> syllables,
             std::size_t tail, std::uint64_t seed)
      : zipf_(n_common + tail) {
    std::mt19937_64 rng(seed);
    std::set<std::string> seen;
    // Common words go in first and in table order, which gives them the lowest ranks and so the
    // highest probabilities. Reordering a word table therefore changes how often each word
    // appears.
    for (std::size_t i = 0; i < n_common; ++i) {
      words_.emplace_back(common[i]);
      seen.insert(common[i]);
    }
    // Joins two to four syllables per word and draws again when the word exists already. The loop
    // ends only if the syllables can form at least `tail` new words; 24 syllables allow some
    // 346,000 combinations for the 15,000 wanted here.
    while (words_.size() < n_common + tail) {
      std::string w;
      const int n = 2 + static_cast<int>(rng() % 3);
      for (int j = 0; j < n; ++j) w += syllables[rng() % syllables.size()];
      if (seen.insert(w).second) words_.push_back(std::move(w));
    }
  }
  const std::string& Pick(std::mt19937_64& rng) const { return words_[zipf_.Pick(rng)]; }

 private:
  Zipf zipf_;
  std::vector<std::string> words_;
};

struct Person {
  std::string name;     // display name, UTF-8
  std::string address;  // mailbox, ASCII
};

struct AttachmentType {
  const char* content_type;
  const char* ext;
  // A relative share, not a percentage: the generator adds up the weights itself, so a row can be
  // added or changed without rebalancing the others.
  int weight;
};

const AttachmentType kAttachmentTypes[] = {
    {"application/pdf", "pdf", 30},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx", 10},
    {"application/msword", "doc", 3},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx", 10},
    {"application/vnd.ms-excel", "xls", 3},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx", 4},
    {"image/jpeg", "jpg", 14},
    {"image/png", "png", 8},
    {"application/zip", "zip", 5},
    {"application/gzip", "gz", 1},
    {"text/plain", "txt", 6},
    {"text/csv", "csv", 4},
    {"text/calendar", "ics", 2},
};

// Standard Base64 with padding, used both for encoded header words and for attachment bodies. It
// emits no line breaks; the attachment code wraps the result itself.
std::string Base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Packs three bytes into 24 bits and reads them back as four 6-bit indexes into the alphabet.
    // The casts to unsigned char stop bytes above 0x7F from being sign-extended into the
    // neighbouring bits.
    const std::uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                            (static_cast<unsigned char>(in[i + 1]) << 8) |
                            static_cast<unsigned char>(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One or two bytes are left over. The missing ones count as zero bits and show up as padding:
  // "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i < in.size()) {
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

// A header value with non-ASCII text as one encoded word.
std::string HeaderText(std::string_view s) {
  return IsAscii(s) ? std::string(s) : "=?UTF-8?B?" + Base64(s) + "?=";
}

// Only the display name may need encoding, because the address has gone through AsciiName(). The
// name is not quoted, which works as long as the name tables hold nothing but letters.
std::string Mailbox(const Person& p) { return HeaderText(p.name) + " <" + p.address + ">"; }

// Deterministic generator of realistic messages; message i depends only on the seed and on
// the messages before it.
class Generator {
 public:
  // Sets up everything the messages draw from. The vocabularies and the people use generators of
  // their own, so rng_ is still at its start when the first message is made.
  Generator()
      : rng_(kSeed),
        en_(kEnglish, std::size(kEnglish),
            {"con", "tra", "ment", "ex",   "pro", "ta", "ble", "ri", "ver", "sion", "lo", "gic",
             "dis", "an",  "per",  "form", "ly",  "in", "ter", "na", "al",  "com",  "pa", "ny"},
            15000, kSeed + 1),
        de_(kGerman, std::size(kGerman),
            {"ver",   "be",   "ge",  "ung",  "keit", "lich", "schaft", "ein",
             "aus",   "stel", "len", "ar",   "bei",  "tung", "zeit",   "werk",
             "stand", "haus", "bau", "ober", "un",   "an",   "ter",    "ab"},
            15000, kSeed + 2),
        people_zipf_(2000) {
    std::mt19937_64 prng(kSeed + 3);
    std::set<std::string> used;
    // The bound must equal the size given to people_zipf_, since PickPerson() indexes people_ with
    // its rank. The order of creation is the rank, so the first people made send and receive the
    // most mail.
    while (people_.size() < 2000) {
      std::string first = kFirstNames[prng() % std::size(kFirstNames)];
      std::string last = kLastNames[prng() % std::size(kLastNames)];
      std::string domain = kDomains[prng() % std::size(kDomains)];
      std::string local = AsciiName(first) + "." + AsciiName(last);
      std::string address = local + "@" + domain;
      // Namesakes in one domain get a number, starting at 2: anna.koch@, then anna.koch2@, then
      // anna.koch3@. The display name stays the same, so several addresses can share a name, while
      // each address is unique.
      for (int n = 2; used.contains(address); ++n) {
        address = local + std::to_string(n) + "@" + domain;
      }
      used.insert(address);
      people_.push_back({first + " " + last, address});
    }
    // PickAttachmentType() draws below this total, so it has to be the sum over the same table.
    for (const auto& a : kAttachmentTypes) att_total_ += a.weight;
  }

  std::size_t count() const { return next_; }

  // Builds one raw message, headers first and then the body. Each draw from rng_ moves the stream
  // on, so adding, removing or reordering a draw changes everything generated afterwards. The
  // total only spreads the dates over the five years; it must not be zero, which main() ensures.
  std::string Next(std::size_t total) {
    const std::size_t i = next_++;
    // Three in ten messages are German. The choice settles the vocabulary, the reply prefix, the
    // greeting, the mailer name and the closing line.
    const bool german = rng_() % 10 < 3;
    const Vocabulary& v = german ? de_ : en_;

    const Person& from = PickPerson();
    // One to four recipients and up to three in Cc, each further one with a falling chance. The
    // draws are independent, so a person can appear twice or write to themselves. The pointers
    // stay valid because people_ does not change after construction.
    std::vector<const Person*> to = {&PickPerson()};
    while (to.size() < 4 && rng_() % 3 == 0) to.push_back(&PickPerson());
    std::vector<const Person*> cc;
    while (cc.size() < 3 && rng_() % 4 == 0) cc.push_back(&PickPerson());

    // Dates advance with i over five years, with a few hours of jitter.
    const std::int64_t utc = kFirstDate +
                             static_cast<std::int64_t>(static_cast<double>(i) / total * kDateSpan) +
                             static_cast<std::int64_t>(rng_() % 14400);
    // Offsets from UTC in minutes. Repeated entries act as weights: 60 comes up three times in ten
    // and 0 twice.
    static const int kZones[] = {0, 60, 60, 120, -300, -480, 540, 330, 0, 60};
    const int zone = kZones[rng_() % std::size(kZones)];

    std::string subject;
    std::string in_reply_to;
    // About one message in five is a reply. The first message cannot be one, as there is nothing
    // to answer yet.
    const bool reply = !recent_.empty() && rng_() % 5 == 0;
    if (reply) {
      // The prefix follows the language of this message while the subject comes from the thread,
      // so a German reply to an English subject is possible.
      const Recent& r = recent_[rng_() % recent_.size()];
      subject = (german ? "AW: " : "Re: ") + r.subject;
      in_reply_to = r.message_id;
    } else {
      const int n = 3 + static_cast<int>(rng_() % 6);
      for (int w = 0; w < n; ++w) subject += (w ? " " : "") + v.Pick(rng_);
      // Works on a single byte, so in the C locale a word that starts with an umlaut keeps its
      // lowercase letter instead of being broken apart.
      subject[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(subject[0])));
    }
    // The running number alone makes the ID unique within a build, which matters because replies
    // refer to it.
    const std::string message_id = "<" + std::to_string(i) + "." +
                                   std::to_string(rng_() % 1000000) + "@" +
                                   from.address.substr(from.address.find('@') + 1) + ">";
    // Only messages that start a thread are remembered. Replies therefore point straight at the
    // first message, and prefixes cannot pile up into "Re: Re:". The window of 64 keeps replies
    // close in time to what they answer.
    if (!reply) {
      recent_.push_back({subject, message_id});
      if (recent_.size() > 64) recent_.erase(recent_.begin());
    }

    std::string h;
    h += "Received: from mx" + std::to_string(rng_() % 8) + ".example.net (mx.example.net " +
         "[192.0.2." + std::to_string(rng_() % 250 + 1) + "]) by archive.example.com with " +
         "ESMTPS id " + std::to_string(rng_()) + "; " + DateText(utc, zone) + "\r\n";
    h += "From: " + Mailbox(from) + "\r\n";
    h += "To: " + Join(to) + "\r\n";
    if (!cc.empty()) h += "Cc: " + Join(cc) + "\r\n";
    h += "Subject: " + HeaderText(subject) + "\r\n";
    h += "Date: " + DateText(utc, zone) + "\r\n";
    h += "Message-ID: " + message_id + "\r\n";
    if (reply) h += "In-Reply-To: " + in_reply_to + "\r\nReferences: " + in_reply_to + "\r\n";
    if (rng_() % 20 == 0) {
      h += "List-Id: <announce.lists.example.org>\r\nPrecedence: bulk\r\n";
    }
    h += "X-Mailer: " + std::string(german ? "Mailprogramm 4.2" : "Mail Client 7.1") + "\r\n";
    h += "MIME-Version: 1.0\r\n";

    // The greeting uses the first recipient, who exists because the list starts with one entry.
    std::string body = (german ? "Hallo " : "Hi ") + FirstName(*to[0]) + ",\r\n\r\n";
    const int words = 40 + static_cast<int>(rng_() % 360);
    int sentence = 0;
    for (int w = 0; w < words; ++w) {
      std::string word = v.Pick(rng_);
      if (sentence == 0) {
        word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      }
      body += word;
      // The limit is drawn anew after each word, so a sentence grows likelier to end as it gets
      // longer: 1 in 10 after six words, 2 in 10 after seven, and certain after fifteen.
      if (++sentence >= 6 + static_cast<int>(rng_() % 10)) {
        body += rng_() % 6 == 0 ? ".\r\n\r\n" : ". ";
        sentence = 0;
      } else {
        // Breaks the line after every fourteenth word of the body, unless a sentence has just
        // ended there.
        body += (w % 14 == 13) ? "\r\n" : " ";
      }
    }
    body += ".\r\n\r\n" + std::string(german ? "Viele Grüße\r\n" : "Best regards\r\n") + from.name +
            "\r\n";

    // Two thirds of the messages end here as plain text. The headers up to this point are shared;
    // each branch adds its own Content-Type and the blank line that closes the header block.
    if (rng_() % 3 != 0) {
      h += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
      return h + body;
    }
    // The delimiter cannot turn up inside a part: Base64 has no underscore, and the generated text
    // has no equals sign.
    const std::string boundary = "=_part_" + std::to_string(i);
    h += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    std::string out = h + "--" + boundary +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Content-Transfer-Encoding: 8bit\r\n\r\n" +
                      body;
    const int n_att = 1 + (rng_() % 4 == 0 ? 1 : 0);
    for (int a = 0; a < n_att; ++a) {
      const AttachmentType& t = PickAttachmentType();
      const std::string name = AttachmentName(v, t, utc);
      // Each attachment is 300 to 2,999 random bytes, whatever its declared type, so the content
      // is not a real file of that type. The random bytes also keep it from compressing well.
      std::string content(300 + rng_() % 2700, '\0');
      for (char& c : content) c = static_cast<char>(rng_() & 0xFF);
      const std::string b64 = Base64(content);
      out += "--" + boundary + "\r\nContent-Type: " + t.content_type + "; name=\"" + name +
             "\"\r\nContent-Disposition: attachment; filename=\"" + name +
             "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
      // MIME allows at most 76 characters per encoded line, so 300 bytes become 400 characters on
      // five full lines and one of 20. The final line break also puts the next boundary at the
      // start of a line, where it has to be.
      for (std::size_t p = 0; p < b64.size(); p += 76) out += b64.substr(p, 76) + "\r\n";
    }
    return out + "--" + boundary + "--\r\n";
  }

 private:
  struct Recent {
    std::string subject;
    std::string message_id;
  };

  // With 2,000 ranks the weights add up to about 8.18, so the first person is picked roughly 12%
  // of the time.
  const Person& PickPerson() { return people_[people_zipf_.Pick(rng_)]; }

  // Subtracts weights from a number below the total until it goes negative. A draw of 42 passes
  // pdf (12 left) and docx (2 left) and stops at doc. The return after the loop is not reached
  // while att_total_ matches the table.
  const AttachmentType& PickAttachmentType() {
    int r = static_cast<int>(rng_() % static_cast<std::uint64_t>(att_total_));
    for (const auto& a : kAttachmentTypes) {
      if ((r -= a.weight) < 0) return a;
    }
    return kAttachmentTypes[0];
  }

  // Gives the file names a few recognisable shapes. The year comes from dividing by an average
  // year of 365.25 days, so it is approximate around New Year: 1600000000 / 31557600 is 50, hence
  // 2020.
  std::string AttachmentName(const Vocabulary& v, const AttachmentType& t, std::int64_t utc) {
    const std::string year = std::to_string(1970 + utc / 31557600);
    const std::string num = std::to_string(1000 + rng_() % 9000);
    const std::string ext = t.ext;
    switch (rng_() % 5) {
      case 0:
        return v.Pick(rng_) + "_" + v.Pick(rng_) + "_" + year + "." + ext;
      case 1:
        return (ext == "jpg" || ext == "png" ? "IMG_" : "scan") + num + "." + ext;
      case 2:
        return "Rechnung_" + num + "." + ext;
      case 3:
        return "report-q" + std::to_string(1 + rng_() % 4) + "-" + year + "." + ext;
      default:
        return v.Pick(rng_) + "-" + num + "." + ext;
    }
  }

  static std::string FirstName(const Person& p) { return p.name.substr(0, p.name.find(' ')); }

  static std::string Join(const std::vector<const Person*>& ps) {
    std::string out;
    for (const Person* p : ps) out += (out.empty() ? "" : ", ") + Mailbox(*p);
    return out;
  }

  // Adds the offset to the time and formats the result as if it were UTC, which yields the
  // sender's wall clock without touching the process time zone. The offset follows as hours and
  // minutes: -300 prints as -0500 and 330 as +0530.
  static std::string DateText(std::int64_t utc, int zone_minutes) {
    const std::time_t local = utc + zone_minutes * 60;
    std::tm tm{};
    gmtime_r(&local, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S", &tm);
    // The sign is printed separately, so hours and minutes are split from the absolute value;
    // otherwise the minutes could carry a second minus.
    const int z = std::abs(zone_minutes);
    char zbuf[16];
    std::snprintf(zbuf, sizeof zbuf, " %c%02d%02d", zone_minutes < 0 ? '-' : '+', z / 60, z % 60);
    return std::string(buf) + zbuf;
  }

  std::mt19937_64 rng_;
  Vocabulary en_;
  Vocabulary de_;
  std::vector<Person> people_;
  Zipf people_zipf_;
  int att_total_ = 0;
  // The latest thread starters, oldest first, at most 64 after each message.
  std::vector<Recent> recent_;
  std::size_t next_ = 0;
};

// Generates, parses and indexes one message at a time, so only the current batch is held in
// memory. Returns 2 when the target is in use and 1 when a step fails or the final document count
// is not the expected one.
int Build(const std::string& dir, std::size_t n) {
  // An existing empty directory is accepted, but leftovers would distort both the document count
  // and the size per document.
  if (fs::exists(dir) && !fs::is_empty(dir)) {
    std::fprintf(stderr, "bench_search: %s exists and is not empty\n", dir.c_str());
    return 2;
  }
  auto mapping = idx::IndexMappingForEmail(korvid::fts::analysis::AnalyzerNameForLanguage("en"));
  if (!mapping) return std::fprintf(stderr, "mapping: %s\n", mapping.error().message().c_str()), 1;
  std::error_code ec;
  fs::create_directories(fs::path(dir).parent_path(), ec);
  auto index = idx::EmailIndex::Create(dir, "1", *mapping);
  if (!index) return std::fprintf(stderr, "create: %s\n", index.error().message().c_str()), 1;

  Generator gen;
  const auto created = std::chrono::sys_seconds(std::chrono::seconds(kCreatedAt));
  double gen_s = 0, parse_s = 0, index_s = 0;
  std::uint64_t raw_bytes = 0, failed = 0;
  const auto t0 = Clock::now();
  std::vector<std::pair<std::string, json>> batch;
  batch.reserve(kBatch);
  // Times only the Index() call, so docs/s leaves out generating and parsing. The batch is emptied
  // even on failure, since both callers then give up the build. Clearing keeps the reserved
  // capacity for the next round.
  auto flush = [&]() -> bool {
    const auto a = Clock::now();
    auto s = (*index)->Index(batch);
    index_s += Seconds(a, Clock::now());
    if (!s) std::fprintf(stderr, "index: %s\n", s.error().message().c_str());
    batch.clear();
    return static_cast<bool>(s);
  };
  for (std::size_t i = 0; i < n; ++i) {
    auto a = Clock::now();
    const std::string raw = gen.Next(n);
    auto b = Clock::now();
    auto meta = korvid::parser::ParseFullMsg(raw);
    // An unparsable message is counted and skipped, which also leaves its time and size out of the
    // totals. The count comes back in the final check.
    if (!meta) {
      ++failed;
      continue;
    }
    // Both fields have to be set before the conversion on the next step, because the document is
    // made from meta.
    meta->Size = static_cast<std::int64_t>(raw.size());
    meta->IsInbound = true;
    json doc = meta->FullMsgToFTSDoc(created);
    parse_s += Seconds(b, Clock::now());
    gen_s += Seconds(a, b);
    raw_bytes += raw.size();
    batch.emplace_back(meta->HUID.String(), std::move(doc));
    if (batch.size() == kBatch && !flush()) return 1;
    // The rate is approximate: the count includes documents still waiting in the batch, up to 299,
    // whose indexing time is not in index_s yet.
    if ((i + 1) % 20000 == 0) {
      std::printf("  %zu messages, %.0f docs/s through the index so far\n", i + 1,
                  static_cast<double>(i + 1 - failed) / index_s);
      std::fflush(stdout);
    }
  }
  if (!batch.empty() && !flush()) return 1;
  // The count is taken while the index is open, the disk usage only after Close(), so that it
  // includes whatever closing writes.
  auto count = (*index)->DocCount();
  if (auto s = (*index)->Close(); !s) {
    return std::fprintf(stderr, "close: %s\n", s.error().message().c_str()), 1;
  }
  const double wall = Seconds(t0, Clock::now());
  const auto usage = idx::DirectoryUsage(dir);
  const std::uint64_t docs = count ? *count : 0;
  std::printf(
      "built %s: %llu documents from %zu messages (%llu unparsable), %.1f KiB raw/message\n",
      dir.c_str(), static_cast<unsigned long long>(docs), n,
      static_cast<unsigned long long>(failed), raw_bytes / 1024.0 / std::max<std::size_t>(n, 1));
  std::printf("  generate %.1f s, parse+document %.1f s, index %.1f s, wall %.1f s\n", gen_s,
              parse_s, index_s, wall);
  std::printf("  %.0f docs/s through EmailIndex::Index (batches of %zu)\n",
              static_cast<double>(docs) / index_s, kBatch);
  std::printf("  %.0f index bytes/doc (%llu bytes, %llu files)\n",
              docs ? static_cast<double>(usage.bytes) / docs : 0.0,
              static_cast<unsigned long long>(usage.bytes),
              static_cast<unsigned long long>(usage.files));
  std::printf("{\"docs\":%llu,\"index_docs_per_s\":%.1f,\"index_bytes_per_doc\":%.1f}\n",
              static_cast<unsigned long long>(docs), static_cast<double>(docs) / index_s,
              docs ? static_cast<double>(usage.bytes) / docs : 0.0);
  // Succeeds only if the index holds every message that was parsed. When the count could not be
  // read, docs is 0 and the comparison normally fails as well.
  return docs == n - failed ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Queries (the mix is bench/search_mix.h)

struct Sample {
  // Index into the vector of kinds, by which Print() groups the samples.
  std::size_t kind = 0;
  double ms = 0;      // wall time
  double cpu_ms = 0;  // CPU time of the searching thread, which other load does not inflate
};

// The clock belongs to the calling thread, so a difference means something only when both readings
// come from the same thread, as in RunOne().
double ThreadCpuMillis() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct RunResult {
  std::vector<Sample> samples;
  double wall_s = 0;
  std::size_t errors = 0;
};

// Runs query i of the fixed sequence.
bool RunOne(const idx::SearchFunc& search, const std::vector<Kind>& kinds, std::size_t i,
            Sample* out) {
  // The query is built before either clock starts, so only the search is measured. The wall-clock
  // window lies inside the CPU one. A failed search still leaves a full sample, and the caller
  // counts the error.
  MixQuery q = QueryAt(kinds, i);
  const double cpu = ThreadCpuMillis();
  const auto a = Clock::now();
  auto r = idx::SearchMessages(search, q.owner, q.form);
  out->kind = q.kind;
  out->ms = Millis(a, Clock::now());
  out->cpu_ms = ThreadCpuMillis() - cpu;
  return static_cast<bool>(r);
}

// Runs queries 0 to n-1 on the given number of threads. The set of queries is the same for any
// thread count; only their interleaving differs, which makes the one-thread and four-thread
// figures comparable.
RunResult Run(const idx::SearchFunc& search, const std::vector<Kind>& kinds, std::size_t n,
              int threads) {
  RunResult result;
  // Sized before the threads start, so the slots never move. Each thread writes only to the slot
  // whose number it claimed, and no lock is needed.
  result.samples.resize(n);
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> errors{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      // fetch_add hands out each number once, so a slow query does not hold up the other threads.
      // Each thread stops at its first number of n or more.
      for (std::size_t i; (i = next.fetch_add(1)) < n;) {
        if (!RunOne(search, kinds, i, &result.samples[i])) ++errors;
      }
    });
  }
  // The workers hold references to locals of this function, so they must all finish before the
  // results are read or the function returns.
  for (auto& t : pool) t.join();
  result.wall_s = Seconds(t0, Clock::now());
  result.errors = errors;
  return result;
}

struct Summary {
  double p50 = 0, p99 = 0, max = 0;
  double cpu_p50 = 0, cpu_p99 = 0;
};

// The values arrive in run order, not sorted. The maximum needs its own check for an empty vector,
// which happens when a kind got no queries.
Summary Summarise(const std::vector<double>& v, const std::vector<double>& cpu) {
  return {Percentile(v, 0.50), Percentile(v, 0.99),
          v.empty() ? 0 : *std::max_element(v.begin(), v.end()), Percentile(cpu, 0.50),
          Percentile(cpu, 0.99)};
}

Summary Print(const std::vector<Kind>& kinds, const RunResult& r, int threads) {
  std::printf("\n%d thread%s: %zu queries in %.2f s (%.0f queries/s), %zu errors\n", threads,
              threads == 1 ? "" : "s", r.samples.size(), r.wall_s,
              static_cast<double>(r.samples.size()) / r.wall_s, r.errors);
  std::printf("  %-18s %6s %9s %9s %9s %11s %11s\n", "kind", "n", "p50_ms", "p99_ms", "max_ms",
              "cpu_p50_ms", "cpu_p99_ms");
  // The overall line is computed from all samples pooled together, because percentiles of the
  // single kinds cannot be averaged into one.
  std::vector<double> all, all_cpu;
  auto line = [](const char* name, std::size_t n, const Summary& s) {
    std::printf("  %-18s %6zu %9.2f %9.2f %9.2f %11.2f %11.2f\n", name, n, s.p50, s.p99, s.max,
                s.cpu_p50, s.cpu_p99);
  };
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::vector<double> v, cpu;
    for (const auto& s : r.samples) {
      if (s.kind != k) continue;
      v.push_back(s.ms);
      cpu.push_back(s.cpu_ms);
    }
    all.insert(all.end(), v.begin(), v.end());
    all_cpu.insert(all_cpu.end(), cpu.begin(), cpu.end());
    line(kinds[k].name.c_str(), v.size(), Summarise(v, cpu));
  }
  const Summary s = Summarise(all, all_cpu);
  line("overall", all.size(), s);
  return s;
}

// VmHWM of a process in MiB, from /proc; 0 when it cannot be read.
double PeakRssMiB(const std::string& pid) {
  // The kernel reports the value in kB after some blanks. strtod skips the blanks and stops at the
  // unit, so a line with 204800 kB gives 200 MiB.
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return 0;
}

// Takes the result of opening rather than an open index, so that both ways of opening share one
// error path. Holding it by value keeps the index alive while the searches use it.
int Query(korvid::Result<std::shared_ptr<idx::EmailIndex>> index, std::size_t n,
          const std::string& daemon_pid) {
  if (!index) return std::fprintf(stderr, "bench_search: %s\n", index.error().message().c_str()), 1;
  const idx::SearchFunc search = idx::SearcherOf(**index);

  Mix mix(search);
  const auto p0 = Clock::now();
  // Must succeed before kinds() and docs() are used below, as this step samples the index and
  // picks the queries.
  if (auto s = mix.Prepare(); !s) {
    return std::fprintf(stderr, "bench_search: %s\n", s.error().message().c_str()), 1;
  }
  const auto& kinds = mix.kinds();
  std::printf("index %s: %llu messages; %zu query kinds picked from a sample in %.1f s\n",
              (*index)->dir().c_str(), static_cast<unsigned long long>(mix.docs()), kinds.size(),
              Seconds(p0, Clock::now()));
  for (const Kind& k : kinds) {
    // Taking the first form relies on each kind having at least one.
    SearchForm f = k.forms.front();
    std::printf(
        "  %-18s e.g. %s%s%s\n", k.name.c_str(), f.JSON().c_str(),
        k.owners.empty() ? "" : " owner=", k.owners.empty() ? "" : k.owners.front().c_str());
  }

  // One pass over every kind and variant, untimed, so that both runs meet warm caches.
  std::size_t warm = 0;
  for (const Kind& k : kinds) warm = std::max(warm, k.forms.size());
  // Sized by the kind with the most forms: with 10 kinds of at most 8 forms it runs 160 queries.
  // The result is dropped, so errors here do not count towards the exit status.
  Run(search, kinds, warm * kinds.size() * 2, 1);

  const RunResult one = Run(search, kinds, n, 1);
  const Summary s1 = Print(kinds, one, 1);
  // Repeats the same n queries as the run before, so the difference between the two tables comes
  // from running them in parallel.
  const RunResult four = Run(search, kinds, n, 4);
  const Summary s4 = Print(kinds, four, 4);

  // Read after both runs. The peak never goes down, so it also covers the sampling and the
  // warm-up.
  const double rss = PeakRssMiB("self");
  std::printf("\npeak RSS (VmHWM) of this process: %.1f MiB\n", rss);
  double daemon_rss = 0;
  if (!daemon_pid.empty()) {
    daemon_rss = PeakRssMiB(daemon_pid);
    std::printf("peak RSS (VmHWM) of process %s: %.1f MiB\n", daemon_pid.c_str(), daemon_rss);
  }
  // The object is left open here so that the daemon's figure can be appended before the closing
  // brace. The plain latency fields come from the one-thread run, while the error count adds up
  // both runs.
  std::printf(
      "{\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"queries\":%zu,\"docs\":%llu,\"max_ms\":%.3f,"
      "\"cpu_p50_ms\":%.3f,\"cpu_p99_ms\":%.3f,\"p50_ms_4_threads\":%.3f,"
      "\"p99_ms_4_threads\":%.3f,\"errors\":%zu,\"peak_rss_mb\":%.1f",
      s1.p50, s1.p99, one.samples.size(), static_cast<unsigned long long>(mix.docs()), s1.max,
      s1.cpu_p50, s1.cpu_p99, s4.p50, s4.p99, one.errors + four.errors, rss);
  if (!daemon_pid.empty()) std::printf(",\"daemon_peak_rss_mb\":%.1f", daemon_rss);
  std::printf("}\n");
  (void)(*index)->Close();
  // A failed search fails the whole benchmark, because its latency is part of the figures above.
  return one.errors + four.errors == 0 ? 0 : 1;
}

// Returns the exit status 2, so that main() can report a bad command line and leave in one
// statement.
int Usage() {
  std::fprintf(stderr,
               "usage: bench_search --build DIR --messages N\n"
               "       bench_search (--index DIR | --base BASEDIR) [--queries N] "
               "[--daemon-pid PID]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string build, index, base, daemon_pid;
  std::size_t messages = 0, queries = 1500;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // Each option takes a value, so an option at the end of the line, or a lone --help, leads to
    // the usage text.
    if (i + 1 >= argc) return Usage();
    const char* v = argv[++i];
    if (a == "--build") {
      build = v;
    } else if (a == "--index") {
      index = v;
    } else if (a == "--base") {
      base = v;
    } else if (a == "--messages") {
      // Text that is not a number parses as 0, which is rejected further down for the mode that
      // needs it.
      messages = std::strtoull(v, nullptr, 10);
    } else if (a == "--queries") {
      queries = std::strtoull(v, nullptr, 10);
    } else if (a == "--daemon-pid") {
      daemon_pid = v;
      // The value becomes part of a path under /proc, so only digits are let through.
      if (daemon_pid.find_first_not_of("0123456789") != std::string::npos) return Usage();
    } else {
      return Usage();
    }
  }
  // Adds up three booleans: exactly one of the modes must be chosen. An option given with an empty
  // value counts as absent.
  const int modes = !build.empty() + !index.empty() + !base.empty();
  if (modes != 1) return Usage();
  if (!build.empty()) return messages == 0 ? Usage() : Build(build, messages);
  if (queries == 0) return Usage();
  if (!index.empty()) {
    return Query(idx::EmailIndex::OpenReadOnly(index, "bench", "en"), queries, daemon_pid);
  }
  // A base directory does not name an index itself; the settings database and the index directory
  // below it are used to find the active one.
  const korvid::cfg::PathSet paths = korvid::cfg::PathsUnder(base);
  return Query(idx::OpenActiveIndexReadOnly(paths.settings_db, paths.fts_dir), queries, daemon_pid);
}
