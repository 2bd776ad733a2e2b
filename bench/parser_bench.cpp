// Throughput of the message parser on a generated corpus, beside GMime's own parse of the same
// corpus measured in the same run.
//
// Figures: the header-only parse (SMTP intake, import), the full parse with attachment hashing
// and the full-text document (indexer), and as floors GMime's bare parse and GMime's parse with
// every leaf part decoded. The last column says how many times the bare GMime parse's time per
// message each figure takes.
//
// Usage: bench_parser [seconds per figure, default 1.5] [messages in the corpus, default 200]
//                     [only: bare|decode|headers|full|html, for profiling one figure]
#include <gmime/gmime.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/parser/html_text.h"
#include "internal/parser/parser.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace parser = korvid::parser;

// Adds whole random words until the text holds at least `size` bytes, so the result overshoots a
// little. `line_end` goes in between words and once more at the very end, so the text ends with it
// even when the last word has just closed a line.
std::string Words(std::mt19937& rng, std::size_t size, std::string_view line_end) {
  static const char* kWords[] = {"the",     "archive", "message", "quarterly", "figures",
                                 "meeting", "please",  "review",  "attached",  "report",
                                 "budget",  "thanks",  "regards", "tomorrow",  "project"};
  // The distribution includes both of its bounds, hence the minus one to stay inside the array.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string s;
  std::size_t line = 0;
  while (s.size() < size) {
    std::string w = kWords[pick(rng)];
    s += w;
    line += w.size() + 1;
    // `line` counts each word plus one separator. With 70 counted, adding "quarterly" gives 80 and
    // ends the line, which is then 79 characters long without `line_end`.
    if (line > 70) {
      s += line_end;
      line = 0;
    } else {
      s += ' ';
    }
  }
  return s + std::string(line_end);
}

std::string Base64Lines(std::mt19937& rng, std::size_t bytes) {
  std::string raw(bytes, '\0');
  // Draws from the generator once per byte, so changing a size here also changes all the text
  // generated afterwards.
  for (auto& c : raw) c = static_cast<char>(rng());
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(raw.data()), raw.size());
  std::string out;
  for (std::string_view all(b64); !all.empty();
       all.remove_prefix(std::min<size_t>(76, all.size()))) {
    out.append(all.substr(0, 76)) += "\r\n";
  }
  // `all` only points into this buffer, so it is freed after the loop.
  g_free(b64);
  return out;
}

// Four kinds of message in turn: plain text; text and HTML alternatives; text with a PDF-like
// attachment; HTML with an inline image and an attachment. About 45 KB on average.
std::vector<std::string> Corpus(int count) {
  // The fixed seed gives the same corpus on every run of one build, so that figures from different
  // runs can be compared.
  std::mt19937 rng(7);
  std::vector<std::string> corpus;
  for (int i = 0; i < count; ++i) {
    // The header block stops without the empty line that ends it. Each case below adds its own
    // Content-Type and then that empty line.
    std::string h = "From: Alice Example <alice+" + std::to_string(i % 7) +
                    "@example.com>\r\nTo: Bob <bob@example.org>, carol@example.net\r\n"
                    "Cc: dave@example.org\r\nSubject: =?utf-8?q?Quarterly_figures_=E2=80=93_" +
                    std::to_string(i) +
                    "?=\r\nDate: Fri, 17 May 2024 13:45:00 +0200\r\nMessage-ID: <bench-" +
                    std::to_string(i) +
                    "@example.com>\r\nReferences: <prev@example.com>\r\n"
                    "X-Envelope-To: <bob@example.org>\r\nMIME-Version: 1.0\r\n";
    std::string text = Words(rng, 3000, "\r\n");
    // `Words` joins paragraphs with a closing and an opening tag and ends with the same pair, so
    // the outer tags here open the first paragraph and close a last, empty one.
    std::string html = "<html><body><p>" + Words(rng, 6000, "</p>\r\n<p>") + "</p></body></html>";
    switch (i % 4) {
      case 0:
        corpus.push_back(h + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text);
        break;
      case 1:
        // `text` ends in CRLF, so the next delimiter already starts a line. `html` does not, which
        // is why the closing delimiter brings its own CRLF.
        corpus.push_back(h +
                         "Content-Type: multipart/alternative; boundary=\"ALT\"\r\n\r\n"
                         "--ALT\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                         text + "--ALT\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html +
                         "\r\n--ALT--\r\n");
        break;
      case 2:
        corpus.push_back(h +
                         "Content-Type: multipart/mixed; boundary=\"MIX\"\r\n\r\n"
                         "--MIX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
                         text +
                         "--MIX\r\nContent-Type: application/pdf; name=\"report.pdf\"\r\n"
                         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n" +
                         Base64Lines(rng, 60000) + "--MIX--\r\n");
        break;
      default:
        // The related part is nested in the mixed one and must be closed with its own boundary
        // before the next outer delimiter.
        corpus.push_back(h +
                         "Content-Type: multipart/mixed; boundary=\"MIX\"\r\n\r\n--MIX\r\n"
                         "Content-Type: multipart/related; boundary=\"REL\"\r\n\r\n--REL\r\n"
                         "Content-Type: text/html; charset=utf-8\r\n\r\n" +
                         html +
                         "\r\n--REL\r\nContent-Type: image/png\r\nContent-ID: <logo>\r\n"
                         "Content-Disposition: inline; filename=\"logo.png\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n" +
                         Base64Lines(rng, 8000) +
                         "--REL--\r\n--MIX\r\nContent-Type: application/zip; name=\"a.zip\"\r\n"
                         "Content-Disposition: attachment; filename=\"a.zip\"\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n" +
                         Base64Lines(rng, 50000) + "--MIX--\r\n");
    }
  }
  return corpus;
}

