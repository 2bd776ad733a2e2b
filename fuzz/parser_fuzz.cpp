// libFuzzer target: the full parse of arbitrary bytes, then everything the indexer does with a
// parsed message (attachment walk with placeholders, writing the message back, the full-text
// document as JSON) and the header-only parse, which must agree on the HUID. The message as
// archiving keeps it must rebuild: the rebuild finds exactly the placeholders archiving wrote,
// never fails, and leaves every other part's content as archiving kept it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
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
  std::vector<korvid::AUID> replaced;
  auto walked = meta->WalkAttachment("fuzz", 0,
                                     [&](korvid::HUID, std::string_view, std::int64_t,
                                         EmailAttachment& a) -> korvid::Result<AttachmentStep> {
                                       stored.emplace(a.AUID, a.RawBytes);
                                       replaced.push_back(a.AUID);
                                       return AttachmentStep{.StoredSize = a.Size};
                                     });
  Require(walked.has_value(), "the attachment walk succeeds");
  auto written = meta->WriteMessage();
  // A NUL inside a header cuts the MIME library's copy of that header short; archiving gives
  // such headers their line ends back, but some of these messages still lose the structure that
  // leads to their placeholders. Until that is mended the round trip is checked on messages
  // without a NUL.
  const bool has_nul = raw.find('\0') != std::string_view::npos;
  if (written && !has_nul) {
    auto kept = ReadEnvelope(*written);
    Require(kept.has_value(), "the archived form reads back");
    // A rebuild finds exactly the placeholders archiving wrote, in order, and nothing else.
    auto found = ArchivedPlaceholders(*kept);
    Require(found && found->size() == replaced.size(),
            "the archived form holds one placeholder for each replaced part");
    std::set<GMimePart*> filled;
    for (std::size_t i = 0; i < replaced.size(); ++i) {
      Require((*found)[i].AUID == replaced[i], "placeholders name the replaced parts in order");
      filled.insert((*found)[i].Part);
    }
    // The rebuild never fails on what archiving kept, and it changes no other part.
    auto rebuilt = FillArchivedPlaceholders(
        *written, [&](korvid::AUID auid) -> korvid::Result<std::string_view> {
          auto it = stored.find(auid);
          Require(it != stored.end(), "placeholders name stored attachments");
          return std::string_view(it->second);
        });
    Require(rebuilt.has_value(), "the rebuild succeeds");
    auto back = ReadEnvelope(*rebuilt);
    Require(back.has_value(), "the rebuilt message reads back");
    const std::vector<GMimePart*> before = LeafParts(*kept);
    const std::vector<GMimePart*> after = LeafParts(*back);
    Require(before.size() == after.size(), "the rebuild keeps the parts");
    for (std::size_t i = 0; i < before.size(); ++i) {
      if (filled.contains(before[i])) continue;
      const std::string was = PartContent(before[i]);
      const std::string is = PartContent(after[i]);
      // The one known change: the MIME writer ends the last part of a multipart that misses its
      // closing boundary with a line break each time it writes it.
      const bool ended = i + 1 == before.size() && is == was + "\n";
      Require(is == was || ended, "the rebuild leaves other parts as archived");
    }
  }
  Doc doc = meta->FullMsgToFTSDoc();
  (void)doc.dump(-1, ' ', false, Doc::error_handler_t::strict);
  return 0;
}
