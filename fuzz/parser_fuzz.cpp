// libFuzzer target: the full parse of arbitrary bytes, then everything the indexer does with a
// parsed message (attachment walk with placeholders, writing the message back, the full-text
// document as JSON) and the header-only parse, which must agree on the HUID. The message as
// archiving keeps it must rebuild: the rebuild finds exactly the placeholders archiving wrote,
// never fails, and gives back the message received byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/parser/parser.h"

namespace {

// Stops the run on a broken property, naming it.
void Require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvid::parser;
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  ParseOptions options;
  options.DeleteOwnerHeader = true;
  // Small limits, so that inputs take both roads: read part by part, and kept whole.
  options.MaxMimeParts = 64;
  options.MaxMimeDepth = 8;
  auto meta = ParseFullMsg(raw, options);
  EmailHeaders headers;
  auto header_status = ParseJustHeaders(raw, options, &headers);
  if (!meta) return 0;
  // Both entry points run the same header collection: only an unwrapped journal report may
  // give them different results.
  auto outer = ReadHeadersOnly(raw);
  bool journal = outer && isExchangeJournalReport(outer->HeaderNames());
  Require(journal || (header_status && headers.HUID == meta->HUID),
          "both parses agree on the HUID");
  // The archive round trip: attachments replaced by placeholders as archiving does, kept in
  // memory instead of blobs, then put back as a rebuild does.
  std::map<korvid::AUID, std::string> stored;
  auto walked = meta->WalkAttachment("fuzz", 0,
                                     [&](korvid::HUID, std::string_view, std::int64_t,
                                         EmailAttachment& a) -> korvid::Result<AttachmentStep> {
                                       stored.emplace(a.AUID, a.RawBytes);
                                       return AttachmentStep{.StoredSize = a.Size};
                                     });
  Require(walked.has_value(), "the attachment walk succeeds");
  std::vector<korvid::AUID> replaced;
  for (const EmailAttachment& a : meta->Attachments) {
    if (a.Placeholder) replaced.push_back(a.AUID);
  }
  auto written = meta->WriteMessage();
  Require(written.has_value(), "the archived form is written");
  // The message archiving would keep with every attachment in place: the input, less the
  // header fields of the owner rule (and, for a journal report, only the message it carries).
  auto whole = ParseFullMsg(raw, options);
  Require(whole.has_value(), "a second parse reads the message too");
  auto expected = whole->WriteMessage();
  Require(expected.has_value(), "the message is written without placeholders");
  const bool marked = outer && (!outer->HeaderValues(kOwnerHeader).empty() ||
                                !outer->HeaderValues(kKeptWholeHeader).empty());
  Require(journal || marked || meta->Envelope.IsKeptWhole() || *expected == raw,
          "archiving changes nothing but the placeholders and the owner rule's fields");
  auto kept = ReadEnvelope(*written);
  Require(kept.has_value(), "the archived form reads back");
  // A rebuild finds exactly the placeholders archiving wrote, in order, and nothing else.
  auto found = ArchivedPlaceholders(*kept);
  Require(found && found->size() == replaced.size(),
          "the archived form holds one placeholder for each replaced part");
  for (std::size_t i = 0; i < replaced.size(); ++i) {
    Require((*found)[i].AUID == replaced[i], "placeholders name the replaced parts in order");
    Require((*found)[i].Recipe.has_value(), "placeholders carry their recipe");
  }
  // The rebuild never fails on what archiving kept, and gives back the bytes received.
  auto rebuilt = FillArchivedPlaceholders(
      *written, [&](korvid::AUID auid) -> korvid::Result<std::string_view> {
        auto it = stored.find(auid);
        Require(it != stored.end(), "placeholders name stored attachments");
        return std::string_view(it->second);
      });
  Require(rebuilt.has_value(), "the rebuild succeeds");
  if (raw.find(kPlaceholderPrefix) == std::string_view::npos) {
    Require(*rebuilt == *expected, "the rebuilt message is the message received, byte for byte");
  } else {
    // A body that reads as a placeholder is stored in its encoding's usual form whether or not
    // a recipe reproduces it (rebuild would take it for one): its content comes back, though not
    // necessarily its bytes.
    auto back = ParseFullMsg(*rebuilt, options);
    auto want = ParseFullMsg(*expected, options);
    Require(back && want && back->Attachments.size() == want->Attachments.size(),
            "the rebuilt message holds the attachments received");
    for (std::size_t i = 0; i < want->Attachments.size(); ++i) {
      Require(back->Attachments[i].RawBytes == want->Attachments[i].RawBytes,
              "each attachment comes back as received");
    }
  }
  Doc doc = meta->FullMsgToFTSDoc();
  (void)doc.dump(-1, ' ', false, Doc::error_handler_t::strict);
  return 0;
}