// Returns a message the caller must unref, or null if GMime could not build one. The parser and
// stream references are dropped here; GMime's own reference counts keep whatever the message still
// needs for decoding later.
GMimeMessage* BareParse(const std::string& raw) {
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* p = g_mime_parser_new_with_stream(stream);
  GMimeMessage* m = g_mime_parser_construct_message(p, nullptr);
  g_object_unref(p);
  g_object_unref(stream);
  return m;
}

// Callback for `g_mime_message_foreach`. Multiparts and embedded messages are not GMimePart
// objects and are skipped. Writing the wrapper to a memory stream undoes the transfer encoding;
// `content` is borrowed from the part, so only `out` is released.
void DecodeLeaves(GMimeObject*, GMimeObject* part, gpointer) {
  if (!GMIME_IS_PART(part)) return;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (content == nullptr) return;
  GMimeStream* out = g_mime_stream_mem_new();
  g_mime_data_wrapper_write_to_stream(content, out);
  g_object_unref(out);
}

struct Figure {
  double messages_per_second = 0;
  double mb_per_second = 0;
};

// Runs whole passes over the corpus and looks at the clock only between them, so each message
// counts equally often. If a pass takes 0.4 s and `seconds` is 1.5, four passes run and the totals
// are divided by the real 1.6 s.
Figure Measure(const std::vector<std::string>& corpus, double seconds,
               const std::function<void(const std::string&)>& fn) {
  std::size_t messages = 0, bytes = 0;
  auto start = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    for (const auto& m : corpus) {
      fn(m);
      ++messages;
      bytes += m.size();
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  // Megabytes here are 10^6 bytes, while the corpus line in `main` prints KB of 1024.
  return {messages / elapsed, bytes / elapsed / 1e6};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.5;
  int count = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string only = argc > 3 ? argv[3] : "";
  // Must come before the first parse, because `BareParse` calls GMime directly and does not
  // initialise it.
  parser::EnsureMimeInitialised();
  auto corpus = Corpus(count);
  std::size_t total = 0;
  for (const auto& m : corpus) total += m.size();
  std::printf("corpus: %d messages, %.1f KB on average; %.1f s per figure, one thread\n\n", count,
              total / 1024.0 / count, seconds);

  // The HTML bodies of the corpus, as the full-text document converts them.
  std::vector<std::string> html_bodies;
  for (const auto& raw : corpus) {
    auto env = parser::ReadEnvelope(raw);
    // Messages without an HTML body are left out, so the html row counts bodies rather than
    // messages.
    if (env && !env->html().empty()) html_bodies.push_back(env->html());
  }

  struct Row {
    const char* key;
    const char* name;
    const std::vector<std::string>* input;
    std::function<void(const std::string&)> fn;
  };
  // The bare row has to stay first, since the loop below takes from it the rate that the other
  // rows are compared with.
  const Row rows[] = {
      {"bare", "GMime bare parse (floor)", &corpus,
       [](const std::string& raw) {
         GMimeMessage* m = BareParse(raw);
         if (m != nullptr) g_object_unref(m);
       }},
      {"decode", "GMime parse + decode of every leaf part (floor)", &corpus,
       [](const std::string& raw) {
         GMimeMessage* m = BareParse(raw);
         if (m == nullptr) return;
         g_mime_message_foreach(m, DecodeLeaves, nullptr);
         g_object_unref(m);
       }},
      {"headers", "ParseJustHeaders", &corpus,
       [](const std::string& raw) {
         parser::EmailHeaders h;
         // A failed parse ends the run, as an early return would otherwise be counted as a very
         // fast message.
         if (!parser::ParseJustHeaders(raw, {}, &h)) std::abort();
       }},
      {"parse", "ParseFullMsg + AUID hashing", &corpus,
       [](const std::string& raw) {
         if (!parser::ParseFullMsg(raw)) std::abort();
       }},
      {"full", "ParseFullMsg + AUID hashing + FullMsgToFTSDoc", &corpus,
       [](const std::string& raw) {
         auto meta = parser::ParseFullMsg(raw);
         if (!meta) std::abort();
         parser::Doc doc = meta->FullMsgToFTSDoc();
         if (doc.empty()) std::abort();
       }},
      {"json", "  ... + the document written as JSON", &corpus,
       [](const std::string& raw) {
         // Repeats the parse and the document from scratch, so the cost of writing JSON is the
         // difference in time per message from the row above: 8000 msg/s against 10000 is 0.125 ms
         // against 0.1 ms, or 0.025 ms.
         auto meta = parser::ParseFullMsg(raw);
         if (!meta) std::abort();
         if (meta->FullMsgToFTSDoc().dump().empty()) std::abort();
       }},
      {"html", "HTMLToText alone (per HTML body, not per message)", &html_bodies,
       [](const std::string& html) {
         if (!parser::HTMLToText(html)) std::abort();
       }},
  };

  std::printf("%-52s %15s %13s %7s\n", "", "", "", "vs bare");
  double bare_rate = 0;
  for (const Row& r : rows) {
    bool is_bare = std::string_view(r.key) == "bare";
    // The bare row runs whatever `only` says, because the last column needs its rate.
    if (!only.empty() && !is_bare && only != r.key) continue;
    Figure f = Measure(*r.input, seconds, r.fn);
    if (is_bare) bare_rate = f.messages_per_second;
    // Dividing the rates this way round gives a ratio of times: 20000 msg/s bare against 5000 for
    // a row prints 4.00x.
    std::printf("%-52s %9.0f msg/s %8.1f MB/s %6.2fx\n", r.name, f.messages_per_second,
                f.mb_per_second, bare_rate / f.messages_per_second);
  }
  return 0;
}
